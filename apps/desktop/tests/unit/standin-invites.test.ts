// The stand-in's invitations and profile edits, held to what the page relies on: only the issuer
// sees, counts and revokes an invitation; redeeming admits to that one room; a user edits only
// their own profile.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
// @ts-expect-error plain JavaScript module without type declarations
import { startStandin } from '../../standin/server.mjs';
import { callJson } from './support/call-json';

interface Service {
  port: number;
  invites: { now: () => number };
  close(): Promise<void>;
}

let service: Service;
let base = '';

beforeAll(async () => {
  service = await startStandin({ port: 0, hosts: ['127.0.0.1'], distDir: null });
  base = `http://127.0.0.1:${service.port}`;
});

afterAll(async () => {
  await service.close();
});

// Links are made for the page that asked, named by its Origin header.
const call = (method: string, path: string, body?: unknown, token?: string) =>
  callJson(base + path, method, body, token, { Origin: 'http://page.test' });

let n = 0;
async function person(name?: string) {
  const r = await call('POST', '/auth/password/signup', {
    email: `p${++n}-${process.pid}@example.com`,
    password: 'abcd1234',
  });
  expect(r.status).toBe(200);
  if (name) await call('POST', '/auth/me/profile', { display_name: name }, r.body.session);
  return r.body as { user: { id: string; email: string }; session: string };
}

const roomInvite = (room: string, extra: Record<string, unknown> = {}) => ({
  kind: 'room',
  room_id: room,
  ttl_seconds: 86_400,
  max_uses: 5,
  ...extra,
});

