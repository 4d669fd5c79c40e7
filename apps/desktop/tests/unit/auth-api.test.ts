import http from 'node:http';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import {
  AuthApiError,
  AuthNetworkError,
  failureMessage,
  fetchMe,
  getRoomAdapters,
  getUserProfile,
  passwordLogin,
  serverMessageOf,
  uploadMyPubkey,
  validateUsernameClient,
} from '../../src/lib/auth-api';

type Reply = { status: number; body: string };
let reply: Reply = { status: 200, body: '' };
const seen: { method?: string; url?: string; headers: http.IncomingHttpHeaders; body: string }[] = [];
let server: http.Server;
let base = '';

beforeAll(async () => {
  server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      seen.push({ method: req.method, url: req.url, headers: req.headers, body });
      res.writeHead(reply.status, { 'Content-Type': 'application/json' });
      res.end(reply.body);
    });
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${(server.address() as { port: number }).port}`;
  // A development page told where its account server is, through the address query.
  vi.stubGlobal('location', { protocol: 'http:', hostname: 'page.test', host: 'page.test', search: `?auth=${base}/` });
});

afterAll(() => {
  vi.unstubAllGlobals();
  server.close();
});

async function failureOf(p: Promise<unknown>): Promise<unknown> {
  try {
    await p;
  } catch (err) {
    return err;
  }
  throw new Error('expected a failure');
}

describe('request function', () => {
  it.each([
    ['{"error":"x"}', 'x'],
    ['not json', 'not json'],
    ['', ''],
    ['{"error":""}', '{"error":""}'],
    ['{"error":5}', '{"error":5}'],
    ['["error"]', '["error"]'],
  ])('an error body %j gives serverMessage %j', async (body, message) => {
    expect(serverMessageOf(body)).toBe(message);
    reply = { status: 401, body };
    const err = await failureOf(passwordLogin('a@b.c', 'pw'));
    expect(err).toBeInstanceOf(AuthApiError);
    expect((err as AuthApiError).status).toBe(401);
    expect((err as AuthApiError).message).toBe(`auth api 401: ${message}`);
    expect(failureMessage(err)).toBe(message);
  });

  it('sends JSON with the bearer token and percent-encoded path segments', async () => {
    reply = { status: 200, body: '{"id":1,"pubkey_b64":"k","device_label":null,"created_at":1,"revoked_at":null}' };
    seen.length = 0;
    await uploadMyPubkey('ses_1', 'k');
    expect(seen[0].method).toBe('POST');
    expect(seen[0].url).toBe('/auth/me/pubkey');
    expect(seen[0].headers['content-type']).toBe('application/json');
    expect(seen[0].headers.authorization).toBe('Bearer ses_1');
    expect(JSON.parse(seen[0].body)).toEqual({ pubkey_b64: 'k' });

    reply = { status: 200, body: '{"id":"u","username":null,"display_name":null,"avatar_url":null}' };
    await getUserProfile('a/b?c d');
    expect(seen[1].url).toBe('/auth/users/a%2Fb%3Fc%20d/profile');
    expect(seen[1].headers['content-type']).toBe('application/json');
    expect(seen[1].headers.authorization).toBeUndefined();
  });

  it('fails fetchMe on an empty 2xx body and on a body that is not JSON', async () => {
    reply = { status: 200, body: '' };
    await expect(fetchMe('t')).rejects.toThrow();
    reply = { status: 200, body: '<html>' };
    await expect(fetchMe('t')).rejects.toThrow(SyntaxError);
    reply = { status: 200, body: '{"user":{"id":"usr_1","email":"a@b.c","display_name":null,"username":null,"avatar_url":null}}' };
    expect((await fetchMe('t')).user.id).toBe('usr_1');
  });

  it('reports a server that does not answer as a network error naming the address', async () => {
    const closed = http.createServer();
    await new Promise<void>((r) => closed.listen(0, '127.0.0.1', r));
    const deadBase = `http://127.0.0.1:${(closed.address() as { port: number }).port}`;
    await new Promise((r) => closed.close(r));
    vi.stubGlobal('location', { protocol: 'http:', hostname: 'page.test', host: 'page.test', search: `?auth=${deadBase}` });
    try {
      const err = await failureOf(passwordLogin('a@b.c', 'pw'));
      expect(err).toBeInstanceOf(AuthNetworkError);
      expect((err as Error).message).toMatch(new RegExp(`^无法连接认证服务: ${deadBase}/auth/password/login \\(.+\\)$`));
      expect(await getRoomAdapters('r')).toEqual([]);
      expect(await getUserProfile('u')).toBeNull();
    } finally {
      vi.stubGlobal('location', { protocol: 'http:', hostname: 'page.test', host: 'page.test', search: `?auth=${base}/` });
    }
  });

  it('reads a room adapter list, giving a missing usages list an empty one and any failure no list', async () => {
    reply = { status: 200, body: '{"adapters":[{"id":"echo","trust_scope":"auto"},{"id":"c","description":null,"usages":[{"label":"l","template":"t","description":null}],"trust_scope":"confirm-each"}]}' };
    expect(await getRoomAdapters('r')).toEqual([
      { id: 'echo', trust_scope: 'auto', usages: [] },
      { id: 'c', description: null, usages: [{ label: 'l', template: 't', description: null }], trust_scope: 'confirm-each' },
    ]);
    for (const r of [{ status: 500, body: '{"adapters":[]}' }, { status: 200, body: '' }, { status: 200, body: 'x' }, { status: 200, body: '{}' }]) {
      reply = r;
      expect(await getRoomAdapters('r')).toEqual([]);
    }
  });

  it('words the failure of a thing that is not an error', () => {
    expect(failureMessage('boom')).toBe('未知错误');
    expect(failureMessage(new Error('plain'))).toBe('plain');
  });
});

describe('validateUsernameClient', () => {
  it.each([
    ['abcde', '用户名长度必须 6-20 字符'],
    ['a'.repeat(21), '用户名长度必须 6-20 字符'],
    ['1abcdef', '必须以字母开头'],
    ['abcdeé', '仅允许字母 / 数字 / 下划线 / 短横线'],
    ['abc.def', '仅允许字母 / 数字 / 下划线 / 短横线'],
    ['abc_de-9', null],
    ['A'.repeat(20), null],
  ])('%j → %j', (name, message) => {
    expect(validateUsernameClient(name)).toBe(message);
  });
});
