// Drives Debian's Chromium against a running companion and prints one JSON
// line: the page cookie as the browser keeps it, what the page's scripts can
// see of it, and what a page served from another loopback port gets when it
// posts to and reads from the companion.
//
//   node browser_check.mjs <open url> <base url> <test/peers folder>
import { createRequire } from 'node:module';
import http from 'node:http';

const [openURL, base, peers] = process.argv.slice(2);
const require = createRequire(`${peers}/package.json`);
const { chromium } = require('playwright-core');

const other = http.createServer((req, res) => {
  res.setHeader('content-type', 'text/html');
  res.end('<!doctype html><html><body>another page</body></html>');
});
await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
const out = {};
try {
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  const reply = await page.goto(openURL);
  out.page_status = reply.status();
  out.cookies = await ctx.cookies();
  out.document_cookie = await page.evaluate(() => document.cookie);
  const evil = await ctx.newPage();
  await evil.goto(`http://127.0.0.1:${other.address().port}/`);
  out.post = await evil.evaluate(async (b) => {
    try {
      const r = await fetch(`${b}/api/env`, { method: 'POST', body: '{"environment":"prod"}', credentials: 'include' });
      return `status ${r.status}`;
    } catch (e) {
      return `error ${e.name}`;
    }
  }, base);
  out.read = await evil.evaluate(async (b) => {
    try {
      const r = await fetch(`${b}/api/status`, { credentials: 'include' });
      return `read ${await r.text()}`;
    } catch (e) {
      return `error ${e.name}`;
    }
  }, base);
} finally {
  await browser.close();
  other.close();
}
process.stdout.write(`${JSON.stringify(out)}\n`);
