// The local stand-in for the relay and the account server, for tests and local runs only.
// One in-memory service on the loopback addresses: the built page, /auth/* and /api/*, the
// client endpoint /ws, the agent endpoint /agent/connect, and /__standin/* for tests.
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { WebSocketServer } from 'ws';
import { Accounts } from './accounts.mjs';
import { Invites } from './invites.mjs';
import { HttpError, bearerToken, readJsonBody, sendError, sendJson, setCors } from './http-util.mjs';
import { Relay } from './relay.mjs';
import { loadState, stateKeeper } from './state.mjs';
import { serveFile } from './static.mjs';

export const DEFAULT_PORT = 8787;
export const DEFAULT_DIST = fileURLToPath(new URL('../dist', import.meta.url));
const MAX_FRAME_BYTES = 16 * 1024 * 1024;

/**
 * @typedef {{ port?: number, hosts?: string[], distDir?: string | null, mounts?: Record<string, string>,
 *   agentTokens?: string[], tls?: { cert: string | Buffer, key: string | Buffer }, stateFile?: string,
 *   log?: (line: string) => void }} StandinOptions
 */

/** @param {StandinOptions} [options] */
export async function startStandin(options = {}) {
  const hosts = options.hosts ?? ['127.0.0.1', '::1'];
  const distDir = options.distDir === undefined ? DEFAULT_DIST : options.distDir;
  const mounts = Object.entries(options.mounts ?? {});
  const agentTokens = new Set(options.agentTokens ?? []);
  const log = options.log ?? (() => {});
  const accounts = new Accounts();
  const invites = new Invites(accounts);
  const relay = new Relay();
  // The local road keeps its people from one run to the next; tests start empty.
  const keeper = options.stateFile ? stateKeeper(options.stateFile, accounts, invites, log) : null;
  if (options.stateFile) await loadState(options.stateFile, accounts, invites);
  let port = options.port ?? DEFAULT_PORT;
  // With a certificate it speaks TLS only (https and wss), as the real services do.
  const tls = options.tls ?? null;
  const scheme = tls ? 'https' : 'http';

  // Links in the outbox lead back to the page that asked for them.
  const pageOrigin = (req) => {
    const origin = req.headers.origin;
    if (origin && origin !== 'null') return origin;
    return `${scheme}://${req.headers.host ?? `127.0.0.1:${port}`}`;
  };

  /** @param {http.IncomingMessage} req @param {http.ServerResponse} res */
  async function onRequest(req, res) {
    const url = new URL(req.url ?? '/', 'http://standin.invalid');
    const p = url.pathname;
    setCors(res);
    if (req.method === 'OPTIONS') {
      res.writeHead(204);
      return res.end();
    }
    try {
      if (p.startsWith('/__standin/')) return await testHook(req, res, url);
      if (p.startsWith('/auth/') || p.startsWith('/api/')) {
        if (keeper && req.method !== 'GET' && req.method !== 'HEAD') res.once('finish', () => void keeper.save());
        if ((await invites.handle(req, res, url, { pageOrigin })) !== false) return;
        const handled = await accounts.handle(req, res, url, {
          pageOrigin,
          roomAdapters: (room) => relay.roomAdapters(room),
        });
        if (handled !== false) return;
      }
      if (req.method === 'GET' && p.startsWith('/avatars/'))
        return accounts.serveAvatar(res, p.slice('/avatars/'.length));
      if (req.method === 'GET' || req.method === 'HEAD') {
        for (const [prefix, dir] of mounts) {
          if (p.startsWith(prefix) && (await serveFile(res, dir, p.slice(prefix.length - 1)))) return;
        }
        if (distDir && (await serveFile(res, distDir, p))) return;
        if (p === '/' && distDir)
          return sendText(res, 503, `The page is not built: run "npm run build" in ${path.dirname(distDir)}.\n`);
      }
      sendError(res, 404, 'not found');
    } catch (err) {
      if (err instanceof HttpError) return sendError(res, err.status, err.message);
      log(`request ${req.method} ${p} failed: ${err instanceof Error ? err.stack : String(err)}`);
      if (!res.headersSent) sendError(res, 500, 'internal error');
      else res.destroy();
    }
  }

  /** Test-only views of the service's state. */
  async function testHook(req, res, url) {
    const route = `${req.method} ${url.pathname}`;
    if (route === 'GET /__standin/outbox') {
      const to = url.searchParams.get('to');
      const mails = accounts.outbox.filter((m) => !to || m.to.toLowerCase() === to.toLowerCase());
      return sendJson(res, 200, { mails });
    }
    if (route === 'GET /__standin/state') {
      return sendJson(res, 200, {
        users: [...accounts.byId.values()].map((a) => ({
          id: a.id,
          email: a.email,
          pubkeys: accounts.pubkeys.get(a.id) ?? [],
          pubkey_uploads: accounts.pubkeyUploads.get(a.id) ?? 0,
        })),
        sessions: accounts.sessions.size,
        room_members: Object.fromEntries([...invites.roomMembers].map(([room, ids]) => [room, [...ids]])),
        ...relay.snapshot(),
      });
    }
    if (route === 'POST /__standin/pubkeys/revoke') {
      const body = await readJsonBody(req);
      if (typeof body.user_id !== 'string' || typeof body.pubkey_b64 !== 'string')
        throw new HttpError(400, 'user_id and pubkey_b64 required');
      accounts.revokePubkey(body.user_id, body.pubkey_b64);
      return sendJson(res, 200, { ok: true });
    }
    throw new HttpError(404, 'no such test hook');
  }

  const pageWss = new WebSocketServer({ noServer: true, maxPayload: MAX_FRAME_BYTES });
  const agentWss = new WebSocketServer({ noServer: true, maxPayload: MAX_FRAME_BYTES });

  /** @param {http.IncomingMessage} req @param {import('node:stream').Duplex} socket @param {Buffer} head */
  function onUpgrade(req, socket, head) {
    socket.on('error', () => {});
    const url = new URL(req.url ?? '/', 'http://standin.invalid');
    const refuse = (status, text) => {
      socket.end(`HTTP/1.1 ${status} ${text}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
    };
    if (url.pathname === '/ws') {
      const room = url.searchParams.get('room');
      const device = url.searchParams.get('device');
      const sinceText = url.searchParams.get('since');
      const since = sinceText === null ? 0 : Number(sinceText);
      if (!room || !device || !Number.isFinite(since)) return refuse(400, 'Bad Request');
      return pageWss.handleUpgrade(req, socket, head, (ws) => relay.attachPage(ws, room, device, since));
    }
    if (url.pathname === '/agent/connect') {
      const token = bearerToken(req);
      const known = token !== null && (agentTokens.has(token) || accounts.userOfToken(token) !== null);
      if (!known) return refuse(401, 'Unauthorized');
      return agentWss.handleUpgrade(req, socket, head, (ws) => relay.attachAgent(ws));
    }
    refuse(404, 'Not Found');
  }

  /** @type {http.Server[]} */
  const servers = [];
  for (const host of hosts) {
    /** @type {(req: http.IncomingMessage, res: http.ServerResponse) => void} */
    const handler = (req, res) => void onRequest(req, res);
    const server = tls ? https.createServer({ cert: tls.cert, key: tls.key }, handler) : http.createServer(handler);
    server.on('upgrade', onUpgrade);
    try {
      await new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(port, host, () => {
          server.off('error', reject);
          resolve(undefined);
        });
      });
    } catch (err) {
      const code = /** @type {NodeJS.ErrnoException} */ (err).code;
      // A machine without IPv6 still gets the IPv4 service.
      if (host.includes(':') && (code === 'EADDRNOTAVAIL' || code === 'EAFNOSUPPORT')) {
        log(`not listening on [${host}]: ${code}`);
        continue;
      }
      await Promise.all(servers.map((s) => new Promise((r) => s.close(() => r(undefined)))));
      throw err;
    }
    const addr = server.address();
    if (addr && typeof addr === 'object') port = addr.port;
    servers.push(server);
  }

  let closed = false;
  return {
    port,
    /** Hosts actually listened on. */
    hosts: servers.map((s) => /** @type {import('node:net').AddressInfo} */ (s.address()).address),
    url: `${scheme}://127.0.0.1:${port}`,
    accounts,
    invites,
    relay,
    /** Stops everything at once, dropping every connection like a crashed server would. */
    async close() {
      if (closed) return;
      closed = true;
      for (const ws of [...pageWss.clients, ...agentWss.clients]) ws.terminate();
      pageWss.close();
      agentWss.close();
      await Promise.all(
        servers.map(
          (s) =>
            new Promise((resolve) => {
              s.close(() => resolve(undefined));
              s.closeAllConnections();
            }),
        ),
      );
      await keeper?.save();
    },
  };
}

function sendText(res, status, text) {
  res.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8' });
  res.end(text);
}
