// The page's drawing and its requests, against snapshots and replies chosen
// here: the companion serves the page itself, and page.route answers the API
// routes a test stages (the rest reach the companion). page.clock drives the
// two-second poll and the banner's ten seconds.
import assert from 'node:assert/strict';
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

const NOW = Date.parse('2026-03-01T12:00:00Z');
const ago = (s) => new Date(NOW - s * 1000).toISOString();

function snapshot(over = {}) {
  return {
    Product: 'kestrova', Environment: 'prod', Authenticated: true, HasCache: true, ServerCount: 3,
    Syncing: false, LastSync: ago(120), LastSyncMsg: '', Version: 'v1.2.3', UpdateAvailable: false,
    LatestVersion: '', UpdatesManaged: false, UpdateFromPackage: false, PackageDownloadURL: '', Level: 2,
    Launching: false, LaunchPhase: '', CodexLaunching: false, CodexLaunchPhase: '', CodexDesktopAvailable: false,
    KiloLaunching: false, KiloLaunchPhase: '', KiloDesktopAvailable: false, KiloVSCodeLaunching: false,
    KiloVSCodeLaunchPhase: '', KiloVSCodeAvailable: false, DevModeAllowed: false, DevMode: false,
    ClaudeUsageRows: null, ClaudeUsage: null, CodexConnected: false, CodexUsageRows: null, CodexUsage: null,
    Messages: [], Prompt: null, tellan_governance: 'both',
    ...over,
  };
}

const json = (route, status, body) => route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) });

// A page with the clock installed, the status route answering `state.status`
// and the routes in `extra` ({path: handler(route, request)}); every request
// to the API is recorded with its body.
async function openPage(state, extra = {}, ctxOptions = {}) {
  const ctx = await browser.newContext(ctxOptions);
  const page = await ctx.newPage();
  const dialogs = [];
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.dismiss();
  });
  await page.clock.install({ time: NOW });
  const calls = [];
  await page.route((u) => u.pathname.startsWith('/api/'), async (route, req) => {
    const path = new URL(req.url()).pathname;
    calls.push({ path, query: new URL(req.url()).search, method: req.method(), body: req.postData(), auth: req.headers()['authorization'] });
    if (extra[path]) return extra[path](route, req);
    if (path === '/api/status') return json(route, 200, state.status);
    return route.continue();
  });
  await page.goto(app.openURL);
  await until(page, () => document.getElementById('status-pill').textContent !== '…', null, 'first poll');
  const poll = async () => {
    const n = calls.filter((c) => c.path === '/api/status').length;
    await page.clock.runFor(2000);
    for (let i = 0; i < 100 && calls.filter((c) => c.path === '/api/status').length === n; i++) {
      await new Promise((r) => setTimeout(r, 20));
    }
    await page.evaluate(() => new Promise((r) => queueMicrotask(r)));
    await new Promise((r) => setTimeout(r, 50));
  };
  return { ctx, page, calls, dialogs, poll };
}

test('status pill, fields and what governance hides', async () => {
  const state = { status: snapshot() };
  const { ctx, page, poll } = await openPage(state, {
    '/api/servers': (route) => json(route, 200, { Servers: [], Attention: 0 }),
  });
  const cases = [
    { name: 'signed out', s: { Authenticated: false, Level: 0 }, pill: 'Not authenticated', level: 'error' },
    { name: 'llm', s: { tellan_governance: 'llm', Level: 2 }, pill: 'Signed in', level: 'ok' },
    { name: 'cache', s: { Level: 2 }, pill: 'Connected', level: 'ok' },
    { name: 'no cache', s: { HasCache: false, Level: 1 }, pill: 'No cache', level: 'warn' },
    { name: 'dev', s: { Environment: 'dev' }, pill: 'Connected · DEV', level: 'ok' },
  ];
  for (const c of cases) {
    state.status = snapshot(c.s);
    await poll();
    assert.equal(await text(page, '#status-pill'), c.pill, c.name);
    assert.equal(await page.locator('#status-pill').getAttribute('data-level'), c.level, c.name);
  }
  state.status = snapshot({ Syncing: true });
  await poll();
  assert.equal(await text(page, '#f-lastsync'), '2m ago (in progress…)');
  // The poll runs two seconds after the page's clock reads now.
  const pageNow = await page.evaluate(() => Date.now());
  state.status = snapshot({ LastSyncMsg: 'synced 3 servers', LastSync: new Date(pageNow + 2000 - 30000).toISOString() });
  await poll();
  assert.equal(await text(page, '#f-lastsync'), '30s ago — synced 3 servers');
  assert.equal(await text(page, '#f-servers'), '3');
  assert.equal(await text(page, '#f-version'), 'v1.2.3');
  assert.ok(await visible(page, '#btn-logout'));
  assert.ok(!(await visible(page, '#btn-login')));

  // Under "llm" an open Servers tab falls back to Status.
  await page.click('[data-tab="servers"]');
  assert.ok(await visible(page, '#tab-servers'));
  state.status = snapshot({ tellan_governance: 'llm' });
  await poll();
  assert.ok(await visible(page, '#tab-status'));
  assert.ok(!(await visible(page, '#tab-servers')));
  for (const sel of ['[data-tab="servers"]', '[data-tab="policy"]', '#f-lastsync', '#f-servers']) {
    assert.ok(!(await visible(page, sel)), sel);
  }
  assert.ok(await visible(page, '#f-version'));
  await ctx.close();
});

