// Hand-written protobuf encoding of PolicyBundle and SignedPolicyBundle
// (gen/platform/policy/v1/policy_bundle.proto). Map entries are written in sorted key order so
// equal bundles give equal bytes.
import { sign } from 'node:crypto';

export const DECISIONS = {
  ALWAYS_ALLOW: 1,
  NEEDS_APPROVAL: 2,
  BLOCKED: 3,
  REQUIRES_ONLINE: 4,
};

function varint(n) {
  let v = BigInt(n);
  if (v < 0n) v += 1n << 64n;
  const out = [];
  do {
    let b = Number(v & 0x7fn);
    v >>= 7n;
    if (v > 0n) b |= 0x80;
    out.push(b);
  } while (v > 0n);
  return Buffer.from(out);
}

const tag = (field, wire) => varint((field << 3) | wire);

function bytesField(field, buf) {
  return Buffer.concat([tag(field, 2), varint(buf.length), buf]);
}

function stringField(field, s) {
  if (!s) return Buffer.alloc(0);
  return bytesField(field, Buffer.from(s, 'utf8'));
}

function varintField(field, n) {
  if (!n) return Buffer.alloc(0);
  return Buffer.concat([tag(field, 0), varint(n)]);
}

function timestamp(field, date) {
  if (!date) return Buffer.alloc(0);
  const ms = date.getTime();
  const seconds = Math.floor(ms / 1000);
  const nanos = (ms - seconds * 1000) * 1e6;
  return bytesField(field, Buffer.concat([varintField(1, seconds), varintField(2, nanos)]));
}

function mapEntries(field, obj, valueField) {
  return Buffer.concat(Object.keys(obj || {}).sort().map((k) =>
    bytesField(field, Buffer.concat([stringField(1, k), valueField(2, obj[k])]))));
}

// b: {mcp_server_id, server_slug, issued_at, expires_at (Date or null),
// tool_decisions {name: 'ALWAYS_ALLOW'|...|number}, organization_id, user_id,
// agent_id, policy_revision, tool_names [], external_user_id, agent_client_id}
export function encodePolicyBundle(b) {
  const decisions = {};
  for (const [k, v] of Object.entries(b.tool_decisions || {})) {
    decisions[k] = typeof v === 'number' ? v : (DECISIONS[v] ?? 0);
  }
  return Buffer.concat([
    stringField(1, b.mcp_server_id),
    stringField(2, b.server_slug),
    mapEntries(3, b.allowed_tools, (f, v) => varintField(f, v ? 1 : 0)),
    timestamp(4, b.issued_at),
    timestamp(5, b.expires_at),
    mapEntries(6, decisions, varintField),
    stringField(7, b.organization_id),
    stringField(8, b.user_id),
    stringField(9, b.agent_id),
    stringField(10, b.policy_revision),
    Buffer.concat((b.tool_names || []).map((n) => bytesField(11, Buffer.from(n, 'utf8')))),
    stringField(12, b.external_user_id),
    stringField(13, b.agent_client_id),
  ]);
}

export function encodeSignedPolicyBundle(bundle, signature, keyId) {
  return Buffer.concat([bytesField(1, bundle), bytesField(2, signature), stringField(3, keyId)]);
}

// Plain Ed25519 over the bundle bytes.
export function signBundle(bundleBytes, privateKey) {
  return sign(null, bundleBytes, privateKey);
}
