// Checks of what the fake sends and receives against the vendored
// compute.proto: every member of a reply must be a field of its type (by
// JSON name) with a value protobufjs converts, and every query parameter a
// field of the method's request type.
import { existsSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import protobuf from 'protobufjs';

const here = dirname(fileURLToPath(import.meta.url));
const GEN = resolve(here, '../../../gen/googleapis');
const PBJS = resolve(here, '../node_modules/protobufjs');

export function loadCompute() {
  return loadProtos(['google/cloud/compute/v1/compute.proto']);
}

export function loadProtos(files) {
  const root = new protobuf.Root();
  root.resolvePath = (origin, target) => {
    for (const base of [GEN, PBJS]) {
      const p = join(base, target);
      if (existsSync(p)) return p;
    }
    return protobuf.util.path.resolve(origin, target);
  };
  root.loadSync(files, { keepCase: false });
  root.resolveAll();
  return root;
}

// The first problem of `value` as JSON of `type`, or null.
export function checkMessage(type, value, path = '') {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return `${path || type.name}: not an object`;
  for (const [key, v] of Object.entries(value)) {
    const field = type.fields[key];
    if (!field) return `${path}${key}: no such field of ${type.fullName}`;
    const items = field.repeated ? v : [v];
    if (field.repeated && !Array.isArray(v)) return `${path}${key}: not a list`;
    if (field.map) {
      if (typeof v !== 'object') return `${path}${key}: not a map`;
      if (field.resolvedType instanceof protobuf.Type) {
        for (const [k, x] of Object.entries(v)) {
          const err = checkMessage(field.resolvedType, x, `${path}${key}.${k}.`);
          if (err) return err;
        }
      }
      continue;
    }
    for (const item of items) {
      const wkt = field.resolvedType && field.resolvedType.fullName;
      if (['.google.protobuf.Timestamp', '.google.protobuf.Duration', '.google.protobuf.FieldMask'].includes(wkt)) {
        if (typeof item !== 'string') return `${path}${key}: ${wkt} is a text`;
      } else if (field.resolvedType instanceof protobuf.Type) {
        const err = checkMessage(field.resolvedType, item, `${path}${key}.`);
        if (err) return err;
      } else if (field.resolvedType instanceof protobuf.Enum) {
        if (typeof item !== 'string' || !(item in field.resolvedType.values)) return `${path}${key}: bad enum ${item}`;
      } else if (['int64', 'uint64', 'fixed64', 'sint64', 'sfixed64'].includes(field.type)) {
        if (typeof item !== 'string' || !/^-?\d+$/.test(item)) return `${path}${key}: 64-bit integers are texts`;
      } else if ((field.type === 'string' || field.type === 'bytes') && typeof item !== 'string') {
        return `${path}${key}: not a string`;
      } else if (field.type === 'bool' && typeof item !== 'boolean') {
        return `${path}${key}: not a boolean`;
      } else if (['int32', 'uint32', 'double', 'float'].includes(field.type) && typeof item !== 'number') {
        return `${path}${key}: not a number`;
      }
    }
  }
  return null;
}

// The first query parameter that is no field of the request type, or null.
export function checkQuery(requestType, params) {
  for (const key of params.keys()) {
    if (key.startsWith('$')) continue;  // system parameters ($alt, $prettyPrint)
    if (!requestType.fields[key]) return `query ${key}: no such field of ${requestType.fullName}`;
  }
  return null;
}