test('update notes and usage rows', async () => {
  const state = { status: snapshot() };
  const { ctx, page, poll } = await openPage(state);
  const notes = [
    [{ UpdatesManaged: true }, '(v2.0.0 is available; device management at your organization will install it)'],
    [{ UpdateFromPackage: true, PackageDownloadURL: 'https://releases.example/k.pkg' },
      '(v2.0.0 is available; download https://releases.example/k.pkg to install it)'],
    [{}, '(v2.0.0 is available; run `kestrova update-gui` to install it)'],
  ];
  for (const [over, want] of notes) {
    state.status = snapshot({ UpdateAvailable: true, LatestVersion: 'v2.0.0', ...over });
    await poll();
    assert.equal(await text(page, '#f-version-update'), want);
    assert.ok(await visible(page, '#f-version-update'));
  }
  state.status = snapshot({ UpdateAvailable: true, LatestVersion: '' });
  await poll();
  assert.ok(!(await visible(page, '#f-version-update')));

  state.status = snapshot({
    ClaudeUsageRows: [
      { Kind: 'quota', Label: 'Session', Utilization: 0.426, Reset: 'resets in 2h', Status: '', Level: 'ok', Note: '' },
      { Kind: 'quota', Label: 'Weekly', Utilization: null, Reset: '', Status: 'limit unknown', Level: 'warn', Note: 'from the last reply' },
      { Kind: 'status', Label: 'Extra usage', Utilization: null, Reset: '', Status: '', Level: 'ok', Note: '' },
    ],
    ClaudeUsage: { observed_at: ago(60) },
    CodexConnected: false,
    CodexUsageRows: [{ Kind: 'quota', Label: 'Codex', Utilization: 0.5, Level: 'ok' }],
  });
  await poll();
  assert.ok(await visible(page, '#claude-usage'));
  assert.ok(!(await visible(page, '#codex-usage')), 'Codex rows only when connected');
  assert.match(await page.locator('#claude-usage').getAttribute('title'), /^Last updated ./);
  const rows = page.locator('#claude-usage-rows > .usage-row');
  assert.equal(await rows.count(), 3);
  assert.equal(await rows.nth(0).locator('.usage-amount').textContent(), '43%');
  assert.equal(await rows.nth(0).locator('progress').getAttribute('aria-label'), 'Session usage');
  assert.equal(await rows.nth(0).locator('progress').evaluate((e) => e.value), 0.426);
  assert.equal(await rows.nth(1).locator('.usage-amount').textContent(), '—');
  assert.equal(await rows.nth(1).locator('progress').count(), 0);
  assert.equal(await rows.nth(1).getAttribute('data-level'), 'warn');
  assert.equal(await rows.nth(1).locator('.warn-text').textContent(), 'limit unknown');
  assert.equal(await rows.nth(1).locator('.usage-note').textContent(), 'from the last reply');
  assert.equal(await rows.nth(2).locator('.usage-amount').count(), 0, 'no amount outside quota rows');
  state.status = snapshot({ CodexConnected: true, CodexUsageRows: [{ Kind: 'quota', Label: 'Codex', Utilization: 0.5, Level: 'ok' }] });
  await poll();
  assert.ok(!(await visible(page, '#claude-usage')));
  assert.ok(await visible(page, '#codex-usage'));
  assert.equal(await page.locator('#codex-usage').getAttribute('title'), '');
  await ctx.close();
});

