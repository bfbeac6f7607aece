// Checks of JSON against a protobufjs type as the REST interfaces of
// Logging, Monitoring, Trace, Error Reporting and Backup and DR carry it:
// members by JSON name (or proto name, which the services accept too),
// enums by name or number, 64-bit integers as texts (numbers accepted in
// requests), timestamps, durations and field masks as texts, Struct and
// Value free, Any with its "@type".
import protobuf from 'protobufjs';

const TEXTS = ['.google.protobuf.Timestamp', '.google.protobuf.Duration', '.google.protobuf.FieldMask'];
const FREE = ['.google.protobuf.Struct', '.google.protobuf.Value', '.google.protobuf.ListValue'];
const WRAPPERS = {
  '.google.protobuf.BoolValue': (v) => typeof v === 'boolean',
  '.google.protobuf.StringValue': (v) => typeof v === 'string',
  '.google.protobuf.BytesValue': (v) => typeof v === 'string',
  '.google.protobuf.Int32Value': (v) => Number.isInteger(v),
  '.google.protobuf.UInt32Value': (v) => Number.isInteger(v),
  '.google.protobuf.Int64Value': (v) => typeof v === 'string' || Number.isInteger(v),
  '.google.protobuf.UInt64Value': (v) => typeof v === 'string' || Number.isInteger(v),
  '.google.protobuf.FloatValue': (v) => typeof v === 'number',
  '.google.protobuf.DoubleValue': (v) => typeof v === 'number',
};
const INT64 = ['int64', 'uint64', 'fixed64', 'sint64', 'sfixed64'];

function fieldOf(type, key) {
  if (type.fields[key]) return type.fields[key];
  for (const f of Object.values(type.fields)) if (f.options?.json_name === key || f.name === key) return f;
  // protobufjs camel-cases names; the proto name form.
  const camel = key.replace(/_([a-z0-9])/g, (_, c) => c.toUpperCase());
  return type.fields[camel];
}

function scalar(field, v, path, reply) {
  const t = field.resolvedType;
  const full = t && t.fullName;
  if (TEXTS.includes(full)) return typeof v === 'string' ? null : `${path}: ${full} is a text`;
  if (FREE.includes(full)) return null;
  if (WRAPPERS[full]) return WRAPPERS[full](v) ? null : `${path}: bad ${full}`;
  if (full === '.google.protobuf.Any') return v && typeof v === 'object' && typeof v['@type'] === 'string' ? null : `${path}: Any without @type`;
  if (t instanceof protobuf.Type) return check(t, v, `${path}.`, reply);
  if (t instanceof protobuf.Enum) {
    if (typeof v === 'string' && v in t.values) return null;
    if (typeof v === 'number' && Object.values(t.values).includes(v)) return null;
    return `${path}: bad enum ${JSON.stringify(v)} of ${t.fullName}`;
  }
  if (INT64.includes(field.type)) {
    if (typeof v === 'string' && /^-?\d+$/.test(v)) return null;
    if (!reply && Number.isInteger(v)) return null;
    return `${path}: 64-bit integers are texts`;
  }
  if (field.type === 'string' || field.type === 'bytes') return typeof v === 'string' ? null : `${path}: not a string`;
  if (field.type === 'bool') return typeof v === 'boolean' ? null : `${path}: not a boolean`;
  if (['int32', 'uint32', 'sint32', 'fixed32', 'sfixed32'].includes(field.type)) return Number.isInteger(v) ? null : `${path}: not an integer`;
  if (['double', 'float'].includes(field.type)) return typeof v === 'number' || ['NaN', 'Infinity', '-Infinity'].includes(v) ? null : `${path}: not a number`;
  return null;
}

// The first problem of `value` as JSON of `type`, or null. `reply`: as
// the service writes it (64-bit integers only as texts).
export function check(type, value, path = '', reply = true) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return `${path || type.name}: not an object`;
  for (const [key, v] of Object.entries(value)) {
    const field = fieldOf(type, key);
    if (!field) return `${path}${key}: no such field of ${type.fullName}`;
    if (v === null) continue;
    if (field.map) {
      if (typeof v !== 'object' || Array.isArray(v)) return `${path}${key}: not a map`;
      for (const [k, x] of Object.entries(v)) {
        const err = scalar(field, x, `${path}${key}.${k}`, reply);
        if (err) return err;
      }
      continue;
    }
    if (field.repeated) {
      if (!Array.isArray(v)) return `${path}${key}: not a list`;
      for (const [i, x] of v.entries()) {
        const err = scalar(field, x, `${path}${key}[${i}]`, reply);
        if (err) return err;
      }
      continue;
    }
    const err = scalar(field, v, `${path}${key}`, reply);
    if (err) return err;
  }
  return null;
}

// The first query parameter whose first segment is no field of the request
// type (system parameters such as $alt aside), or null.
export function checkQuery(requestType, params) {
  for (const key of params.keys()) {
    if (key.startsWith('$') || key === 'alt' || key === 'prettyPrint') continue;
    if (!fieldOf(requestType, key.split('.')[0])) return `query ${key}: no such field of ${requestType.fullName}`;
  }
  return null;
}
