// Drives the re-authentication page in real chromium: opens the link,
// presses the button, then opens the link again. One line per step.
//   node reauth_browser.mjs PLAYWRIGHT_CORE_DIR CHROMIUM LINK
const [, , playwrightDir, chromiumPath, link] = process.argv;
const { chromium } = await import(`${playwrightDir}/index.mjs`);
const browser = await chromium.launch({ executablePath: chromiumPath, args: ['--no-sandbox'] });
try {
  const page = await browser.newPage();
  const first = await page.goto(link);
  console.log(`get ${first.status()} ${await page.textContent('h1')}`);
  console.log(`button ${await page.textContent('button')}`);
  const [answer] = await Promise.all([page.waitForNavigation(), page.click('button')]);
  console.log(`post ${answer.status()} ${await page.textContent('h1')}`);
  const again = await page.goto(link);
  console.log(`again ${again.status()} ${await page.textContent('h1')}`);
} finally {
  await browser.close();
}
