// The launch buttons against the companion's own launch routes, signed in at
// the fake platform: the fake kestrova's "run" (testdata/launch/run.sh) holds,
// refuses or fails as each test asks, and the page shows what the companion
// makes of it through its real two-second poll.
import assert from 'node:assert/strict';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, beforeEach, test } from 'node:test';
import { startPlatform } from '../../../test/platform/test/helpers.mjs';
import { api, launchBrowser, platformEnv, signIn, startCompanion, text, until, visible } from './harness.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));
const fakeClaude = fileURLToPath(new URL('../../claudeauth/testdata/fake_claude.py', import.meta.url));
// Launches wait on the real poll: a few of its ticks.
const LONG = 20000;

let pf;
let app;
let browser;
let scenario;
let root;
before(async () => {
  pf = await startPlatform();
  scenario = mkdtempSync(join(tmpdir(), 'kv-launch-'));
  copyFileSync(join(here, 'testdata/launch/run.sh'), join(scenario, 'run.sh'));
  // The test root holds the codesign the Claude CLI check runs: it accepts
  // every path.
  root = mkdtempSync(join(tmpdir(), 'kv-root-'));
  mkdirSync(join(root, 'usr/bin'), { recursive: true });
  writeFileSync(join(root, 'usr/bin/codesign'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  app = await startCompanion({ FAKE_KESTROVA_SCENARIO: scenario, KESTROVA_TEST_ROOT: root, ...platformEnv(pf) });
  await signIn(app, pf);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await app?.stop();
  await pf?.stop();
  for (const d of [scenario, root]) if (d) rmSync(d, { recursive: true, force: true });
});

function useMode(mode) {
  for (const f of ['calls', 'go', 'refused']) rmSync(join(scenario, f), { force: true });
  writeFileSync(join(scenario, 'mode'), mode);
}
beforeEach(() => useMode(''));

const calls = () => (existsSync(join(scenario, 'calls')) ? readFileSync(join(scenario, 'calls'), 'utf8').trim().split('\n') : []);
const guiLog = () => readFileSync(join(app.home, 'Library/Logs/Kestrova/gui.log'), 'utf8');
const workspace = () => `run claude-desktop --workspace ${app.home}`;

async function waitCalls(n) {
  for (let i = 0; i < LONG / 50 && calls().length < n; i++) await new Promise((r) => setTimeout(r, 50));
  return calls();
}

async function openPage() {
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  const dialogs = [];
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.dismiss();
  });
  await page.goto(app.openURL);
  await until(page, () => document.getElementById('status-pill').textContent.startsWith('Connected') ||
    document.getElementById('status-pill').textContent.startsWith('No cache'), null, 'signed in', LONG);
  return { ctx, page, dialogs };
}

const launchIdle = (page) => until(page, () => {
  const b = document.getElementById('btn-claude');
  return !b.disabled && b.textContent === 'Launch Claude Desktop' && document.getElementById('msg').hidden;
}, null, 'the launch over and its banner gone', LONG);

test('a running launch holds the button, and its end clears the banner', async () => {
  useMode('hold');
  const { ctx, page } = await openPage();
  await page.click('#btn-claude');
  assert.equal(await text(page, '#msg'), 'Launching Claude Desktop…');
  assert.equal(await page.locator('#msg').getAttribute('data-level'), null, 'not as an error');
  await until(page, () => document.getElementById('btn-claude').disabled, null, 'Launching from the poll', LONG);
  assert.equal(await text(page, '#btn-claude'), 'Launching Claude Desktop…');
  assert.deepEqual(await waitCalls(1), [`${workspace()} --if-claude-desktop-open=refuse`]);

  // A second request while it runs starts nothing.
  assert.equal((await api(app, 'POST', '/api/claude-desktop')).status, 202);
  for (let i = 0; i < 100 && !guiLog().includes('launch already in progress'); i++) await new Promise((r) => setTimeout(r, 50));
  assert.match(guiLog(), /kestrova-gui: Claude Desktop launch already in progress; ignoring request/);

  writeFileSync(join(scenario, 'go'), '');
  await launchIdle(page);
  assert.equal(calls().length, 1);
  assert.equal(await page.locator('#messages > .message').count(), 0, 'a launch that worked says nothing');
  await ctx.close();
});

