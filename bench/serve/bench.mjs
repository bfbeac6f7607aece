// Side by side in one run, with the same MCP SDK client: server-everything
// called directly, and through `kestrova serve` in front of it (a managed
// local MCP package of the organisation). Prints per-call latency (p50,
// p99) and calls/s at CONCURRENCY callers, the latency of one caller at a
// time, CPU per call of each process (the fake platform's too, from
// PLATFORM_PID, so the platform's share of the gap shows), cold start to the
// first tools/list answer, and idle resident memory. With STANDIN_PORT the
// gateway runs a second time against the stand-in platform there
// (standin_platform.cc, which answers a governed call's platform requests at
// once), so the gateway's own share shows beside the fake's; and
// search_tools through serve is timed one caller at a time on each. With
// BASELINE_KESTROVA (an earlier build of kestrova), that build runs against
// the fake platform too, and its calls/s stand beside this build's.
//
//   node bench/serve/bench.mjs <kestrova> <server-everything entry>   (bench/serve/run.sh sets it up)
import { readFileSync } from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [kestrova, everything] = process.argv.slice(2);
const CONCURRENCY = Number(process.env.CONCURRENCY || 32);
const CALLS = Number(process.env.CALLS || 4000);
const SERIAL_CALLS = Number(process.env.SERIAL_CALLS || 500);
const COLD_RUNS = Number(process.env.COLD_RUNS || 5);
const SLUG = process.env.SLUG || 'everything';

const STANDIN_PORT = process.env.STANDIN_PORT;
const STANDIN_PID = process.env.STANDIN_PID;
const SEARCH_CALLS = Number(process.env.SEARCH_CALLS || 300);
const BASELINE_KESTROVA = process.env.BASELINE_KESTROVA;
const gatewayCall = (c, i) => c.callTool({
  name: 'execute_tool', arguments: { slug: SLUG, tool: 'echo', args: { message: `m${i}` } },
});
const sides = {
  direct: {
    spawn: () => ({ command: process.execPath, args: [everything, 'stdio'] }),
    call: (c, i) => c.callTool({ name: 'echo', arguments: { message: `m${i}` } }),
  },
  gateway: {
    spawn: () => ({ command: kestrova, args: ['serve'] }),
    call: gatewayCall,
    gateway: true,
  },
  standin: {
    spawn: () => ({ command: kestrova, args: ['serve'] }),
    env: { KESTROVA_TEST_PLATFORM_PORT: STANDIN_PORT },
    call: gatewayCall,
    gateway: true,
  },
  baseline: {
    spawn: () => ({ command: BASELINE_KESTROVA, args: ['serve'] }),
    call: gatewayCall,
    gateway: true,
  },
};

async function connect(side) {
  const env = { ...process.env, ...(sides[side].env || {}) };
  const transport = new StdioClientTransport({ ...sides[side].spawn(), env, stderr: 'pipe' });
  let log = '';
  transport.stderr?.on('data', (d) => { log += d; });
  const client = new Client({ name: 'kestrova-bench', version: '1.0.0' });
  const t0 = process.hrtime.bigint();
  await client.connect(transport);
  await client.listTools();
  const cold = Number(process.hrtime.bigint() - t0) / 1e6;
  return { client, transport, cold, log: () => log };
}

function rssKiB(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) : NaN;
}
function childrenRss(pid) {
  let total = 0;
  let kids = [];
  try { kids = readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean); } catch {}
  for (const k of kids) total += rssKiB(k) + childrenRss(k);
  return total;
}

// CPU time (ms) of a process, and of everything below it, from /proc.
function cpuMs(pid) {
  try {
    const f = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return (Number(f[11]) + Number(f[12])) * 10;  // utime + stime, in 100 Hz ticks
  } catch { return 0; }
}
function treeCpuMs(pid) {
  let kids = [];
  try { kids = readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean); } catch {}
  return kids.reduce((t, k) => t + cpuMs(k) + treeCpuMs(k), 0);
}
const PLATFORM_PID = process.env.PLATFORM_PID;

const pct = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];

async function load(side, client, concurrency, calls) {
  const lat = [];
  let next = 0;
  let failures = 0;
  const t0 = process.hrtime.bigint();
  await Promise.all(Array.from({ length: concurrency }, async () => {
    for (;;) {
      const i = next++;
      if (i >= calls) return;
      const s = process.hrtime.bigint();
      const r = await sides[side].call(client, i);
      lat.push(Number(process.hrtime.bigint() - s) / 1e6);
      if (r.isError) failures++;
    }
  }));
  const secs = Number(process.hrtime.bigint() - t0) / 1e9;
  lat.sort((a, b) => a - b);
  return { p50: pct(lat, 50), p99: pct(lat, 99), rate: calls / secs, failures };
}

// search_tools one caller at a time: p50 and p99 (ms).
async function searchLatency(client) {
  const lat = [];
  for (let i = 0; i < SEARCH_CALLS; i++) {
    const s = process.hrtime.bigint();
    const r = await client.callTool({ name: 'search_tools', arguments: { query: 'echo the input' } });
    lat.push(Number(process.hrtime.bigint() - s) / 1e6);
    if (r.isError) throw new Error(`search_tools failed: ${JSON.stringify(r.content)}`);
  }
  lat.sort((a, b) => a - b);
  return { p50: pct(lat, 50), p99: pct(lat, 99) };
}

