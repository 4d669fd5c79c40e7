// The invitation client. Its request function differs from the account client's on purpose:
// a lost connection surfaces as the platform's own error, and a body that is not JSON is no value.
import { seg } from '../account';
import { textOf } from '../../lib/checks';
import { inferAuthBase } from '../../lib/endpoints';
import {
  readCreatedInvite,
  readInviteList,
  readInvitePreview,
  readRedeemResult,
  readRedemptions,
  type CreatedInvite,
  type InviteKind,
  type InviteSummary,
  type RedeemResult,
  type RedemptionRow,
} from './invite-records';
import { errorText } from '../../lib/error-text';

export type {
  CreatedInvite,
  InviteKind,
  InvitePreview,
  InvitePreviewInvalid,
  InvitePreviewValid,
  InviteSummary,
  RedeemResult,
  RedemptionRow,
} from './invite-records';

export interface CreateInvitePayload {
  kind: InviteKind;
  room_id?: string;
  ttl_seconds?: number;
  max_uses?: number;
  note?: string;
}

export class InviteApiError extends Error {
  readonly status: number;
  readonly serverMessage: string;
  constructor(status: number, serverMessage: string) {
    super(`invite api ${status}: ${serverMessage}`);
    this.name = 'InviteApiError';
    this.status = status;
    this.serverMessage = serverMessage;
  }
}

interface RequestOptions {
  method?: 'GET' | 'POST' | 'DELETE';
  session?: string;
  body?: unknown;
}

function parseOrNothing(text: string): unknown {
  if (text === '') return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

export async function inviteRequest<T>(path: string, opts: RequestOptions = {}): Promise<T> {
  const headers: Record<string, string> = { 'Content-Type': 'application/json' };
  if (opts.session !== undefined) headers.Authorization = `Bearer ${opts.session}`;
  const res = await fetch(inferAuthBase() + path, {
    method: opts.method ?? 'GET',
    headers,
    body: opts.body === undefined ? undefined : JSON.stringify(opts.body),
  });
  const text = await res.text();
  const parsed = parseOrNothing(text);
  if (res.status < 200 || res.status > 299) {
    let message = text !== '' ? text : res.statusText;
    if (parsed && typeof parsed === 'object' && !Array.isArray(parsed) && 'error' in parsed) {
      message = textOf((parsed as { error: unknown }).error);
    }
    throw new InviteApiError(res.status, message);
  }
  return parsed as T;
}

/** The invitation behind a token; null when the answer cannot be read as one. */
export const previewInvite = async (token: string) =>
  readInvitePreview(await inviteRequest<unknown>(`/api/i/${seg(token)}/preview`));

/** The acceptance; undefined when the answer cannot be read (the caller then goes to the room list). */
export const redeemInvite = async (token: string, session: string) =>
  readRedeemResult(await inviteRequest<unknown>(`/api/i/${seg(token)}/redeem`, { method: 'POST', session }));

export async function createInvite(payload: CreateInvitePayload, session: string): Promise<CreatedInvite> {
  const invite = readCreatedInvite(
    await inviteRequest<unknown>('/auth/invites', { method: 'POST', session, body: payload }),
  );
  if (!invite) throw new Error('invite api answered without an invitation');
  return invite;
}

export const listInvites = async (session: string) =>
  readInviteList(await inviteRequest<unknown>('/auth/invites', { session }));

export const revokeInvite = (token: string, session: string) =>
  inviteRequest<{ ok: boolean; token: string }>(`/auth/invites/${seg(token)}`, { method: 'DELETE', session });

export const listRedemptions = async (token: string, session: string) =>
  readRedemptions(await inviteRequest<unknown>(`/auth/invites/${seg(token)}/redemptions`, { session }));

/** The text a screen shows for a failed invitation call. */
export function inviteFailureText(err: unknown): string {
  return err instanceof InviteApiError ? err.serverMessage : errorText(err, { named: true });
}

const REASON_TEXT: Record<string, string> = {
  not_found: '邀请链接不存在或已被删除。',
  expired: '邀请已过期。',
  revoked: '邀请人已撤回此链接。',
  exhausted: '邀请已用完名额。',
  issuer_gone: '邀请人账号已不存在。',
};

export function inviteReasonText(reason: string): string {
  return Object.hasOwn(REASON_TEXT, reason) ? REASON_TEXT[reason] : reason;
}

const DAY_MS = 86_400_000;
const HOUR_MS = 3_600_000;

/** Whole days left, halves rounded up, never below 0. */
export function daysLeft(expiresAt: number, now: number): number {
  return Math.max(0, Math.round((expiresAt - now) / DAY_MS));
}

/** The landing screen's expiry wording: days, or hours on the last day. */
export function expiryText(expiresAt: number, now: number): string {
  const d = daysLeft(expiresAt, now);
  if (d > 0) return `${d} 天后过期`;
  return `${Math.max(0, Math.round((expiresAt - now) / HOUR_MS))} 小时后过期`;
}

export function remainingText(remainingUses: number): string {
  return remainingUses === -1 ? '无限名额' : `剩余 ${remainingUses} 个名额`;
}

/** The invitations of one room, in the server's order. */
export function roomInvites(all: InviteSummary[], roomId: string): InviteSummary[] {
  return all.filter((i) => i.kind === 'room' && i.room_id === roomId);
}

/** The summary line of one entry of the dialog's list. */
export function inviteMetaLine(i: InviteSummary, now: number): string {
  let line = `${i.used_count}/${i.max_uses === -1 ? '∞' : i.max_uses} 已用 · ${daysLeft(i.expires_at, now)} 天剩余`;
  if (i.revoked) line += ' · 已撤销';
  if (i.note) line += ' · ' + i.note;
  return line;
}

export function redeemerName(r: RedemptionRow): string {
  return r.redeemed_display_name || r.redeemed_email || r.redeemed_by_user;
}

export interface InviteChoices {
  maxUses: 1 | 5 | -1;
  days: 1 | 7 | 30;
  note: string;
}

export function createPayload(roomId: string, c: InviteChoices): CreateInvitePayload {
  const note = c.note.trim();
  return {
    kind: 'room',
    room_id: roomId,
    ttl_seconds: c.days * 86_400,
    max_uses: c.maxUses,
    ...(note ? { note } : {}),
  };
}

/** Where a successful acceptance leads. */
export function afterRedeemPath(r: RedeemResult | undefined): string {
  return r && r.kind === 'room' && r.room_id ? '/rooms/' + encodeURIComponent(r.room_id) : '/rooms';
}
