// Decodes a getQueryResults reply with @google-cloud/bigquery, as its
// getQueryResults does with int64 timestamps, and compares every value with
// the rows kestrova wrote for the same reply.
//
//   node peer_compare.mjs <test/peers folder> <file with {"reply", "ours"}>
//
// Prints {"compared": N, "mismatches": [...]} and exits 0.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const [peers, file] = process.argv.slice(2);
const require = createRequire(peers + '/package.json');
const { BigQuery } = require('@google-cloud/bigquery');
const { PreciseDate } = require('@google-cloud/precise-date');

const { reply, ours } = JSON.parse(readFileSync(file, 'utf8'));
const theirs = BigQuery.mergeSchemaWithRows_(reply.schema, reply.rows, {
  wrapIntegers: true,
  parseJSON: false,
  listParams: { 'formatOptions.useInt64Timestamp': true },
});

let compared = 0;
const mismatches = [];

function gcd(a, b) {
  a = a < 0n ? -a : a;
  b = b < 0n ? -b : b;
  while (b) [a, b] = [b, a % b];
  return a;
}
// An exact decimal text as [numerator, denominator] in lowest terms.
function fraction(text) {
  let [mant, exp] = text.toLowerCase().split('e');
  let scale = 0n;
  if (mant.includes('.')) {
    const [w, f] = mant.split('.');
    mant = w + f;
    scale = BigInt(f.length);
  }
  let num = BigInt(mant);
  let den = 1n;
  const e = BigInt(exp ?? 0) - scale;
  if (e >= 0n) num *= 10n ** e;
  else den = 10n ** -e;
  const g = gcd(num, den) || 1n;
  return [num / g, den / g];
}
// "HH:MM:SS[.fffffffff]" as nanoseconds of the day.
function clockNanos(t) {
  const [hms, frac = ''] = t.split('.');
  const [h, m, s] = hms.split(':').map(BigInt);
  return ((h * 60n + m) * 60n + s) * 1000000000n + BigInt((frac + '000000000').slice(0, 9));
}
// A DATETIME text, "T" or " " between, as [date, nanoseconds of the day].
function datetime(t) {
  const [d, c] = t.split(/[T ]/);
  return [d, clockNanos(c)];
}
// The canonical INTERVAL text as the seven numbers.
function interval(t) {
  const [ym, d, hms] = t.split(' ');
  const ymSign = ym.startsWith('-') ? -1 : 1;
  const [y, mo] = ym.replace(/^[-+]/, '').split('-').map(Number);
  const hSign = hms.startsWith('-') ? -1 : 1;
  const [h, mi, sf] = hms.replace(/^[-+]/, '').split(':');
  const [s, f = ''] = sf.split('.');
  const z = v => (v === 0 ? 0 : v);  // no -0
  return {
    Years: z(ymSign * y), Months: z(ymSign * mo), Days: z(Number(d)),
    Hours: z(hSign * Number(h)), Minutes: z(hSign * Number(mi)), Seconds: z(hSign * Number(s)),
    SubSecondNanos: z(hSign * Number((f + '000000000').slice(0, 9))),
  };
}
function timestampNanos(v) {
  return typeof v === 'string' ? new PreciseDate(v).getFullTime() : new PreciseDate(v.value).getFullTime();
}

function same(type, field, mine, peer) {
  if (peer === null || peer === undefined) return mine === null;
  if (mine === null) return false;
  switch (type) {
    case 'STRING':
    case 'JSON':
      return mine === peer;
    case 'GEOGRAPHY':
      return mine === peer.value;
    case 'INTEGER':
      return BigInt(mine) === BigInt(peer.value);
    case 'FLOAT':
      return mine === peer;
    case 'BOOLEAN':
      return mine === peer;
    case 'BYTES':
      return mine === peer.toString('base64');
    case 'NUMERIC':
    case 'BIGNUMERIC': {
      const [a, b] = fraction(peer.toFixed());
      return mine === (b === 1n ? `${a}` : `${a}/${b}`);
    }
    case 'DATE':
      return mine === peer.value;
    case 'TIME':
      return clockNanos(mine) === clockNanos(peer.value) && mine.length >= 8;
    case 'DATETIME': {
      const [d1, n1] = datetime(mine);
      const [d2, n2] = datetime(peer.value);
      return d1 === d2 && n1 === n2 && mine[10] === 'T';
    }
    case 'TIMESTAMP':
      return mine.endsWith('Z') && timestampNanos(mine) === timestampNanos(peer);
    case 'INTERVAL':
      return JSON.stringify(mine) === JSON.stringify(interval(peer));
    case 'RANGE': {
      const et = field.rangeElementType.type;
      return JSON.stringify(Object.keys(mine)) === '["start","end"]' &&
          same(et, null, mine.start, peer.start ?? null) && same(et, null, mine.end, peer.end ?? null);
    }
    case 'RECORD':
      return record(field.fields, mine, peer);
  }
  return false;
}

function record(fields, mine, peer) {
  let ok = JSON.stringify(Object.keys(mine)) === JSON.stringify(fields.map(f => f.name).sort());
  for (const f of fields) {
    compared++;
    const m = mine[f.name];
    const p = peer[f.name];
    let good;
    if (f.mode === 'REPEATED') {
      good = Array.isArray(m) && Array.isArray(p) && m.length === p.length &&
          m.every((x, i) => same(f.type, f, x, p[i]));
    } else {
      good = same(f.type, f, m, p);
    }
    if (!good) {
      mismatches.push({ field: f.name, ours: m, theirs: String(p?.value ?? p) });
      ok = false;
    }
  }
  return ok;
}

if (theirs.length !== ours.length) mismatches.push({ rows: [ours.length, theirs.length] });
for (let i = 0; i < Math.min(theirs.length, ours.length); i++) record(reply.schema.fields, ours[i], theirs[i]);
console.log(JSON.stringify({ compared, mismatches }));