test('questions: focus, blank secrets, typed text across polls, Escape, 409 and errors', async () => {
  const ask = (id, secret) => ({ ID: id, Title: `<b>Question ${id}</b>`, Text: 'Go on?', Accept: 'Yes', Decline: 'No', Secret: secret });
  const state = { status: snapshot({ Prompt: ask('q1', false) }) };
  let answer = (route) => json(route, 200, { ok: true });
  const { ctx, page, calls, poll, dialogs } = await openPage(state, { '/api/prompt': (route) => answer(route) });
  const prompts = () => calls.filter((c) => c.path === '/api/prompt').map((c) => JSON.parse(c.body));

  assert.ok(await visible(page, '#prompt'));
  assert.equal(await text(page, '#prompt-title'), '<b>Question q1</b>', 'markup stays text');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'prompt-accept');
  assert.ok(!(await visible(page, '#prompt-input')));
  await page.keyboard.press('Escape');
  await until(page, () => document.getElementById('prompt-accept').disabled, null, 'buttons disabled');
  assert.deepEqual(prompts(), [{ id: 'q1', accepted: false, value: '' }]);

  state.status = snapshot({ Prompt: ask('q2', true) });
  await poll();
  assert.equal(await page.evaluate(() => document.activeElement.id), 'prompt-input');
  assert.equal(await page.locator('#prompt-input').getAttribute('type'), 'password');
  await page.fill('#prompt-input', '   ');
  await page.click('#prompt-accept');
  assert.equal(prompts().length, 1, 'spaces only send nothing');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'prompt-input');

  await page.fill('#prompt-input', 'sk-typed');
  await poll();
  assert.equal(await page.inputValue('#prompt-input'), 'sk-typed', 'the same ID keeps the typed text');

  answer = (route) => json(route, 500, { error: 'store answer: disk full' });
  await page.press('#prompt-input', 'Enter');
  await until(page, () => document.getElementById('msg').textContent !== '', null, 'error line');
  assert.equal(await text(page, '#msg'), 'store answer: disk full');
  assert.equal(await page.locator('#msg').getAttribute('data-level'), 'error');
  assert.equal(await page.inputValue('#prompt-input'), 'sk-typed', 'a failed answer keeps the text');
  assert.ok(!(await page.locator('#prompt-accept').isDisabled()));

  answer = (route) => json(route, 409, { error: 'prompt is no longer pending' });
  await page.press('#prompt-input', 'Enter');
  await until(page, () => document.getElementById('prompt-input').value === '', null, 'input emptied');
  assert.equal(await text(page, '#msg'), 'store answer: disk full', 'a 409 adds no message');
  assert.deepEqual(prompts().slice(-1), [{ id: 'q2', accepted: true, value: 'sk-typed' }]);

  await page.fill('#prompt-input', 'left over');
  state.status = snapshot({ Prompt: ask('q3', true) });
  await poll();
  assert.equal(await page.inputValue('#prompt-input'), '', 'a new ID clears the input');
  state.status = snapshot({ Prompt: null });
  await poll();
  assert.ok(!(await visible(page, '#prompt')));
  assert.deepEqual(dialogs, []);
  await ctx.close();
});

