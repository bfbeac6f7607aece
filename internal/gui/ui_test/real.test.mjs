// The page as the real companion serves it: the token's way from the address
// into session storage, the Bearer header, and what the server decides
// (the surface attribute, the log).
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, startCompanion, text, until, visible } from './harness.mjs';

let app;
let browser;
before(async () => {
  app = await startCompanion();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await app?.stop();
});

test('the token leaves the address and the history, and every API call carries it', async () => {
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  await page.clock.install();
  const auth = [];
  page.on('request', (r) => {
    if (new URL(r.url()).pathname.startsWith('/api/')) auth.push(r.headers()['authorization']);
  });
  await page.goto(`${app.base}/?t=${app.token}&x=1`);
  await until(page, () => document.getElementById('status-pill').textContent !== '…', null, 'first poll');
  assert.equal(page.url(), `${app.base}/?x=1`);
  assert.equal(await page.evaluate(() => sessionStorage.getItem('kv_token')), app.token);
  // The only entries are the blank start and the page without the token.
  assert.equal(await page.evaluate(() => history.length), 2);
  await page.goBack();
  assert.equal(page.url(), 'about:blank');
  await page.goForward();
  assert.equal(page.url(), `${app.base}/?x=1`);
  await until(page, () => document.getElementById('status-pill').textContent !== '…', null, 'poll after return');
  const before = auth.length;
  await page.clock.runFor(2000);
  for (let i = 0; i < 100 && auth.length === before; i++) await new Promise((r) => setTimeout(r, 50));
  assert.ok(auth.length > before, 'the two-second poll ran');
  assert.ok(auth.length >= 2, `API requests: ${auth.length}`);
  for (const a of auth) assert.equal(a, `Bearer ${app.token}`);

  // Signed out in a fresh home.
  assert.equal(await text(page, '#status-pill'), 'Not authenticated');
  assert.equal(await page.locator('#status-pill').getAttribute('data-level'), 'error');
  assert.equal(await text(page, '#f-auth'), 'no');
  assert.equal(await text(page, '#f-servers'), 'no cache');
  assert.equal(await text(page, '#f-lastsync'), 'never');
  assert.ok(await visible(page, '#btn-login'));
  assert.ok(!(await visible(page, '#btn-logout')));
  assert.ok(await page.locator('#btn-claude').isDisabled());
  assert.ok(!(await visible(page, '#msg')));

  // As after a restart of the companion: neither the stored token nor the
  // cookie (which the server also takes for reads) is the current one.
  await ctx.clearCookies();
  await page.evaluate(() => sessionStorage.setItem('kv_token', 'wrong'));
  await page.clock.runFor(2000);
  await until(page, () => document.getElementById('msg').textContent !== '', null, 'an error');
  assert.equal(await text(page, '#msg'), 'Unauthorized');
  assert.equal(await page.locator('#msg').getAttribute('data-level'), 'error');
  assert.equal(await text(page, '#status-pill'), 'Not authenticated', 'a failed poll leaves the page as it was');
  await ctx.close();
});

test('the window hides the Policy tab, a plain browser shows it', async () => {
  const cases = [
    { ua: 'Mozilla/5.0 KestrovaApp/1.0', policy: false },
    { ua: undefined, policy: true },
  ];
  for (const c of cases) {
    const ctx = await browser.newContext(c.ua ? { userAgent: c.ua } : {});
    const page = await ctx.newPage();
    await page.goto(app.openURL);
    assert.equal(await visible(page, '[data-tab="policy"]'), c.policy, c.ua ?? 'plain');
    assert.ok(await visible(page, '[data-tab="logs"]'));
    await ctx.close();
  }
});

test('hidden always wins, and the primary colour follows the scheme', async () => {
  for (const [scheme, primary] of [['light', '#224035'], ['dark', '#7fb5a0']]) {
    const ctx = await browser.newContext({ colorScheme: scheme });
    const page = await ctx.newPage();
    await page.goto(app.openURL);
    const got = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--kv-primary').trim());
    assert.equal(got, primary, scheme);
    await page.screenshot({ path: `${process.env.KESTROVA_SHOTS_DIR || '/tmp'}/kestrova-ui-${scheme}.png` });
    // .actions is a flex box; the attribute must still hide it.
    const display = await page.evaluate(() => {
      const e = document.querySelector('#tab-status .actions');
      e.hidden = true;
      return getComputedStyle(e).display;
    });
    assert.equal(display, 'none');
    await ctx.close();
  }
});

test('tabs show only their section, and Logs reads the companion log', async () => {
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  await page.goto(app.openURL);
  await page.click('[data-tab="logs"]');
  await until(page, () => document.getElementById('logs-path').textContent !== '—', null, 'log path');
  assert.match(await text(page, '#logs-path'), /gui\.log$/);
  assert.match(await text(page, '#logs-text'), /local server listening/);
  assert.ok(!(await visible(page, '#logs-empty')));
  assert.ok(await visible(page, '#tab-logs'));
  for (const other of ['#tab-status', '#tab-servers', '#tab-policy']) assert.ok(!(await visible(page, other)), other);
  await ctx.close();
});

test("a refused launch shows the server's answer in place of the banner", async () => {
  // Signed out, so the button is disabled; pressed anyway, the route refuses.
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  await page.goto(app.openURL);
  await until(page, () => document.getElementById('status-pill').textContent !== '…', null, 'first poll');
  await page.evaluate(() => {
    const b = document.getElementById('btn-claude');
    b.disabled = false;
    b.click();
  });
  await until(page, () => document.getElementById('msg').dataset.level === 'error', null, 'launch error');
  assert.equal(await text(page, '#msg'), 'sign in before launching Claude Desktop');
  assert.doesNotMatch(readFileSync(join(app.home, 'Library/Logs/Kestrova/gui.log'), 'utf8'), / run claude-desktop /, 'nothing ran');
  await ctx.close();
});