test('"Quit Claude Desktop?" in the page: Return reruns quitting it, Escape keeps it open', async () => {
  useMode('open');
  const { ctx, page, dialogs } = await openPage();
  await page.click('#btn-claude');
  await until(page, () => !document.getElementById('prompt').hidden, null, 'the question', LONG);
  assert.equal(await text(page, '#prompt-title'), 'Quit Claude Desktop?');
  assert.match(await text(page, '#prompt-text'), /^Your organization governs tool traffic only/);
  assert.equal(await text(page, '#prompt-accept'), 'Quit and reopen');
  assert.equal(await text(page, '#prompt-decline'), 'Not now');
  assert.ok(!(await visible(page, '#prompt-input')));
  assert.equal(await page.evaluate(() => document.activeElement.id), 'prompt-accept');
  // The button shows the launch, the banner still reads the same.
  assert.equal(await text(page, '#btn-claude'), 'Launching Claude Desktop…');
  await page.keyboard.press('Enter');
  assert.deepEqual(await waitCalls(2), [
    `${workspace()} --if-claude-desktop-open=refuse`,
    `${workspace()} --if-claude-desktop-open=quit`,
  ]);
  await until(page, () => document.getElementById('prompt').hidden, null, 'the question gone', LONG);
  await launchIdle(page);

  useMode('open');
  await page.click('#btn-claude');
  await until(page, () => !document.getElementById('prompt').hidden, null, 'asked again', LONG);
  await page.keyboard.press('Escape');
  await until(page, () => document.getElementById('prompt').hidden, null, 'declined', LONG);
  await launchIdle(page);
  assert.deepEqual(calls(), [`${workspace()} --if-claude-desktop-open=refuse`]);
  assert.match(guiLog(), /kestrova-gui: Claude Desktop launch cancelled; the user kept Claude Desktop open\n/);
  assert.equal(await page.locator('#messages > .message').count(), 0, 'declining is no failure');
  assert.deepEqual(dialogs, []);
  await ctx.close();
});

test('the Claude sign-in repair: its phase on the button and the banner, then the launch once more', async () => {
  useMode('signin');
  const bin = join(app.home, '.local/bin');
  mkdirSync(bin, { recursive: true });
  // A copy: the fake keeps its state files beside itself. It finishes the
  // sign-in "in the browser" five seconds after it starts.
  copyFileSync(fakeClaude, join(bin, 'claude'));
  chmodSync(join(bin, 'claude'), 0o755);
  writeFileSync(join(bin, 'state'), 'false');
  writeFileSync(join(bin, 'mode'), 'browser');
  writeFileSync(join(bin, 'browser-delay'), '5');
  const { ctx, page } = await openPage();
  await page.click('#btn-claude');
  await until(page, () => !document.getElementById('prompt').hidden &&
    document.getElementById('prompt-title').textContent === 'Your Claude sign-in has expired', null, 'the repair question', LONG);
  assert.equal(await text(page, '#btn-claude'), 'Launching Claude Desktop…');
  await page.click('#prompt-accept');

  await until(page, () => document.getElementById('btn-claude').textContent === 'Waiting for Claude sign-in…', null, 'the phase', LONG);
  assert.ok(await page.locator('#btn-claude').isDisabled());
  assert.equal(await text(page, '#msg'), 'Waiting for Claude sign-in…', 'the banner follows the phase');
  assert.deepEqual(calls(), [`${workspace()} --if-claude-desktop-open=refuse`]);

  assert.deepEqual(await waitCalls(2), [
    `${workspace()} --if-claude-desktop-open=refuse`,
    `${workspace()} --if-claude-desktop-open=refuse`,
  ]);
  await launchIdle(page);
  assert.equal(readFileSync(join(bin, 'state'), 'utf8'), 'true');
  assert.equal(await page.locator('#messages > .message').count(), 0);
  await ctx.close();
});

test('a failed launch: its banner gives way to the report', async () => {
  useMode('fail');
  const { ctx, page } = await openPage();
  await page.click('#btn-claude');
  const report = page.locator('#messages > .message');
  await until(page, () => document.querySelectorAll('#messages > .message').length > 0, null, 'the report', LONG);
  assert.equal(await report.count(), 1);
  assert.equal(await report.first().getAttribute('role'), 'alert');
  assert.equal(await report.first().locator('.message-title').textContent(), "Couldn't launch Claude Desktop");
  assert.match(await report.first().locator('.message-text').textContent(), /the governed profile is locked/);
  await launchIdle(page);
  await report.first().getByLabel('Dismiss').click();
  await ctx.close();
});

test("each unavailable client's route refuses with its own words", async () => {
  const { ctx, page } = await openPage();
  const cases = [
    ['#btn-codex', 'Codex Desktop is not set up for Kestrova on this device; ask your IT team to enable it'],
    ['#btn-kilo', 'Kilo Code is not installed on this Mac'],
    ['#btn-kilo-vscode', 'VS Code with the Kilo Code extension is not installed on this Mac'],
  ];
  for (const [button, want] of cases) {
    assert.ok(!(await visible(page, button)), `${button} is offered only when available`);
    // Pressed anyway, as a page drawn before the client went away would.
    await page.evaluate((sel) => {
      const b = document.querySelector(sel);
      b.hidden = false;
      b.disabled = false;
      b.click();
    }, button);
    await until(page, (w) => document.getElementById('msg').textContent === w, want, button);
    assert.equal(await page.locator('#msg').getAttribute('data-level'), 'error');
  }
  assert.deepEqual(calls(), [], 'nothing ran');
  await ctx.close();
});