test('messages newest first, errors as alerts, dismissal', async () => {
  const state = {
    status: snapshot({
      Messages: [
        { ID: 'm1', Level: 'info', Title: '', Text: 'first', Note: '' },
        { ID: 'm2', Level: 'error', Title: "Couldn't <script>alert(1)</script>", Text: 'second <img src=x onerror=alert(2)>', Note: 'v1.2.3' },
      ],
    }),
  };
  const { ctx, page, calls, poll, dialogs } = await openPage(state, {
    '/api/messages/dismiss': (route) => json(route, 200, { ok: true }),
  });
  const blocks = page.locator('#messages > .message');
  assert.equal(await blocks.count(), 2);
  assert.equal(await blocks.nth(0).getAttribute('role'), 'alert');
  assert.equal(await blocks.nth(0).locator('.message-title').textContent(), "Couldn't <script>alert(1)</script>");
  assert.equal(await blocks.nth(0).locator('.message-text').textContent(), 'second <img src=x onerror=alert(2)>');
  assert.equal(await blocks.nth(0).locator('.message-note').textContent(), 'Kestrova v1.2.3');
  assert.equal(await blocks.nth(0).locator('img, script').count(), 0);
  assert.equal(await blocks.nth(1).getAttribute('role'), 'status');
  assert.equal(await blocks.nth(1).locator('.message-title').count(), 0);
  assert.equal(await blocks.nth(1).getByLabel('Dismiss').count(), 1);
  // The alert icon's bar runs 8 to 12, the information icon's 16 to 12.
  assert.equal(await blocks.nth(0).locator('svg line').first().getAttribute('y1'), '8');
  assert.equal(await blocks.nth(1).locator('svg line').first().getAttribute('y1'), '16');

  await blocks.nth(1).getByLabel('Dismiss').click();
  assert.equal(await blocks.count(), 1, 'removed at once');
  for (let i = 0; i < 50 && !calls.some((c) => c.path === '/api/messages/dismiss'); i++) await new Promise((r) => setTimeout(r, 20));
  assert.deepEqual(JSON.parse(calls.find((c) => c.path === '/api/messages/dismiss').body), { id: 'm1' });
  state.status = snapshot({ Messages: [state.status.Messages[1]] });
  await poll();
  assert.equal(await blocks.count(), 1);
  assert.deepEqual(dialogs, []);
  await ctx.close();
});

test('launch banner: phases, the flag never seen, and a refused launch', async () => {
  const state = { status: snapshot({ CodexDesktopAvailable: true }) };
  let launch = (route) => route.fulfill({ status: 202, body: '' });
  const { ctx, page, poll } = await openPage(state, {
    '/api/claude-desktop': (route) => launch(route),
    '/api/codex-desktop': (route) => launch(route),
  });
  assert.ok(await visible(page, '#btn-codex'));
  assert.ok(!(await visible(page, '#btn-kilo')));
  assert.equal(await page.locator('#btn-claude').getAttribute('title'), 'Launch Claude Desktop through Kestrova');

  // A flag that never shows set: the banner lasts ten seconds.
  await page.click('#btn-claude');
  await until(page, () => document.getElementById('msg').textContent === 'Launching Claude Desktop…', null, 'banner');
  for (let i = 0; i < 4; i++) await poll();
  assert.equal(await text(page, '#msg'), 'Launching Claude Desktop…', 'still up after 8 s');
  await poll();
  await poll();
  assert.ok(!(await visible(page, '#msg')), 'gone after 12 s');

  // Phases on the banner and on the button, then the end of the launch.
  await page.click('#btn-claude');
  const phases = [
    ['awaiting_claude_login', 'Waiting for Claude sign-in…'],
    ['installing_claude_code', 'Installing Claude Code…'],
    ['starting', 'Launching Claude Desktop…'],
  ];
  for (const [phase, want] of phases) {
    state.status = snapshot({ CodexDesktopAvailable: true, Launching: true, LaunchPhase: phase });
    await poll();
    assert.equal(await text(page, '#btn-claude'), want, phase);
    assert.ok(await page.locator('#btn-claude').isDisabled());
  }
  assert.equal(await text(page, '#msg'), 'Installing Claude Code…', 'the banner keeps the last waiting text');
  state.status = snapshot({ CodexDesktopAvailable: true });
  await poll();
  assert.ok(!(await visible(page, '#msg')), 'seen set, then cleared');
  assert.equal(await text(page, '#btn-claude'), 'Launch Claude Desktop');

  await page.click('#btn-codex');
  state.status = snapshot({ CodexDesktopAvailable: true, CodexLaunching: true, CodexLaunchPhase: 'awaiting_codex_login' });
  await poll();
  assert.equal(await text(page, '#msg'), 'Waiting for ChatGPT sign-in…');
  assert.equal(await text(page, '#btn-codex'), 'Waiting for ChatGPT sign-in…');
  state.status = snapshot({ CodexDesktopAvailable: true });
  await poll();

  launch = (route) => json(route, 409, { error: 'Claude Desktop is not set up on this Mac' });
  await page.click('#btn-claude');
  await until(page, () => document.getElementById('msg').dataset.level === 'error', null, 'refusal');
  assert.equal(await text(page, '#msg'), 'Claude Desktop is not set up on this Mac');
  for (let i = 0; i < 6; i++) await poll();
  assert.equal(await text(page, '#msg'), 'Claude Desktop is not set up on this Mac', 'an error outlives the banner');
  await ctx.close();
});

