// Serves the built page (and any extra folders mounted for tests) from disk.
import { createReadStream } from 'node:fs';
import { stat } from 'node:fs/promises';
import path from 'node:path';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.map': 'application/json',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.ico': 'image/x-icon',
  '.woff2': 'font/woff2',
  '.txt': 'text/plain; charset=utf-8',
};

/**
 * Answers a GET for a file under `root`, or returns false when there is none.
 * @param {import('node:http').ServerResponse} res
 * @param {string} root
 * @param {string} relPath  the path below the mount, beginning with "/"
 */
export async function serveFile(res, root, relPath) {
  let decoded;
  try {
    decoded = decodeURIComponent(relPath);
  } catch {
    return false;
  }
  if (decoded.includes('\0')) return false;
  const wanted = decoded.endsWith('/') ? decoded + 'index.html' : decoded;
  const absRoot = path.resolve(root);
  const file = path.resolve(absRoot, '.' + path.posix.normalize(wanted));
  // Nothing outside the served folder, whatever the path says.
  if (file !== absRoot && !file.startsWith(absRoot + path.sep)) return false;
  let info;
  try {
    info = await stat(file);
  } catch {
    return false;
  }
  if (!info.isFile()) return false;
  const type =
    TYPES[/** @type {keyof typeof TYPES} */ (path.extname(file).toLowerCase())] ?? 'application/octet-stream';
  res.writeHead(200, {
    'Content-Type': type,
    'Content-Length': info.size,
    'Cache-Control': file.endsWith('.html') ? 'no-store' : 'no-cache',
  });
  createReadStream(file).pipe(res);
  return true;
}
