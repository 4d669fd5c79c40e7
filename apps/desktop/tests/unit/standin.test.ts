// The stand-in service is what the browser and end-to-end tests talk to; these tests hold it
// to the relay's and account server's contract with plain sockets and HTTP requests.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { WebSocket } from 'ws';
// @ts-expect-error plain JavaScript module without type declarations
import { startStandin } from '../../standin/server.mjs';
import { callJson } from './support/call-json';

interface Service {
  port: number;
  close(): Promise<void>;
}

let service: Service;
let base = '';

beforeAll(async () => {
  service = await startStandin({ port: 0, hosts: ['127.0.0.1'], distDir: null, agentTokens: ['agent-secret'] });
  base = `http://127.0.0.1:${service.port}`;
});

afterAll(async () => {
  await service.close();
});

const call = (method: string, path: string, body?: unknown, token?: string) =>
  callJson(base + path, method, body, token);

/** A socket whose text frames are collected; `next` waits for the first one that matches. */
function open(path: string, headers: Record<string, string> = {}) {
  const ws = new WebSocket(`ws://127.0.0.1:${service.port}${path}`, { headers });
  const frames: unknown[] = [];
  const waiters: { test: (f: any) => boolean; resolve: (f: any) => void }[] = [];
  ws.on('message', (data) => {
    const text = data.toString();
    let frame: unknown;
    try {
      frame = JSON.parse(text);
    } catch {
      frame = text;
    }
    frames.push(frame);
    for (const w of [...waiters]) {
      if (w.test(frame)) {
        waiters.splice(waiters.indexOf(w), 1);
        w.resolve(frame);
      }
    }
  });
  const opened = new Promise<void>((resolve, reject) => {
    ws.once('open', () => resolve());
    ws.once('unexpected-response', (_req, res) => reject(new Error(`status ${res.statusCode}`)));
    ws.once('error', reject);
  });
  const next = (test: (f: any) => boolean) =>
    new Promise<any>((resolve) => {
      const found = frames.find(test);
      if (found !== undefined) resolve(found);
      else waiters.push({ test, resolve });
    });
  return { ws, frames, opened, next, send: (f: unknown) => ws.send(typeof f === 'string' ? f : JSON.stringify(f)) };
}

async function signUp(email: string) {
  const r = await call('POST', '/auth/password/signup', { email, password: 'abcd1234' });
  expect(r.status).toBe(200);
  return r.body as { user: { id: string }; session: string };
}