test('dev mode: shown only when allowed, a switch, a refused switch', async () => {
  const state = { status: snapshot() };
  let env = (route) => json(route, 200, { ok: true });
  const { ctx, page, calls, poll } = await openPage(state, { '/api/env': (route) => env(route) });
  assert.ok(!(await visible(page, '#dev-mode-row')));
  state.status = snapshot({ DevModeAllowed: true });
  await poll();
  assert.ok(await visible(page, '#dev-mode-row'));
  await page.check('#chk-dev-mode');
  await until(page, () => document.getElementById('msg').textContent !== '', null, 'switch');
  assert.equal(await text(page, '#msg'), 'Switched to dev. You may need to sign in again.');
  assert.deepEqual(JSON.parse(calls.find((c) => c.path === '/api/env').body), { environment: 'dev' });
  state.status = snapshot({ DevModeAllowed: true, DevMode: true, Environment: 'dev' });
  await poll();
  assert.ok(await page.isChecked('#chk-dev-mode'));

  env = (route) => json(route, 403, { error: 'dev mode forbidden by policy' });
  // A click, not uncheck(): the refusal may put the tick back before
  // uncheck() would look at it.
  await page.click('#chk-dev-mode');
  await until(page, () => document.getElementById('msg').dataset.level === 'error', null, 'refusal');
  assert.equal(await text(page, '#msg'), 'dev mode forbidden by policy');
  assert.ok(await page.isChecked('#chk-dev-mode'), 'the tick is restored');
  assert.ok(!(await page.locator('#chk-dev-mode').isDisabled()));
  await ctx.close();
});

test('servers: order as listed, attention link and summary, quiet refresh, superseded reply', async () => {
  const rows = [
    { Slug: 'pg', Name: '', Kind: 'local_cli', KindLabel: 'Local CLI', Tools: 1, ToolsKnown: true, Level: 'error',
      Status: 'Blocked', Detail: 'psql: not found', Hint: 'Install <psql> first' },
    { Slug: 'gh', Name: '<i>GitHub</i>', Kind: 'remote', KindLabel: 'Remote', Tools: 0, ToolsKnown: false, Level: 'ok',
      Status: 'Available', Detail: '', Hint: '' },
    { Slug: 'fs', Name: 'Files', Kind: 'embedded', KindLabel: 'Embedded', Tools: 12, ToolsKnown: true, Level: 'warn',
      Status: 'Update', Detail: '', Hint: '' },
  ];
  const state = { status: snapshot({ HasCache: false }) };
  let servers = (route) => json(route, 200, { Servers: rows, Attention: 1 });
  const { ctx, page, calls, poll, dialogs } = await openPage(state, { '/api/servers': (route) => servers(route) });
  const listed = () => calls.filter((c) => c.path === '/api/servers').length;
  assert.equal(listed(), 0, 'no listing without a cache');

  // A finished sync refreshes quietly; a failing quiet refresh says nothing.
  servers = (route) => json(route, 500, { error: 'run kestrova list: exit status 1' });
  state.status = snapshot({ LastSync: ago(10) });
  await poll();
  assert.equal(listed(), 1);
  assert.ok(!(await visible(page, '#msg')));
  await poll();
  assert.equal(listed(), 1, 'not repeated on a poll that changed nothing');
  state.status = snapshot({ LastSync: ago(10), Syncing: true });
  await poll();
  assert.equal(listed(), 1, 'not while a sync runs');

  servers = (route) => json(route, 200, { Servers: rows, Attention: 1 });
  state.status = snapshot({ LastSync: ago(4) });
  await poll();
  assert.equal(listed(), 2);
  await until(page, () => !document.getElementById('f-servers-attention').hidden, null, 'attention link');
  assert.equal(await text(page, '#f-servers-attention'), '1 needs attention');

  await page.click('#f-servers-attention');
  await until(page, () => document.querySelectorAll('#servers-list > li').length === 3, null, 'rows');
  assert.ok(await visible(page, '#tab-servers'));
  assert.equal(await text(page, '#servers-summary'), '3 servers · 1 needs attention');
  const items = page.locator('#servers-list > li');
  assert.deepEqual(await items.locator('strong').allTextContents(), ['pg', '<i>GitHub</i>', 'Files']);
  assert.deepEqual(await items.locator('.server-meta').allTextContents(), ['pg · Local CLI · 1 tool', 'gh · Remote', 'fs · Embedded · 12 tools']);
  assert.equal(await items.nth(0).locator('.server-meta').getAttribute('title'), 'local_cli');
  assert.deepEqual(await items.locator('.badge').evaluateAll((es) => es.map((e) => e.className)), ['badge bad', 'badge ok', 'badge warn']);
  assert.equal(await items.nth(0).locator('code.server-detail').textContent(), 'psql: not found');
  assert.equal(await items.nth(0).locator('.server-hint').textContent(), 'Install <psql> first');
  assert.equal(await items.nth(1).locator('.server-detail, .server-hint').count(), 0);
  assert.equal(await items.locator('i').count(), 0);
  assert.ok(!(await visible(page, '#servers-empty')));

  // An explicit refresh shows its error.
  servers = (route) => json(route, 500, { error: 'run kestrova list: exit status 1' });
  await page.click('#btn-servers-refresh');
  await until(page, () => document.getElementById('msg').textContent !== '', null, 'refresh error');
  assert.equal(await text(page, '#msg'), 'run kestrova list: exit status 1');

  // The older of two requests answers last: its rows are dropped.
  let release;
  const held = new Promise((r) => { release = r; });
  let n = 0;
  servers = async (route) => {
    if (n++ === 0) {
      await held;
      return json(route, 200, { Servers: rows.slice(0, 1), Attention: 1 });
    }
    return json(route, 200, { Servers: [], Attention: 0 });
  };
  await page.click('#btn-servers-refresh');
  await page.click('#btn-servers-refresh');
  await until(page, () => !document.getElementById('servers-empty').hidden, null, 'newer reply');
  release();
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(await items.count(), 0, 'the older reply was dropped');
  assert.equal(await text(page, '#servers-summary'), '');
  assert.ok(!(await visible(page, '#f-servers-attention')));
  assert.deepEqual(dialogs, []);
  await ctx.close();
});

