// The release download service on releases.kestrova.localhost: per program an
// index "/<program>/index.json" and packages "/<program>/<version>/<asset>";
// for a program with `manifests`, its device-management channel manifests
// "/<program>/mdm/latest.json" (stable) and "/<program>/mdm/edge/latest.json";
// managed packages' executables at "/artifacts/<name>".
import { createHash } from 'node:crypto';
import { sendEmpty, sendJSON } from './http.mjs';

export function assetBytes(binary, version, platform) {
  return Buffer.from(`#!/bin/sh\necho "${binary} ${version} ${platform}"\n`);
}

function index(rel, program) {
  const p = rel[program];
  const versions = {};
  for (const v of p.versions) {
    const assets = {};
    for (const plat of rel.platforms) {
      const name = `${p.binary}-${v}-${plat}`;
      const bytes = assetBytes(p.binary, v, plat);
      assets[name] = { sha256: rel.bad_checksums[name] ?? createHash('sha256').update(bytes).digest('hex'), size: bytes.length };
    }
    versions[v] = { assets };
  }
  return { latest: p.latest, versions };
}

export function handleReleases(rt, req, res, url) {
  const rel = rt.state.releases;
  const parts = url.pathname.split('/').filter(Boolean);
  if (req.method === 'GET' && parts.length === 2 && parts[0] === 'artifacts') {
    const text = rel.artifacts[parts[1]];
    if (typeof text !== 'string') return sendEmpty(res, 404);
    const bytes = Buffer.from(text, 'base64');
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': bytes.length });
    return res.end(bytes);
  }
  if (req.method !== 'GET' || !parts.length || !rel[parts[0]] || parts[0] === 'platforms') return sendEmpty(res, 404);
  const p = rel[parts[0]];
  if (parts.length === 2 && parts[1] === 'index.json') return sendJSON(res, 200, index(rel, parts[0]));
  if (parts[1] === 'mdm' && parts[parts.length - 1] === 'latest.json' && (parts.length === 3 || (parts.length === 4 && parts[2] === 'edge'))) {
    // Served as the fixture holds it, so a test can publish a manifest without a version.
    const manifest = (p.manifests || {})[parts.length === 3 ? 'stable' : 'edge'];
    return manifest ? sendJSON(res, 200, manifest) : sendEmpty(res, 404);
  }
  if (parts.length === 3 && p.versions.includes(parts[1])) {
    const prefix = `${p.binary}-${parts[1]}-`;
    const plat = parts[2].startsWith(prefix) ? parts[2].slice(prefix.length) : '';
    if (rel.platforms.includes(plat)) {
      const bytes = assetBytes(p.binary, parts[1], plat);
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': bytes.length });
      return res.end(bytes);
    }
  }
  return sendEmpty(res, 404);
}
