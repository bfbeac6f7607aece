// The protobuf encoding of the built-in kinds, as far as kubectl sends it
// (newer kubectl versions create a Job from a CronJob as protobuf): the
// "k8s\0" envelope around runtime.Unknown, and the object's message read by
// a table of the fields these kinds use. The Go encoder writes every plain
// field, empty or not, so an empty field the table does not know is passed
// over; a non-empty one is an error, so a gap in the table shows.
//
//   const obj = decodeObject(buffer);   // {apiVersion, kind, metadata, ...}

// Field tables: number -> [json name, type, options]. Types: string,
// bool, int (varint), time, bytes, a message name, map:<value type>;
// options: rep (repeated), ptr (a pointer in Go: a zero value is kept).
const S = {
  Unknown: { 1: ['typeMeta', 'TypeMeta'], 2: ['raw', 'bytes'], 3: ['contentEncoding', 'string'], 4: ['contentType', 'string'] },
  TypeMeta: { 1: ['apiVersion', 'string'], 2: ['kind', 'string'] },
  ObjectMeta: {
    1: ['name', 'string'], 2: ['generateName', 'string'], 3: ['namespace', 'string'], 4: ['selfLink', 'string'], 5: ['uid', 'string'],
    6: ['resourceVersion', 'string'], 7: ['generation', 'int'], 8: ['creationTimestamp', 'time'], 9: ['deletionTimestamp', 'time', 'ptr'],
    10: ['deletionGracePeriodSeconds', 'int', 'ptr'], 11: ['labels', 'map:string'], 12: ['annotations', 'map:string'],
    13: ['ownerReferences', 'OwnerReference', 'rep'], 14: ['finalizers', 'string', 'rep'],
  },
  OwnerReference: { 1: ['kind', 'string'], 3: ['name', 'string'], 4: ['uid', 'string'], 5: ['apiVersion', 'string'], 6: ['controller', 'bool', 'ptr'], 7: ['blockOwnerDeletion', 'bool', 'ptr'] },
  Job: { 1: ['metadata', 'ObjectMeta'], 2: ['spec', 'JobSpec'], 3: ['status', 'JobStatus'] },
  JobStatus: {},
  JobSpec: {
    1: ['parallelism', 'int', 'ptr'], 2: ['completions', 'int', 'ptr'], 3: ['activeDeadlineSeconds', 'int', 'ptr'], 4: ['selector', 'LabelSelector', 'ptr'],
    5: ['manualSelector', 'bool', 'ptr'], 6: ['template', 'PodTemplateSpec'], 7: ['backoffLimit', 'int', 'ptr'], 8: ['ttlSecondsAfterFinished', 'int', 'ptr'],
    9: ['completionMode', 'string', 'ptr'], 10: ['suspend', 'bool', 'ptr'], 12: ['backoffLimitPerIndex', 'int', 'ptr'], 13: ['maxFailedIndexes', 'int', 'ptr'],
    14: ['podReplacementPolicy', 'string', 'ptr'], 15: ['managedBy', 'string', 'ptr'],
  },
  LabelSelector: { 1: ['matchLabels', 'map:string'], 2: ['matchExpressions', 'LabelSelectorRequirement', 'rep'] },
  LabelSelectorRequirement: { 1: ['key', 'string'], 2: ['operator', 'string'], 3: ['values', 'string', 'rep'] },
  PodTemplateSpec: { 1: ['metadata', 'ObjectMeta'], 2: ['spec', 'PodSpec'] },
  PodSpec: {
    2: ['containers', 'Container', 'rep'], 3: ['restartPolicy', 'string'], 4: ['terminationGracePeriodSeconds', 'int', 'ptr'],
    5: ['activeDeadlineSeconds', 'int', 'ptr'], 6: ['dnsPolicy', 'string'], 7: ['nodeSelector', 'map:string'], 8: ['serviceAccountName', 'string'],
    9: ['serviceAccount', 'string'], 10: ['nodeName', 'string'], 11: ['hostNetwork', 'bool'], 12: ['hostPID', 'bool'], 13: ['hostIPC', 'bool'],
    16: ['hostname', 'string'], 17: ['subdomain', 'string'], 19: ['schedulerName', 'string'], 20: ['initContainers', 'Container', 'rep'],
    21: ['automountServiceAccountToken', 'bool', 'ptr'], 24: ['priorityClassName', 'string'], 25: ['priority', 'int', 'ptr'],
    30: ['enableServiceLinks', 'bool', 'ptr'],
  },
  Container: {
    1: ['name', 'string'], 2: ['image', 'string'], 3: ['command', 'string', 'rep'], 4: ['args', 'string', 'rep'], 5: ['workingDir', 'string'],
    6: ['ports', 'ContainerPort', 'rep'], 7: ['env', 'EnvVar', 'rep'], 8: ['resources', 'ResourceRequirements'], 13: ['terminationMessagePath', 'string'],
    14: ['imagePullPolicy', 'string'], 16: ['stdin', 'bool'], 17: ['stdinOnce', 'bool'], 18: ['tty', 'bool'], 20: ['terminationMessagePolicy', 'string'],
  },
  ContainerPort: { 1: ['name', 'string'], 2: ['hostPort', 'int'], 3: ['containerPort', 'int'], 4: ['protocol', 'string'], 5: ['hostIP', 'string'] },
  EnvVar: { 1: ['name', 'string'], 2: ['value', 'string'] },
  ResourceRequirements: { 1: ['limits', 'map:Quantity'], 2: ['requests', 'map:Quantity'] },
  Quantity: { 1: ['string', 'string'] },
  Time: { 1: ['seconds', 'int'], 2: ['nanos', 'int'] },
  MapEntry: {},
};
// The message of each kind that may arrive as protobuf.
const KINDS = { 'batch/v1 Job': 'Job' };
// Go's zero time: what a plain (non-pointer) time field holds when unset.
const ZERO_SECONDS = -62135596800;

