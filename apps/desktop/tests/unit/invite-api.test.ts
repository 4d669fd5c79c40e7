import { describe, expect, it } from 'vitest';
import {
  afterRedeemPath,
  createPayload,
  expiryText,
  inviteFailureText,
  inviteMetaLine,
  inviteReasonText,
  InviteApiError,
  listInvites,
  previewInvite,
  redeemInvite,
  remainingText,
  roomInvites,
  type InviteSummary,
} from '../../src/features/invitations/invite-api';
import { deadOrigin, failureOf, scriptedAccountServer } from './support/scripted-server';

const srv = scriptedAccountServer();

describe('invitation request function', () => {
  it.each([
    [404, '{"error":"not_found"}', 'not_found'],
    [400, '{"error":5}', '5'],
    [500, 'oops', 'oops'],
    [502, '', 'Bad Gateway'],
    [409, '{"message":"x"}', '{"message":"x"}'],
  ])('status %i with body %j gives serverMessage %j', async (status, body, message) => {
    srv.reply = { status, body };
    const err = await failureOf(previewInvite('t'));
    expect(err).toBeInstanceOf(InviteApiError);
    expect((err as InviteApiError).serverMessage).toBe(message);
    expect((err as Error).message).toBe(`invite api ${status}: ${message}`);
    expect(inviteFailureText(err)).toBe(message);
  });

  it('reads a 2xx body that is not JSON, or empty, as no value', async () => {
    srv.reply = { status: 200, body: 'not json' };
    expect(await listInvites('s')).toBeUndefined();
    srv.reply = { status: 204, body: '' };
    expect(await listInvites('s')).toBeUndefined();
  });

  it('percent-encodes the token and sends the session as bearer', async () => {
    srv.reply = { status: 200, body: '{"kind":"room","room_id":"a b","joined":true}' };
    srv.seen.length = 0;
    expect(await redeemInvite('x/y?z', 'ses_1')).toEqual({ kind: 'room', room_id: 'a b', joined: true });
    expect(srv.seen[0]).toMatchObject({ method: 'POST', url: '/api/i/x%2Fy%3Fz/redeem' });
    expect(srv.seen[0].headers.authorization).toBe('Bearer ses_1');
    expect(srv.seen[0].headers['content-type']).toBe('application/json');
  });

  it('lets a lost connection surface as the platform error, unwrapped', async () => {
    srv.pointAt(await deadOrigin());
    try {
      const err = await failureOf(previewInvite('t'));
      expect(err).toBeInstanceOf(TypeError);
      expect(inviteFailureText(err)).toMatch(/^TypeError: /);
    } finally {
      srv.pointAt(srv.base);
    }
  });
});

describe('invitation wording', () => {
  const HOUR = 3_600_000;
  const now = 1_700_000_000_000;

  it.each([
    [36 * HOUR, '2 天后过期'],
    [12 * HOUR, '1 天后过期'],
    [11 * HOUR, '11 小时后过期'],
    [-5 * HOUR, '0 小时后过期'],
  ])('expiry in %d ms reads %j', (delta, text) => {
    expect(expiryText(now + delta, now)).toBe(text);
  });

  it('words reasons, remaining places and list entries', () => {
    expect(inviteReasonText('expired')).toBe('邀请已过期。');
    expect(inviteReasonText('not_found')).toBe('邀请链接不存在或已被删除。');
    expect(inviteReasonText('TypeError: Failed to fetch')).toBe('TypeError: Failed to fetch');
    expect(inviteReasonText('toString')).toBe('toString');
    expect(remainingText(-1)).toBe('无限名额');
    expect(remainingText(3)).toBe('剩余 3 个名额');
    const entry: InviteSummary = {
      token: 't',
      url: 'u',
      kind: 'room',
      room_id: 'r',
      created_at: now,
      expires_at: now + 7 * 24 * HOUR,
      max_uses: -1,
      used_count: 2,
      revoked: true,
      note: 'team',
    };
    expect(inviteMetaLine(entry, now)).toBe('2/∞ 已用 · 7 天剩余 · 已撤销 · team');
    expect(inviteMetaLine({ ...entry, max_uses: 5, revoked: false, note: null }, now)).toBe('2/5 已用 · 7 天剩余');
  });

  it('keeps only room invitations of the dialog room, and sends a note only when it has text', () => {
    const base = { url: '', created_at: 0, expires_at: 0, max_uses: 1, used_count: 0, revoked: false, note: null };
    const all: InviteSummary[] = [
      { ...base, token: 'a', kind: 'room', room_id: 'lab' },
      { ...base, token: 'b', kind: 'use', room_id: 'lab' },
      { ...base, token: 'c', kind: 'room', room_id: 'other' },
      { ...base, token: 'd', kind: 'room', room_id: 'lab' },
    ];
    expect(roomInvites(all, 'lab').map((i) => i.token)).toEqual(['a', 'd']);
    expect(createPayload('lab', { maxUses: -1, days: 30, note: '   ' })).toEqual({
      kind: 'room',
      room_id: 'lab',
      ttl_seconds: 2_592_000,
      max_uses: -1,
    });
    expect(createPayload('lab', { maxUses: 1, days: 1, note: ' hi ' })).toEqual({
      kind: 'room',
      room_id: 'lab',
      ttl_seconds: 86_400,
      max_uses: 1,
      note: 'hi',
    });
  });

  it.each([
    [{ kind: 'room', room_id: 'a/b', joined: true }, '/rooms/a%2Fb'],
    [{ kind: 'room', room_id: null, joined: false }, '/rooms'],
    [{ kind: 'use', room_id: null, joined: true }, '/rooms'],
  ] as const)('an acceptance answered %j leads to %s', (answer, path) => {
    expect(afterRedeemPath(answer)).toBe(path);
  });
});
