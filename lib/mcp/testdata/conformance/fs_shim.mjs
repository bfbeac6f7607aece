import fs from 'node:fs';
import path from 'node:path';

export * from 'node:fs';
export default fs;

// Enough of fs.globSync for the runner: "*" within one path segment.
export function globSync(pattern, options = {}) {
  const cwd = options.cwd ?? process.cwd();
  const parts = String(pattern).split('/');
  let found = [''];
  for (const part of parts) {
    const next = [];
    for (const base of found) {
      const dir = path.join(cwd, base || '.');
      if (!part.includes('*')) {
        if (fs.existsSync(path.join(dir, part))) next.push(base ? `${base}/${part}` : part);
        continue;
      }
      const re = new RegExp('^' + part.split('*').map((s) => s.replace(/[.+?^${}()|[\]\\]/g, '\\$&')).join('.*') + '$');
      let entries = [];
      try { entries = fs.readdirSync(dir); } catch { entries = []; }
      for (const e of entries) if (re.test(e)) next.push(base ? `${base}/${e}` : e);
    }
    found = next;
  }
  return found;
}
