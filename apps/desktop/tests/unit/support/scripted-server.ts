// A loopback HTTP server that answers every request with the reply a test sets, recording what
// it was sent, with the page's address pointing its account server at it.
import http from 'node:http';
import { afterAll, beforeAll, vi } from 'vitest';

export interface Reply {
  status: number;
  body: string;
}

export interface Seen {
  method?: string;
  url?: string;
  headers: http.IncomingHttpHeaders;
  body: string;
}

export interface ScriptedServer {
  reply: Reply;
  seen: Seen[];
  base: string;
  /** Points the page at another account server origin (restore with pointAt(srv.base)). */
  pointAt(origin: string): void;
}

/** Registers the server's hooks in the calling test file. */
export function scriptedAccountServer(): ScriptedServer {
  let server: http.Server;
  const srv: ScriptedServer = {
    reply: { status: 200, body: '' },
    seen: [],
    base: '',
    // A development page told where its account server is, through the address query.
    pointAt: (origin) =>
      vi.stubGlobal('location', {
        protocol: 'http:',
        hostname: 'page.test',
        host: 'page.test',
        search: `?auth=${origin}/`,
      }),
  };
  beforeAll(async () => {
    server = http.createServer((req, res) => {
      let body = '';
      req.on('data', (c) => (body += c));
      req.on('end', () => {
        srv.seen.push({ method: req.method, url: req.url, headers: req.headers, body });
        res.writeHead(srv.reply.status, { 'Content-Type': 'application/json' });
        res.end(srv.reply.body);
      });
    });
    await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
    srv.base = `http://127.0.0.1:${(server.address() as { port: number }).port}`;
    srv.pointAt(srv.base);
  });
  afterAll(() => {
    vi.unstubAllGlobals();
    server.close();
  });
  return srv;
}

export async function failureOf(p: Promise<unknown>): Promise<unknown> {
  try {
    await p;
  } catch (err) {
    return err;
  }
  throw new Error('expected a failure');
}

/** An origin on which nothing listens any more. */
export async function deadOrigin(): Promise<string> {
  const closed = http.createServer();
  await new Promise<void>((r) => closed.listen(0, '127.0.0.1', r));
  const origin = `http://127.0.0.1:${(closed.address() as { port: number }).port}`;
  await new Promise((r) => closed.close(r));
  return origin;
}