describe('account server', () => {
  it('signs up, in and out, with refusals as {"error": text}', async () => {
    const { user, session } = await signUp('ann@example.com');
    expect(user.id).toMatch(/^usr_/);
    expect(
      (await call('POST', '/auth/password/signup', { email: 'ANN@example.com', password: 'abcd1234' })).status,
    ).toBe(409);
    expect(
      (await call('POST', '/auth/password/signup', { email: 'bob@example.com', password: 'abcdefgh' })).body.error,
    ).toMatch(/字母与数字/);
    const wrong = await call('POST', '/auth/password/login', { email: 'ann@example.com', password: 'abcd12345' });
    expect(wrong).toEqual({ status: 401, body: { error: '邮箱或密码错误' } });
    const login = await call('POST', '/auth/password/login', { email: 'ann@example.com', password: 'abcd1234' });
    expect(login.body.user.id).toBe(user.id);
    expect((await call('GET', '/auth/me', undefined, session)).body.user.email).toBe('ann@example.com');
    expect((await call('POST', '/auth/logout', undefined, session)).status).toBe(200);
    expect((await call('GET', '/auth/me', undefined, session)).status).toBe(401);
    expect((await call('GET', '/auth/me')).status).toBe(401);
    expect((await call('POST', '/auth/password/login', '[1]')).status).toBe(400);
  });

  it('mails sign-in and reset links to the outbox, each carrying a working session', async () => {
    await signUp('cat@example.com');
    await call('POST', '/auth/magic-link/request', { email: 'cat@example.com' });
    await call('POST', '/auth/password/forgot', { email: 'cat@example.com' });
    expect((await call('POST', '/auth/password/forgot', { email: 'nobody@example.com' })).body).toEqual({
      ok: true,
      expires_in: 600,
    });
    const { mails } = (await call('GET', '/__standin/outbox?to=cat@example.com')).body;
    expect(mails.map((m: { kind: string }) => m.kind)).toEqual(['magic-link', 'password-reset']);
    expect(mails[0].link).toBe(`${base}/#/auth-success?session=${encodeURIComponent(mails[0].token)}`);
    expect(mails[1].link).toContain('/#/reset-password?session=');
    expect((await call('GET', '/auth/me', undefined, mails[0].token)).body.user.email).toBe('cat@example.com');
    expect((await call('POST', '/auth/password/set', { password: 'newpass99' }, mails[1].token)).status).toBe(200);
    expect(
      (await call('POST', '/auth/password/login', { email: 'cat@example.com', password: 'newpass99' })).status,
    ).toBe(200);
    expect((await call('GET', '/__standin/outbox?to=nobody@example.com')).body.mails).toEqual([]);
  });

  it('keeps device keys exactly as uploaded and lists only valid ones for a user', async () => {
    const { user, session } = await signUp('dan@example.com');
    const odd = 'AAAA\nBBBB=';
    const first = await call('POST', '/auth/me/pubkey', { pubkey_b64: odd, device_label: 'Linux · ab12' }, session);
    const again = await call('POST', '/auth/me/pubkey', { pubkey_b64: odd }, session);
    expect(again.body.id).toBe(first.body.id);
    await call('POST', '/auth/me/pubkey', { pubkey_b64: 'second=' }, session);
    const path = `/auth/users/${encodeURIComponent(user.id)}/pubkeys`;
    expect((await call('GET', path)).body.pubkeys.map((k: { pubkey_b64: string }) => k.pubkey_b64)).toEqual([
      odd,
      'second=',
    ]);
    await call('POST', '/__standin/pubkeys/revoke', { user_id: user.id, pubkey_b64: odd });
    expect((await call('GET', path)).body.pubkeys.map((k: { pubkey_b64: string }) => k.pubkey_b64)).toEqual([
      'second=',
    ]);
    const mine = (await call('GET', '/auth/me/pubkeys', undefined, session)).body.pubkeys;
    expect(mine).toHaveLength(2);
    expect(mine[0].revoked_at).not.toBeNull();
    expect((await call('GET', '/auth/users/usr_missing/pubkeys')).status).toBe(404);
    expect((await call('POST', '/auth/me/pubkey', { pubkey_b64: 'x' })).status).toBe(401);
  });

  it('edits the profile and username with the same username rule as the page', async () => {
    const { user, session } = await signUp('eve@example.com');
    expect((await call('POST', '/auth/me/profile', { display_name: '伊芙' }, session)).body.user.display_name).toBe(
      '伊芙',
    );
    expect((await call('GET', '/auth/users/username-available/ab')).body).toEqual({
      available: false,
      reason: '用户名长度必须 6-20 字符',
    });
    expect((await call('POST', '/auth/me/username', { username: 'Evelyn_1' }, session)).body.user.username).toBe(
      'Evelyn_1',
    );
    expect((await call('GET', '/auth/users/username-available/evelyn_1')).body.available).toBe(false);
    expect((await call('GET', `/auth/users/${user.id}/profile`)).body).toEqual({
      id: user.id,
      username: 'Evelyn_1',
      display_name: '伊芙',
      avatar_url: null,
    });
    const png = 'data:image/png;base64,iVBORw0KGgo=';
    const withAvatar = (await call('POST', '/auth/me/avatar', { data_url: png }, session)).body.user;
    expect(withAvatar.avatar_url).toMatch(new RegExp(`^/avatars/${user.id}\\.png\\?v=1$`));
    const pic = await fetch(base + withAvatar.avatar_url);
    expect(pic.headers.get('content-type')).toBe('image/png');
    expect((await call('DELETE', '/auth/me/avatar', undefined, session)).body.user.avatar_url).toBeNull();
  });
});