function reader(buf) {
  let i = 0;
  const varint = () => {
    let v = 0n, shift = 0n;
    for (;;) {
      if (i >= buf.length) throw new Error('protobuf: truncated varint');
      const b = buf[i++];
      v |= BigInt(b & 0x7f) << shift;
      if (!(b & 0x80)) break;
      shift += 7n;
      if (shift > 63n) throw new Error('protobuf: varint too long');
    }
    return BigInt.asIntN(64, v);
  };
  const fields = () => {
    const out = [];
    while (i < buf.length) {
      const tag = Number(varint());
      const num = tag >> 3, wire = tag & 7;
      if (wire === 0) out.push({ num, v: varint() });
      else if (wire === 2) {
        const n = Number(varint());
        if (n < 0 || i + n > buf.length) throw new Error('protobuf: truncated field');
        out.push({ num, b: buf.subarray(i, i + n) });
        i += n;
      } else if (wire === 1 || wire === 5) {
        const n = wire === 1 ? 8 : 4;
        out.push({ num, b: buf.subarray(i, i + n), fixed: true });
        i += n;
      } else throw new Error(`protobuf: wire type ${wire} not read`);
    }
    return out;
  };
  return { fields };
}

const isEmpty = (f) => (f.v !== undefined ? f.v === 0n : f.b.length === 0);

function decodeTime(b) {
  // An unset time is written as an empty message.
  if (!b.length) return null;
  const m = decode(b, 'Time');
  const seconds = m.seconds ?? 0;
  if (seconds === ZERO_SECONDS) return null;
  return new Date(seconds * 1000).toISOString().replace('.000Z', 'Z');
}

function value(f, type, where) {
  if (type === 'string') return Buffer.from(f.b).toString('utf8');
  if (type === 'bytes') return f.b;
  if (type === 'bool') return f.v !== 0n;
  if (type === 'int') return Number(f.v);
  if (type === 'time') return decodeTime(f.b);
  if (f.b === undefined) throw new Error(`protobuf: ${where} is not a message`);
  const m = decode(f.b, type);
  return type === 'Quantity' ? m.string : m;
}

export function decode(buf, name) {
  const table = S[name];
  if (!table) throw new Error(`protobuf: no table for ${name}`);
  const out = {};
  for (const f of reader(buf).fields()) {
    const spec = table[f.num];
    if (!spec) {
      if (isEmpty(f)) continue;
      throw new Error(`protobuf: field ${f.num} of ${name} is not in the fake's table`);
    }
    const [key, type, opt] = spec;
    if (type.startsWith('map:')) {
      const entry = reader(f.b).fields();
      const k = entry.find((e) => e.num === 1), v = entry.find((e) => e.num === 2);
      const vt = type.slice(4);
      (out[key] ??= {})[k ? value(k, 'string') : ''] = v ? value(v, vt, `${name}.${key}`) : vt === 'string' ? '' : {};
      continue;
    }
    const v = value(f, type, `${name}.${key}`);
    if (opt === 'rep') { (out[key] ??= []).push(v); continue; }
    // Go's omitempty: a plain field's zero value is not written in JSON.
    if (opt !== 'ptr' && (v === '' || v === false || v === 0 || v === null || (typeof v === 'object' && !Object.keys(v).length))) continue;
    if (v === null) continue;
    out[key] = v;
  }
  return out;
}

// The object of a "k8s\0"-framed body.
export function decodeObject(buf) {
  if (buf.length < 4 || buf.subarray(0, 4).toString('latin1') !== 'k8s\0') throw new Error('protobuf: no k8s envelope');
  const u = decode(buf.subarray(4), 'Unknown');
  const tm = u.typeMeta || {};
  const name = KINDS[`${tm.apiVersion} ${tm.kind}`];
  if (!name) throw new Error(`protobuf: the fake does not read ${tm.apiVersion} ${tm.kind}`);
  return { apiVersion: tm.apiVersion, kind: tm.kind, ...decode(u.raw || Buffer.alloc(0), name) };
}
