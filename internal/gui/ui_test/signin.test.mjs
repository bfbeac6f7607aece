// The page against the companion signed in at the fake platform: Log in opens
// the sign-in address, curl plays the browser that follows it, the sync that
// follows turns the pill "Connected", and the Servers tab shows what the
// companion made of "kestrova list --json" (the fake kestrova, testdata/scenario).
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';
import { startPlatform } from '../../../test/platform/test/helpers.mjs';
import { followSignIn, launchBrowser, platformEnv, startCompanion, text, until, visible } from './harness.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));
let pf;
let app;
let browser;
before(async () => {
  pf = await startPlatform();
  app = await startCompanion({ FAKE_KESTROVA_SCENARIO: join(here, 'testdata/scenario'), ...platformEnv(pf) });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await app?.stop();
  await pf?.stop();
});

test('log in, the sync, and the servers the companion lists', async () => {
  const ctx = await browser.newContext();
  // The popup only shows where the page sent it; curl does the sign-in.
  const asked = [];
  await ctx.route((u) => u.hostname.endsWith('.localhost'), (route) => {
    asked.push(route.request().url());
    return route.abort();
  });
  const page = await ctx.newPage();
  await page.goto(app.openURL);
  await until(page, () => document.getElementById('status-pill').textContent === 'Not authenticated · LOCAL', null, 'signed out');
  const popup = page.waitForEvent('popup');
  await page.click('#btn-login');
  await popup;
  for (let i = 0; i < 100 && asked.length === 0; i++) await new Promise((r) => setTimeout(r, 50));
  const authURL = asked[0] ?? '';
  assert.ok(authURL.startsWith(pf.realm_url), authURL);
  const code = followSignIn(pf, app.home, authURL);
  assert.match(code, /^[23]/);

  for (let i = 0; i < 150; i++) {
    const pill = await text(page, '#status-pill');
    if (pill === 'Connected · LOCAL' && (await text(page, '#f-servers-attention')) !== '') break;
    await new Promise((r) => setTimeout(r, 200));
  }
  assert.equal(await text(page, '#status-pill'), 'Connected · LOCAL', 'the environment of the fake platform');
  assert.equal(await text(page, '#f-auth'), 'yes');
  assert.ok(await visible(page, '#btn-logout'));
  assert.equal(await text(page, '#f-servers-attention'), '1 needs attention', 'the quiet refresh after the sync');

  await page.click('[data-tab="servers"]');
  await until(page, () => document.querySelectorAll('#servers-list > li').length === 3, null, 'rows');
  assert.equal(await text(page, '#servers-summary'), '3 servers · 1 needs attention');
  const items = page.locator('#servers-list > li');
  assert.deepEqual(await items.locator('strong').allTextContents(), ['Linter <b>', 'Files', 'GitHub']);
  assert.equal(await items.nth(0).getAttribute('data-level'), 'error');
  assert.equal(await items.nth(0).locator('.badge').getAttribute('class'), 'badge bad');
  assert.equal(await items.nth(0).locator('.server-meta').textContent(), 'lint · Managed local MCP · 0 tools');
  assert.equal(await items.nth(0).locator('code.server-detail').textContent(), 'failed: manifest: unexpected end of JSON input');
  assert.equal(await items.nth(0).locator('.server-hint').textContent(), 'Ask IT to republish this server.');
  assert.equal(await items.nth(2).locator('.server-meta').textContent(), 'gh · Remote · 3 tools');
  assert.equal(await items.nth(1).locator('.server-meta').textContent(), 'fs · Embedded · 1 tool');

  await page.click('[data-tab="policy"]');
  // No bundle is cached for the inventory's servers: each reads "no bundle".
  await until(page, () => document.querySelectorAll('#tbl-policy tbody tr').length === 3, null, 'policy rows');
  assert.deepEqual(await page.locator('#tbl-policy tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent))), [
    ['GitHubgithub', 'no bundle', '—', '—', '—'],
    ['Linearlinear', 'no bundle', '—', '—', '—'],
    ['Kuberneteskubernetes', 'no bundle', '—', '—', '—'],
  ]);

  await page.click('[data-tab="status"]');
  await page.click('#btn-logout');
  await until(page, () => document.getElementById('msg').textContent === 'Signed out.', null, 'signed out');
  await until(page, () => document.getElementById('status-pill').textContent === 'Not authenticated · LOCAL', null, 'pill after sign-out');
  await ctx.close();
});