describe('stand-in invitations', () => {
  it('creates a room link that previews, redeems into that room only, and counts who joined', async () => {
    const ann = await person('安');
    const bob = await person('Bob');
    const made = await call('POST', '/auth/invites', roomInvite('lab', { max_uses: 2, note: 'for bob' }), ann.session);
    expect(made.status).toBe(200);
    expect(made.body).toMatchObject({ kind: 'room', room_id: 'lab', max_uses: 2, note: 'for bob' });
    expect(made.body.url).toBe(`http://page.test/#/invite/${encodeURIComponent(made.body.token)}`);
    const token = encodeURIComponent(made.body.token);

    expect((await call('GET', `/api/i/${token}/preview`)).body).toMatchObject({
      valid: true,
      kind: 'room',
      room_id: 'lab',
      room_name: null,
      issuer_name: '安',
      remaining_uses: 2,
    });
    expect((await call('POST', `/api/i/${token}/redeem`)).status).toBe(401);
    expect((await call('POST', `/api/i/${token}/redeem`, undefined, bob.session)).body).toEqual({
      kind: 'room',
      room_id: 'lab',
      joined: true,
    });
    // Opening the link again takes no second place.
    expect((await call('POST', `/api/i/${token}/redeem`, undefined, bob.session)).body.joined).toBe(false);
    expect((await call('GET', `/api/i/${token}/preview`)).body.remaining_uses).toBe(1);

    const state = (await call('GET', '/__standin/state')).body;
    expect(state.room_members).toMatchObject({ lab: [bob.user.id] });
    expect(
      Object.entries(state.room_members)
        .filter(([, ids]) => (ids as string[]).includes(bob.user.id))
        .map(([room]) => room),
    ).toEqual(['lab']);

    const rows = (await call('GET', `/auth/invites/${token}/redemptions`, undefined, ann.session)).body.redemptions;
    expect(rows).toHaveLength(1);
    expect(rows[0]).toMatchObject({
      redeemed_by_user: bob.user.id,
      redeemed_email: bob.user.email,
      redeemed_display_name: 'Bob',
    });
    expect(rows[0].ip_hash).toMatch(/^[0-9a-f]{64}$/);
    const [listed] = (await call('GET', '/auth/invites', undefined, ann.session)).body.invites;
    expect(listed).toMatchObject({ token: made.body.token, used_count: 1, revoked: false });
  });

  it('keeps each invitation to its issuer: others neither list, count nor revoke it', async () => {
    const ann = await person();
    const eve = await person();
    const made = await call('POST', '/auth/invites', roomInvite('private'), ann.session);
    const token = encodeURIComponent(made.body.token);
    expect((await call('GET', '/auth/invites', undefined, eve.session)).body.invites).toEqual([]);
    expect((await call('GET', `/auth/invites/${token}/redemptions`, undefined, eve.session)).status).toBe(404);
    expect((await call('DELETE', `/auth/invites/${token}`, undefined, eve.session)).status).toBe(404);
    expect((await call('GET', `/api/i/${token}/preview`)).body.valid).toBe(true);
    for (const [method, path] of [
      ['GET', '/auth/invites'],
      ['POST', '/auth/invites'],
      ['DELETE', `/auth/invites/${token}`],
    ]) {
      expect((await call(method, path, method === 'POST' ? roomInvite('x') : undefined)).status).toBe(401);
    }
    expect((await call('DELETE', `/auth/invites/${token}`, undefined, ann.session)).body).toEqual({
      ok: true,
      token: made.body.token,
    });
    expect((await call('GET', `/api/i/${token}/preview`)).body).toEqual({ valid: false, reason: 'revoked' });
    expect(await call('POST', `/api/i/${token}/redeem`, undefined, eve.session)).toEqual({
      status: 410,
      body: { error: 'revoked' },
    });
  });

  it('gives the reasons an invitation cannot be used', async () => {
    const ann = await person();
    const bob = await person();
    const carl = await person();
    const once = (await call('POST', '/auth/invites', roomInvite('r1', { max_uses: 1 }), ann.session)).body.token;
    await call('POST', `/api/i/${once}/redeem`, undefined, bob.session);
    expect((await call('GET', `/api/i/${once}/preview`)).body).toEqual({ valid: false, reason: 'exhausted' });
    expect((await call('POST', `/api/i/${once}/redeem`, undefined, carl.session)).body).toEqual({ error: 'exhausted' });

    const unlimited = (await call('POST', '/auth/invites', roomInvite('r2', { max_uses: -1 }), ann.session)).body.token;
    expect((await call('GET', `/api/i/${unlimited}/preview`)).body.remaining_uses).toBe(-1);
    const realNow = service.invites.now;
    service.invites.now = () => Date.now() + 2 * 86_400_000;
    try {
      expect((await call('GET', `/api/i/${unlimited}/preview`)).body).toEqual({ valid: false, reason: 'expired' });
    } finally {
      service.invites.now = realNow;
    }
    expect((await call('GET', '/api/i/inv_nope/preview')).body).toEqual({ valid: false, reason: 'not_found' });
    expect(await call('POST', '/api/i/inv_nope/redeem', undefined, bob.session)).toEqual({
      status: 404,
      body: { error: 'not_found' },
    });
  });

  it.each([
    [{ kind: 'team' }],
    [{ kind: 'room' }],
    [{ kind: 'room', room_id: '  ' }],
    [roomInvite('r', { max_uses: 0 })],
    [roomInvite('r', { max_uses: 2.5 })],
    [roomInvite('r', { ttl_seconds: -1 })],
    [roomInvite('r', { note: 'x'.repeat(65) })],
  ])('refuses the invitation request %j', async (payload) => {
    const ann = await person();
    expect((await call('POST', '/auth/invites', payload, ann.session)).status).toBe(400);
  });

  it('lets a user change only their own profile and password', async () => {
    const ann = await person('Ann');
    const bob = await person('Bob');
    expect((await call('POST', '/auth/me/profile', { display_name: 'Mallory' })).status).toBe(401);
    expect(
      (await call('POST', '/auth/me/profile', { display_name: 'Ann 2' }, ann.session)).body.user.display_name,
    ).toBe('Ann 2');
    expect((await call('GET', `/auth/users/${bob.user.id}/profile`)).body.display_name).toBe('Bob');
    expect(
      (await call('POST', '/auth/me/profile', { display_name: '   ' }, ann.session)).body.user.display_name,
    ).toBeNull();
    expect((await call('POST', '/auth/password/set', { password: 'zz999999' })).status).toBe(401);
    expect((await call('POST', '/auth/password/set', { password: 'short1' }, ann.session)).status).toBe(400);
    expect((await call('POST', '/auth/password/set', { password: 'zz999999' }, ann.session)).status).toBe(200);
    expect((await call('POST', '/auth/password/login', { email: ann.user.email, password: 'zz999999' })).status).toBe(
      200,
    );
    expect((await call('POST', '/auth/password/login', { email: bob.user.email, password: 'abcd1234' })).status).toBe(
      200,
    );
    expect((await call('DELETE', '/auth/me/avatar')).status).toBe(401);
  });
});
