import { describe, expect, it } from 'vitest';
import {
  AuthApiError,
  AuthNetworkError,
  fetchMe,
  getRoomAdapters,
  getUserProfile,
  passwordLogin,
  requestFailureText,
  serverMessageOf,
  uploadMyPubkey,
  validateUsernameClient,
} from '../../src/features/account/auth-api';
import { deadOrigin, failureOf, scriptedAccountServer } from './support/scripted-server';

const srv = scriptedAccountServer();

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
    srv.reply = { status: 401, body };
    const err = await failureOf(passwordLogin('a@b.c', 'pw'));
    expect(err).toBeInstanceOf(AuthApiError);
    expect((err as AuthApiError).status).toBe(401);
    expect((err as AuthApiError).message).toBe(`auth api 401: ${message}`);
    expect(requestFailureText(err)).toBe(message);
  });

  it('sends JSON with the bearer token and percent-encoded path segments', async () => {
    srv.reply = { status: 200, body: '{"id":1,"pubkey_b64":"k","device_label":null,"created_at":1,"revoked_at":null}' };
    srv.seen.length = 0;
    await uploadMyPubkey('ses_1', 'k');
    expect(srv.seen[0].method).toBe('POST');
    expect(srv.seen[0].url).toBe('/auth/me/pubkey');
    expect(srv.seen[0].headers['content-type']).toBe('application/json');
    expect(srv.seen[0].headers.authorization).toBe('Bearer ses_1');
    expect(JSON.parse(srv.seen[0].body)).toEqual({ pubkey_b64: 'k' });

    srv.reply = { status: 200, body: '{"id":"u","username":null,"display_name":null,"avatar_url":null}' };
    await getUserProfile('a/b?c d');
    expect(srv.seen[1].url).toBe('/auth/users/a%2Fb%3Fc%20d/profile');
    expect(srv.seen[1].headers['content-type']).toBe('application/json');
    expect(srv.seen[1].headers.authorization).toBeUndefined();
  });

  it('fails fetchMe on an empty 2xx body and on a body that is not JSON', async () => {
    srv.reply = { status: 200, body: '' };
    await expect(fetchMe('t')).rejects.toThrow();
    srv.reply = { status: 200, body: '<html>' };
    await expect(fetchMe('t')).rejects.toThrow(SyntaxError);
    srv.reply = {
      status: 200,
      body: '{"user":{"id":"usr_1","email":"a@b.c","display_name":null,"username":null,"avatar_url":null}}',
    };
    expect((await fetchMe('t')).user.id).toBe('usr_1');
  });

  it('reports a server that does not answer as a network error naming the address', async () => {
    const deadBase = await deadOrigin();
    srv.pointAt(deadBase);
    try {
      const err = await failureOf(passwordLogin('a@b.c', 'pw'));
      expect(err).toBeInstanceOf(AuthNetworkError);
      expect((err as Error).message).toMatch(
        new RegExp(`^无法连接认证服务: ${deadBase}/auth/password/login \\(.+\\)$`),
      );
      expect(await getRoomAdapters('r')).toEqual([]);
      expect(await getUserProfile('u')).toBeNull();
    } finally {
      srv.pointAt(srv.base);
    }
  });

  it('reads a room adapter list, giving a missing usages list an empty one and any failure no list', async () => {
    srv.reply = {
      status: 200,
      body: '{"adapters":[{"id":"echo","trust_scope":"auto"},{"id":"c","description":null,"usages":[{"label":"l","template":"t","description":null}],"trust_scope":"confirm-each"}]}',
    };
    expect(await getRoomAdapters('r')).toEqual([
      { id: 'echo', trust_scope: 'auto', usages: [] },
      {
        id: 'c',
        description: null,
        usages: [{ label: 'l', template: 't', description: null }],
        trust_scope: 'confirm-each',
      },
    ]);
    for (const r of [
      { status: 500, body: '{"adapters":[]}' },
      { status: 200, body: '' },
      { status: 200, body: 'x' },
      { status: 200, body: '{}' },
    ]) {
      srv.reply = r;
      expect(await getRoomAdapters('r')).toEqual([]);
    }
  });

  it('words the failure of a thing that is not an error', () => {
    expect(requestFailureText('boom')).toBe('未知错误');
    expect(requestFailureText(new Error('plain'))).toBe('plain');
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