test('policy rows and their markup', async () => {
  const state = { status: snapshot() };
  const policies = [
    { slug: 'gh', name: 'GitHub', exists: true, trusted: true, key_id: 'local-dev', expires_at: new Date(NOW + 12 * 60e3).toISOString(), allowed_tools: 4 },
    { slug: 'pg', name: '<img src=x onerror=alert(1)>', exists: true, trusted: false, error: 'signature "bad" & <wrong>', key_id: '', expires_at: ago(3 * 3600), allowed_tools: 0 },
    { slug: 'fs', name: '', exists: false, trusted: false, key_id: '', expires_at: '0001-01-01T00:00:00Z', allowed_tools: 0 },
  ];
  let reply = (route) => json(route, 200, { policies });
  const { ctx, page, dialogs } = await openPage(state, { '/api/policy': (route) => reply(route) });
  await page.click('[data-tab="policy"]');
  await until(page, () => document.querySelectorAll('#tbl-policy tbody tr').length === 3, null, 'rows');
  const cells = await page.locator('#tbl-policy tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
  assert.deepEqual(cells, [
    ['GitHubgh', 'trusted', 'local-dev', 'in 12m', '4'],
    ['<img src=x onerror=alert(1)>pg', 'not trusted', '—', 'expired 3h ago', '0'],
    ['fsfs', 'no bundle', '—', '—', '—'],
  ]);
  const badge = page.locator('#tbl-policy tbody tr').nth(1).locator('.badge');
  assert.equal(await badge.getAttribute('class'), 'badge bad');
  assert.equal(await badge.getAttribute('title'), 'signature "bad" & <wrong>');
  assert.equal(await page.locator('#tbl-policy img').count(), 0);
  assert.ok(!(await visible(page, '#policy-empty')));

  reply = (route) => json(route, 200, { policies: [] });
  await page.click('[data-tab="status"]');
  await page.click('[data-tab="policy"]');
  await until(page, () => !document.getElementById('policy-empty').hidden, null, 'empty note');
  assert.equal(await page.locator('#tbl-policy tbody tr').count(), 0);
  assert.deepEqual(dialogs, []);
  await ctx.close();
});

test('logs: copy with an empty log and with the clipboard', async () => {
  const state = { status: snapshot() };
  let logs = { path: '/home/u/Library/Logs/Kestrova/gui.log', text: '' };
  const { ctx, page } = await openPage(state, { '/api/logs': (route) => json(route, 200, logs) }, {
    permissions: ['clipboard-read', 'clipboard-write'],
  });
  await page.click('[data-tab="logs"]');
  await until(page, () => !document.getElementById('logs-empty').hidden, null, 'empty note');
  await page.click('#btn-logs-copy');
  assert.equal(await text(page, '#msg'), 'No diagnostics to copy yet.');

  logs = { ...logs, text: 'kestrova-gui: one <b>\nkestrova-gui: two\n' };
  await page.click('#btn-logs-refresh');
  await until(page, () => document.getElementById('logs-empty').hidden, null, 'log text');
  assert.equal(await text(page, '#logs-text'), logs.text);
  await page.click('#btn-logs-copy');
  await until(page, () => document.getElementById('msg').textContent === 'Diagnostics copied to the clipboard.', null, 'copied');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), logs.text);
  await ctx.close();
});

