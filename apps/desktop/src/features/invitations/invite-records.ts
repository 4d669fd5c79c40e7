// The invitation answers of the account server as the page takes them, checked field by field:
// a record without what the screens read is unreadable (a list skips it, a single answer counts
// as none), and a nullable text of another type reads as null.
import {
  isBoolean,
  isNumber,
  isRecord,
  isText,
  nullableText,
  readEach,
  recordPassing,
  type FieldTests,
} from '../../lib/checks';
export type InviteKind = 'use' | 'room';

export interface CreatedInvite {
  token: string;
  url: string;
  kind: string;
  room_id: string | null;
  expires_at: number;
  max_uses: number;
  note: string | null;
}

export interface InviteSummary {
  token: string;
  url: string;
  kind: string;
  room_id: string | null;
  created_at: number;
  expires_at: number;
  max_uses: number;
  used_count: number;
  revoked: boolean;
  note: string | null;
}

export interface InvitePreviewValid {
  valid: true;
  kind: InviteKind;
  room_id: string | null;
  room_name: string | null;
  issuer_name: string | null;
  expires_at: number;
  remaining_uses: number;
}

export interface InvitePreviewInvalid {
  valid: false;
  reason: string;
}

export type InvitePreview = InvitePreviewValid | InvitePreviewInvalid;

export interface RedeemResult {
  kind: InviteKind;
  room_id: string | null;
  joined: boolean;
}

export interface RedemptionRow {
  redeemed_by_user: string;
  redeemed_email: string | null;
  redeemed_display_name: string | null;
  redeemed_at: number;
  ip_hash: string | null;
}

const SOURCE = 'invites';
const isInviteKind = (v: unknown): v is InviteKind => v === 'use' || v === 'room';

const passing = (value: unknown, tests: FieldTests, what: string | null = null) =>
  recordPassing(SOURCE, what, value, tests);

export function readInvitePreview(value: unknown): InvitePreview | null {
  if (isRecord(value) && value.valid === false) {
    const v = passing(value, { reason: isText }, 'invitation preview');
    return v && { valid: false, reason: v.reason as string };
  }
  const v = passing(
    value,
    { valid: (x) => x === true, kind: isInviteKind, expires_at: isNumber, remaining_uses: isNumber },
    'invitation preview',
  );
  if (!v) return null;
  return {
    valid: true,
    kind: v.kind as InviteKind,
    room_id: nullableText(SOURCE, 'invitation preview', v, 'room_id'),
    room_name: nullableText(SOURCE, 'invitation preview', v, 'room_name'),
    issuer_name: nullableText(SOURCE, 'invitation preview', v, 'issuer_name'),
    expires_at: v.expires_at as number,
    remaining_uses: v.remaining_uses as number,
  };
}

export function readCreatedInvite(value: unknown): CreatedInvite | null {
  const tests = { token: isText, url: isText, kind: isText, expires_at: isNumber, max_uses: isNumber };
  const v = passing(value, tests, 'created invitation');
  if (!v) return null;
  return {
    token: v.token as string,
    url: v.url as string,
    kind: v.kind as string,
    room_id: nullableText(SOURCE, 'created invitation', v, 'room_id'),
    expires_at: v.expires_at as number,
    max_uses: v.max_uses as number,
    note: nullableText(SOURCE, 'created invitation', v, 'note'),
  };
}

const SUMMARY_FIELDS: FieldTests = {
  token: isText,
  url: isText,
  kind: isText,
  created_at: isNumber,
  expires_at: isNumber,
  max_uses: isNumber,
  used_count: isNumber,
  revoked: isBoolean,
};

function readInviteSummary(value: unknown): InviteSummary | null {
  const v = passing(value, SUMMARY_FIELDS);
  if (!v) return null;
  return {
    token: v.token as string,
    url: v.url as string,
    kind: v.kind as string,
    room_id: nullableText(SOURCE, 'invitation', v, 'room_id'),
    created_at: v.created_at as number,
    expires_at: v.expires_at as number,
    max_uses: v.max_uses as number,
    used_count: v.used_count as number,
    revoked: v.revoked as boolean,
    note: nullableText(SOURCE, 'invitation', v, 'note'),
  };
}

/** undefined for an answer without a value, as the request function gives it. */
export function readInviteList(answer: unknown): { invites: InviteSummary[] } | undefined {
  if (answer === undefined) return undefined;
  const list = isRecord(answer) && Array.isArray(answer.invites) ? answer.invites : [];
  return { invites: readEach(SOURCE, 'invitations', list, readInviteSummary) };
}

function readRedemptionRow(value: unknown): RedemptionRow | null {
  const v = passing(value, { redeemed_by_user: isText, redeemed_at: isNumber });
  if (!v) return null;
  return {
    redeemed_by_user: v.redeemed_by_user as string,
    redeemed_email: nullableText(SOURCE, 'redemption', v, 'redeemed_email'),
    redeemed_display_name: nullableText(SOURCE, 'redemption', v, 'redeemed_display_name'),
    redeemed_at: v.redeemed_at as number,
    ip_hash: nullableText(SOURCE, 'redemption', v, 'ip_hash'),
  };
}

export function readRedemptions(answer: unknown): { redemptions: RedemptionRow[] } | undefined {
  if (answer === undefined) return undefined;
  const list = isRecord(answer) && Array.isArray(answer.redemptions) ? answer.redemptions : [];
  return { redemptions: readEach(SOURCE, 'redemptions', list, readRedemptionRow) };
}

export function readRedeemResult(value: unknown): RedeemResult | undefined {
  const v = passing(value, { kind: isInviteKind, joined: isBoolean }, 'redemption answer');
  if (!v) return undefined;
  return {
    kind: v.kind as InviteKind,
    room_id: nullableText(SOURCE, 'redemption answer', v, 'room_id'),
    joined: v.joined as boolean,
  };
}
