// The invitation answers as the page takes them: every field a screen reads has its type.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  readCreatedInvite,
  readInviteList,
  readInvitePreview,
  readRedeemResult,
  readRedemptions,
} from '../../src/features/invitations/invite-records';

let warn: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => warn.mockRestore());

const preview = {
  valid: true,
  kind: 'room',
  room_id: 'r',
  room_name: 'R',
  issuer_name: 'Ann',
  expires_at: 5,
  remaining_uses: 2,
};

describe('invitation answers', () => {
  it.each<[string, unknown, unknown]>([
    ['a valid preview', preview, preview],
    [
      'nullable texts of another type',
      { ...preview, room_name: { a: 1 }, issuer_name: 3 },
      { ...preview, room_name: null, issuer_name: null },
    ],
    ['an unknown kind', { ...preview, kind: 'vip' }, null],
    ['a text expiry', { ...preview, expires_at: 'soon' }, null],
    ['a refusal', { valid: false, reason: 'expired' }, { valid: false, reason: 'expired' }],
    ['a refusal whose reason cannot be printed', { valid: false, reason: { toString: 1 } }, null],
    ['valid given as text', { ...preview, valid: 'true' }, null],
    ['no record', [preview], null],
  ])('preview: %s', (_name, answer, want) => {
    expect(readInvitePreview(answer)).toEqual(want);
  });

  it('lists readable invitations and redemptions, and keeps "no value" as no value', () => {
    const inv = {
      token: 't',
      url: 'u',
      kind: 'room',
      room_id: 'r',
      created_at: 1,
      expires_at: 2,
      max_uses: 5,
      used_count: 1,
      revoked: false,
      note: null,
    };
    expect(
      readInviteList({ invites: [inv, { ...inv, used_count: '1' }, { ...inv, token: 't2', note: { a: 1 } }] }),
    ).toEqual({ invites: [inv, { ...inv, token: 't2' }] });
    expect(readInviteList({ invites: 'x' })).toEqual({ invites: [] });
    expect(readInviteList(undefined)).toBeUndefined();
    const row = {
      redeemed_by_user: 'usr_b',
      redeemed_email: null,
      redeemed_display_name: 'B',
      redeemed_at: 3,
      ip_hash: null,
    };
    expect(readRedemptions({ redemptions: [row, { ...row, redeemed_at: null }, { ...row, ip_hash: 5 }] })).toEqual({
      redemptions: [row, row],
    });
  });

  it('refuses a created invitation or acceptance without the fields its screen reads', () => {
    const made = { token: 't', url: 'u', kind: 'room', room_id: 'r', expires_at: 2, max_uses: 5, note: null };
    expect(readCreatedInvite(made)).toEqual(made);
    expect(readCreatedInvite({ ...made, url: { href: 'u' } })).toBeNull();
    expect(readRedeemResult({ kind: 'room', room_id: 'a b', joined: true })).toEqual({
      kind: 'room',
      room_id: 'a b',
      joined: true,
    });
    expect(readRedeemResult({ kind: 'room', room_id: { a: 1 }, joined: true })).toEqual({
      kind: 'room',
      room_id: null,
      joined: true,
    });
    expect(readRedeemResult({ kind: 'room', joined: 'yes' })).toBeUndefined();
  });
});
