// The browser driver of the "playwright" provider: one JSON request per line
// on standard input, one JSON answer per line on standard output, on
// playwright-core with a Chromium that is already installed (never a
// downloaded browser). Browsers, pages and elements are named by numbers.
'use strict';
const readline = require('node:readline');

let pw;
try {
  pw = require('playwright-core');
} catch (e) {
  // The answer carries the first line of node's message; standard error
  // gets all of it, require stack included.
  const why = 'playwright-core is not installed where NODE_PATH points: ';
  process.stdout.write(JSON.stringify({ id: 0, error: why + String(e.message).split('\n')[0] }) + '\n');
  process.stderr.write(why + e.message + '\n');
  process.exit(3);
}

const executable = process.env.KESTROVA_PLAYWRIGHT_CHROMIUM || '';
const objects = new Map();
let nextId = 1;
function keep(o) {
  const id = nextId++;
  objects.set(id, o);
  return id;
}
function get(id) {
  const o = objects.get(id);
  if (!o) throw new Error('target closed');
  return o;
}

// The summary query_selector returns, computed in the page.
function summary(el) {
  const attributes = {};
  for (const a of el.attributes) attributes[a.name] = a.value;
  return {
    tagName: el.tagName.toLowerCase(),
    textContent: (el.textContent || '').trim().substring(0, 500),
    attributes,
  };
}

const ops = {
  async launch({ kind, headless }) {
    const type = { chromium: pw.chromium, firefox: pw.firefox, webkit: pw.webkit }[kind];
    const opts = { headless };
    if (kind === 'chromium' && executable) opts.executablePath = executable;
    const browser = await type.launch(opts);
    return keep(browser);
  },
  async newPage({ browser }) {
    return keep(await get(browser).newPage());
  },
  async closeBrowser({ browser }) {
    await get(browser).close();
    objects.delete(browser);
    return null;
  },
  async goto({ page, url }) {
    const res = await get(page).goto(url);
    return res ? res.status() : 0;
  },
  async title({ page }) {
    return await get(page).title();
  },
  async goBack({ page }) {
    await get(page).goBack();
    return null;
  },
  async goForward({ page }) {
    await get(page).goForward();
    return null;
  },
  async reload({ page }) {
    await get(page).reload();
    return null;
  },
  async screenshot({ page, type, fullPage }) {
    const opts = {};
    if (type !== undefined) opts.type = type;
    if (fullPage !== undefined) opts.fullPage = fullPage;
    return (await get(page).screenshot(opts)).toString('base64');
  },
  async content({ page }) {
    return await get(page).content();
  },
  async click({ page, selector }) {
    await get(page).click(selector);
    return null;
  },
  async fill({ page, selector, value }) {
    await get(page).fill(selector, value);
    return null;
  },
  async hover({ page, selector }) {
    await get(page).hover(selector);
    return null;
  },
  async check({ page, selector }) {
    await get(page).check(selector);
    return null;
  },
  async uncheck({ page, selector }) {
    await get(page).uncheck(selector);
    return null;
  },
  async selectOption({ page, selector, values }) {
    return await get(page).selectOption(selector, values);
  },
  async waitForSelector({ page, selector, state, timeout }) {
    const opts = {};
    if (state !== undefined) opts.state = state;
    if (timeout !== undefined) opts.timeout = timeout;
    const el = await get(page).waitForSelector(selector, opts);
    if (el) await el.dispose();
    return null;
  },
  // The first match, kept for the next step, or 0 when nothing matches.
  async querySelector({ page, selector }) {
    const el = await get(page).$(selector);
    return el ? keep(el) : 0;
  },
  async summary({ element }) {
    return await get(element).evaluate(summary);
  },
  async textContent({ element }) {
    return (await get(element).textContent()) || '';
  },
  async getAttribute({ element, name }) {
    return (await get(element).getAttribute(name)) || '';
  },
  async release({ element }) {
    const el = objects.get(element);
    objects.delete(element);
    if (el) await el.dispose().catch(() => {});
    return null;
  },
  // A value that JSON cannot carry comes back as its text form.
  async evaluate({ page, expression }) {
    const v = await get(page).evaluate(expression);
    if (v === undefined || v === null) return { json: true, value: null };
    if (typeof v === 'number' && !Number.isFinite(v)) {
      return { json: false, text: Number.isNaN(v) ? 'NaN' : v > 0 ? '+Inf' : '-Inf' };
    }
    return { json: true, value: v };
  },
};

function answer(msg) {
  process.stdout.write(JSON.stringify(msg) + '\n');
}

const rl = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
rl.on('line', async (line) => {
  let req;
  try {
    req = JSON.parse(line);
  } catch (e) {
    answer({ id: 0, error: 'bad request: ' + e.message });
    return;
  }
  const op = ops[req.op];
  if (!op) {
    answer({ id: req.id, error: 'unknown operation ' + req.op });
    return;
  }
  try {
    answer({ id: req.id, result: await op(req) });
  } catch (e) {
    answer({ id: req.id, error: (e && e.message ? e.message : String(e)).split('\n')[0] });
  }
});
rl.on('close', async () => {
  for (const o of objects.values()) {
    if (typeof o.close === 'function' && o.newPage) await o.close().catch(() => {});
  }
  process.exit(0);
});
answer({ id: 0, ready: true });