test('logs: with neither the clipboard nor the copy command, the text stays selected', async () => {
  const state = { status: snapshot() };
  const logs = { path: '/x/gui.log', text: 'kestrova-gui: started\n' };
  const { ctx, page } = await openPage(state, { '/api/logs': (route) => json(route, 200, logs) });
  // Both ways to the clipboard refuse, as in a web view that allows neither.
  await page.evaluate(() => {
    navigator.clipboard.writeText = () => Promise.reject(new Error('denied'));
    document.execCommand = () => false;
  });
  await page.click('[data-tab="logs"]');
  await until(page, () => document.getElementById('logs-text').textContent !== '', null, 'log text');
  await page.click('#btn-logs-copy');
  await until(page, () => document.getElementById('msg').textContent !== '', null, 'copy note');
  assert.equal(await text(page, '#msg'), 'Diagnostics selected — press ⌘C (or Ctrl-C) to copy them.');
  assert.equal(await page.evaluate(() => String(window.getSelection())), logs.text.trimEnd());
  await ctx.close();
});

test('log in opens the sign-in address as a new page; log out polls at once', async () => {
  const state = { status: snapshot({ Authenticated: false, Level: 0 }) };
  const { ctx, page, calls } = await openPage(state, {
    '/api/auth/login': (route) => json(route, 200, { auth_url: `${app.base}/licenses.txt` }),
    '/api/auth/logout': (route) => json(route, 200, { ok: true }),
  });
  const popup = page.waitForEvent('popup');
  await page.click('#btn-login');
  const opened = await popup;
  assert.equal(opened.url(), `${app.base}/licenses.txt`);
  assert.equal(await opened.evaluate(() => window.opener), null, 'opened without an opener');
  assert.equal(await text(page, '#msg'), 'Opening browser to Kestrova sign-in…');

  state.status = snapshot();
  await page.clock.runFor(2000);
  await until(page, () => !document.getElementById('btn-logout').hidden, null, 'signed in');
  const before = calls.filter((c) => c.path === '/api/status').length;
  await page.click('#btn-logout');
  await until(page, () => document.getElementById('msg').textContent === 'Signed out.', null, 'signed out');
  for (let i = 0; i < 50 && calls.filter((c) => c.path === '/api/status').length === before; i++) await new Promise((r) => setTimeout(r, 20));
  assert.ok(calls.filter((c) => c.path === '/api/status').length > before, 'polled without a tick');
  for (const c of calls) assert.equal(c.auth, `Bearer ${app.token}`, c.path);

  // A page in front of the user says so; a hidden one still polls.
  const seen = () => calls.filter((c) => c.path === '/api/status').at(-1).query;
  await page.clock.runFor(2000);
  for (let i = 0; i < 50 && seen() !== '?seen=1'; i++) await new Promise((r) => setTimeout(r, 20));
  assert.equal(seen(), '?seen=1');
  // Headless Chromium keeps every page focused: stand in for a window in
  // the background.
  await page.evaluate(() => { document.hasFocus = () => false; });
  const n = calls.length;
  await page.clock.runFor(2000);
  for (let i = 0; i < 50 && calls.length === n; i++) await new Promise((r) => setTimeout(r, 20));
  assert.equal(seen(), '', 'polled without ?seen=1 from the background');
  await ctx.close();
});