describe('relay', () => {
  it('refuses a daemon without a valid bearer token', async () => {
    await expect(open('/agent/connect').opened).rejects.toThrow('status 401');
    await expect(open('/agent/connect', { Authorization: 'Bearer nope' }).opened).rejects.toThrow('status 401');
    await expect(open('/ws?room=r').opened).rejects.toThrow('status 400');
  });

  it('carries chat, summons, output, approvals and terminal traffic between pages and a daemon', async () => {
    const { user, session } = await signUp('fay@example.com');
    const daemon = open('/agent/connect', { Authorization: `Bearer ${session}` });
    await daemon.opened;
    daemon.send({
      op: 'register',
      device_id: 'dev-1',
      rooms: ['ai pair'],
      adapters: ['echo', 'claude'],
      adapters_meta: [
        { id: 'echo', trust_scope: 'auto' },
        {
          id: 'claude',
          description: 'Claude',
          usages: [{ label: 'l', template: 't', description: null }],
          trust_scope: 'confirm-each',
        },
      ],
    });
    expect((await daemon.next((f) => f.op === 'registered')).conn_id).toEqual(expect.any(Number));
    daemon.send({ op: 'ping' });
    await daemon.next((f) => f.op === 'pong');
    const listed = (await call('GET', `/api/rooms/${encodeURIComponent('ai pair')}/adapters`)).body.adapters;
    expect(listed.map((a: { id: string }) => a.id)).toEqual(['echo', 'claude']);
    expect(listed[1].trust_scope).toBe('confirm-each');

    const me = open(`/ws?room=ai+pair&device=${user.id}`);
    await me.opened;
    const other = open('/ws?room=ai+pair&device=usr_other');
    await other.opened;
    const elsewhere = open('/ws?room=another&device=usr_x');
    await elsewhere.opened;
    await me.next((f) => f.kind === 'presence' && f.event === 'joined' && f.device_id === 'usr_other');
    await other.next((f) => f.kind === 'presence' && f.device_id === user.id);

    me.send('hello room');
    expect(await other.next((f) => f === 'hello room')).toBe('hello room');

    me.send('@claude fix the build');
    const invoke = await daemon.next((f) => f.op === 'invoke');
    expect(invoke).toEqual({
      op: 'invoke',
      invocation_id: expect.stringMatching(/^inv_/),
      caller_device: user.id,
      room_id: 'ai pair',
      adapter_id: 'claude',
      prompt: 'fix the build',
    });
    const id = invoke.invocation_id;

    daemon.send({
      op: 'approval_request',
      invocation_id: id,
      caller_user_id: user.id,
      room_id: 'ai pair',
      adapter_id: 'claude',
      prompt: 'fix the build',
      prompt_sha256: 'ab'.repeat(32),
      expires_at: 123,
    });
    const request = await me.next((f) => f.kind === 'approval-request');
    expect(request).toEqual({
      kind: 'approval-request',
      invocation_id: id,
      caller_user_id: user.id,
      room_id: 'ai pair',
      adapter_id: 'claude',
      prompt: 'fix the build',
      prompt_sha256: 'ab'.repeat(32),
      expires_at: 123,
    });
    me.send({
      kind: 'approval-response',
      invocation_id: id,
      decision: 'approve',
      payload_b64: 'cA==',
      signature_b64: 'cw==',
      pubkey_b64: 'aw==',
    });
    expect(await daemon.next((f) => f.op === 'approval_response')).toEqual({
      op: 'approval_response',
      invocation_id: id,
      decision: 'approve',
      payload_b64: 'cA==',
      signature_b64: 'cw==',
      pubkey_b64: 'aw==',
      caller_device: user.id,
    });

    daemon.send({ op: 'output', invocation_id: id, adapter_id: 'claude', stream: 'stdout', data: 'aGk=' });
    expect(await other.next((f) => f.kind === 'agent-output')).toEqual({
      kind: 'agent-output',
      adapter_id: 'claude',
      invocation_id: id,
      data_b64: 'aGk=',
    });

    me.send({ kind: 'terminal-input', invocation_id: id, data: 'y\r' });
    expect(await daemon.next((f) => f.op === 'terminal_input')).toEqual({
      op: 'terminal_input',
      invocation_id: id,
      data: 'y\r',
    });
    me.send({ kind: 'terminal-resize', invocation_id: id, cols: 300, rows: 5 });
    expect(await daemon.next((f) => f.op === 'terminal_resize')).toEqual({
      op: 'terminal_resize',
      invocation_id: id,
      cols: 300,
      rows: 5,
    });
    const ack = {
      applied_at_ms: 1,
      cols: 240,
      invocation_id: id,
      kind: 'terminal-resize-ack',
      op: 'terminal_resize_ack',
      rows: 8,
    };
    daemon.send(ack);
    expect(await me.next((f) => f.kind === 'terminal-resize-ack')).toEqual(ack);

    me.send({ kind: 'invocation-list-query' });
    await daemon.next((f) => f.op === 'invocation_list_query');
    daemon.send({ active: [id], kind: 'invocation-list', op: 'invocation_list' });
    expect((await me.next((f) => f.kind === 'invocation-list')).active).toEqual([id]);

    me.send({ kind: 'cancel-invocation', invocation_id: id });
    await daemon.next((f) => f.op === 'cancel_invocation' && f.invocation_id === id);
    daemon.send({ adapter_id: 'claude', invocation_id: id, op: 'output_eof', reason: 'cancelled' });
    expect(await other.next((f) => f.kind === 'agent-output-eof')).toEqual({
      kind: 'agent-output-eof',
      adapter_id: 'claude',
      invocation_id: id,
      reason: 'cancelled',
    });

    me.send('@nobody here?');
    expect((await me.next((f) => f.kind === 'system')).text).toContain('@nobody');

    // A summons whose daemon goes away ends for the room as a lost agent.
    me.send('@echo hi');
    const second = await daemon.next((f) => f.op === 'invoke' && f.adapter_id === 'echo');
    daemon.ws.terminate();
    expect(
      await me.next((f) => f.kind === 'agent-output-eof' && f.invocation_id === second.invocation_id),
    ).toMatchObject({ reason: 'agent-disconnect' });

    // Nothing of this room reached the other room, and no page got its own chat back.
    expect(elsewhere.frames).toEqual([]);
    expect(me.frames).not.toContain('hello room');

    other.ws.close();
    await me.next((f) => f.kind === 'presence' && f.event === 'left' && f.device_id === 'usr_other');
    for (const s of [me, elsewhere]) s.ws.close();
  });

  it('accepts a configured agent token and replays room history after since', async () => {
    const daemon = open('/agent/connect', { Authorization: 'Bearer agent-secret' });
    await daemon.opened;
    daemon.send({ op: 'register', device_id: 'dev-2', rooms: [], adapters: [] });
    await daemon.next((f) => f.op === 'registered');
    daemon.ws.close();

    const writer = open('/ws?room=hist&device=usr_w');
    await writer.opened;
    writer.send('one');
    writer.send('two');
    const reader = open('/ws?room=hist&device=usr_r&since=0');
    await reader.opened;
    await reader.next((f) => f.kind === 'presence');
    const late = open('/ws?room=hist&device=usr_l&since=1');
    await late.opened;
    await late.next((f) => f === 'two');
    expect(late.frames.filter((f) => typeof f === 'string')).toEqual(['two']);
    for (const s of [writer, reader, late]) s.ws.close();
  });
});
