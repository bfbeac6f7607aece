// Drives Debian's Chromium against a running companion and prints one JSON
// line: the page cookie as the browser keeps it, what the page's scripts can
// see of it, what the page's own files are answered with, and what a page
// served from another loopback port gets when it posts to and reads from the
// companion, or loads its interface as an image (the cookie goes with that).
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
  const own = [];
  page.on('response', (r) => own.push(`${new URL(r.url()).pathname} ${r.status()}`));
  const reply = await page.goto(openURL, { waitUntil: 'load' });
  out.page_status = reply.status();
  out.own_files = own.filter((line) => /\.(js|css)\s/.test(line)).sort();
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
  // The browser blocks the answer from the page (opaque response blocking),
  // so its status is read from the browser's own network events.
  const cdp = await ctx.newCDPSession(evil);
  await cdp.send('Network.enable');
  const image = new Promise((resolve) => {
    // The two events may come in either order.
    const ids = new Set();
    const statuses = new Map();
    const settle = (id) => ids.has(id) && statuses.has(id) && resolve(statuses.get(id));
    cdp.on('Network.requestWillBeSent', (e) => {
      if (e.request.url === `${base}/api/status`) ids.add(e.requestId);
      settle(e.requestId);
    });
    cdp.on('Network.responseReceivedExtraInfo', (e) => {
      statuses.set(e.requestId, e.statusCode);
      settle(e.requestId);
    });
  });
  await evil.evaluate((b) => {
    const img = document.createElement('img');
    img.src = `${b}/api/status`;
    document.body.append(img);
  }, base);
  out.image_status = await image;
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