const results = {};
for (const side of ['direct', ...(BASELINE_KESTROVA ? ['baseline'] : []), 'gateway',
  ...(STANDIN_PORT ? ['standin'] : [])]) {
  const colds = [];
  for (let i = 0; i < COLD_RUNS; i++) {
    const c = await connect(side);
    colds.push(c.cold);
    await c.client.close();
  }
  colds.sort((a, b) => a - b);
  const c = await connect(side);
  // Warm up: the gateway starts the package at its first call.
  for (let i = 0; i < 50; i++) {
    const r = await sides[side].call(c.client, i);
    if (r.isError) {
      console.error(`${side}: echo failed: ${JSON.stringify(r.content)}\n${c.log()}`);
      process.exit(1);
    }
  }
  await new Promise((r) => setTimeout(r, 500));
  const pid = c.transport.pid;
  const idle = { self: rssKiB(pid), below: childrenRss(pid) };
  // One caller at a time: the latency of a call with nothing queued ahead of it.
  const serial = await load(side, c.client, 1, SERIAL_CALLS);
  // Warm up at full width too: the connections a burst needs are opened
  // (and TLS handshakes made) here, not in the measured run.
  await load(side, c.client, CONCURRENCY, CONCURRENCY * 50);
  const platformCpu = () => (PLATFORM_PID ? cpuMs(PLATFORM_PID) : 0) + (STANDIN_PID ? cpuMs(STANDIN_PID) : 0);
  const before = { self: cpuMs(pid), below: treeCpuMs(pid), platform: platformCpu() };
  const l = await load(side, c.client, CONCURRENCY, CALLS);
  const cpu = {
    self: (cpuMs(pid) - before.self) / CALLS,
    below: (treeCpuMs(pid) - before.below) / CALLS,
    platform: (platformCpu() - before.platform) / CALLS,
  };
  const search = sides[side].gateway ? await searchLatency(c.client) : null;
  results[side] = { cold: colds[Math.floor(colds.length / 2)], idle, serial, cpu, search, ...l };
  await c.client.close();
}

const d = results.direct;
const f = (x) => x.toFixed(2);
console.log(`server-everything echo, ${CALLS} calls at ${CONCURRENCY} concurrent, one run`);
for (const side of ['gateway', 'standin']) {
  const g = results[side];
  if (!g) continue;
  console.log(side === 'gateway' ? '\n-- kestrova serve against the fake platform (Node)'
    : '\n-- kestrova serve against the stand-in platform (C++, governed-call paths answered at once)');
  console.log(`                      direct      via kestrova serve   ratio`);
  console.log(`p50 latency (ms)   ${f(d.p50).padStart(9)}   ${f(g.p50).padStart(12)}         ${f(g.p50 / d.p50)}x`);
  console.log(`p99 latency (ms)   ${f(d.p99).padStart(9)}   ${f(g.p99).padStart(12)}         ${f(g.p99 / d.p99)}x`);
  console.log(`calls/s            ${d.rate.toFixed(0).padStart(9)}   ${g.rate.toFixed(0).padStart(12)}         ${f(g.rate / d.rate)}x`);
  console.log(`one caller, p50 (ms)${f(d.serial.p50).padStart(9)}   ${f(g.serial.p50).padStart(12)}         ${f(g.serial.p50 / d.serial.p50)}x   (${SERIAL_CALLS} calls in a row)`);
  console.log(`CPU per call at ${CONCURRENCY} concurrent (ms): server-everything ${f(d.cpu.self)}; kestrova serve ${f(g.cpu.self)} + its provider ${f(g.cpu.below)}; platform ${f(g.cpu.platform)} (during the gateway's load; ${f(d.cpu.platform)} during the direct one)`);
  console.log(`search_tools through serve, one caller (${SEARCH_CALLS} calls, ms): p50 ${f(g.search.p50)}, p99 ${f(g.search.p99)}`);
  console.log(`cold start to first tools/list (median of ${COLD_RUNS}, ms): direct ${f(d.cold)}, kestrova serve ${f(g.cold)} (difference ${f(g.cold - d.cold)})`);
  console.log(`idle RSS (KiB): server-everything ${d.idle.self}; kestrova serve ${g.idle.self} + its provider ${g.idle.below}`);
  if (d.failures || g.failures) console.log(`failures: direct ${d.failures}, gateway ${g.failures}`);
}
const b = results.baseline;
if (b) {
  const g = results.gateway;
  console.log(`\nagainst the fake platform, ${CONCURRENCY} concurrent: earlier build ${b.rate.toFixed(0)} calls/s (p50 ${f(b.p50)} ms, platform CPU per call ${f(b.cpu.platform)} ms), this build ${g.rate.toFixed(0)} calls/s (p50 ${f(g.p50)} ms, ${f(g.cpu.platform)} ms): ${f(g.rate / b.rate)}x`);
  if (b.failures) console.log(`failures: earlier build ${b.failures}`);
}
