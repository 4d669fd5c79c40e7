// The account server's records as the page takes them. The server is not ours: each answer is
// checked field by field before any screen sees it. A record without its identifying fields is
// unreadable (a list skips it, a single answer counts as none); a nullable or optional field
// of another type reads as null or absent.
import {
  isBoolean,
  isNumber,
  isNumberOrNull,
  isRecord,
  isText,
  isTextOrNull,
  nullableText,
  optionalField,
  readEach,
  type JsonObject,
} from '../../lib/checks';

export interface AuthUser {
  id: string;
  email: string;
  display_name: string | null;
  username: string | null;
  avatar_url: string | null;
}

export interface PublicProfile {
  id: string;
  username: string | null;
  display_name: string | null;
  avatar_url: string | null;
}

export interface MyPubkey {
  id: number;
  pubkey_b64: string;
  device_label: string | null;
  created_at: number;
  revoked_at: number | null;
}

export interface UsageOption {
  label: string;
  template: string;
  description?: string | null;
}

export interface RoomAdapter {
  id: string;
  description?: string | null;
  usages: UsageOption[];
  trust_scope: string;
}

export interface UsernameAvail {
  available: boolean;
  reason?: string;
}

const SOURCE = 'account';

export function readAuthUser(value: unknown): AuthUser | null {
  if (!isRecord(value) || !isText(value.id) || !isText(value.email)) return null;
  return {
    id: value.id,
    email: value.email,
    display_name: nullableText(SOURCE, 'user', value, 'display_name'),
    username: nullableText(SOURCE, 'user', value, 'username'),
    avatar_url: nullableText(SOURCE, 'user', value, 'avatar_url'),
  };
}

export function readPublicProfile(value: unknown): PublicProfile | null {
  if (!isRecord(value) || !isText(value.id)) return null;
  return {
    id: value.id,
    username: nullableText(SOURCE, 'profile', value, 'username'),
    display_name: nullableText(SOURCE, 'profile', value, 'display_name'),
    avatar_url: nullableText(SOURCE, 'profile', value, 'avatar_url'),
  };
}

/** description may be text, null or absent, and keeps which of them it was. */
function withDescription<T extends object>(
  what: string,
  record: JsonObject,
  out: T,
): T & { description?: string | null } {
  const description = optionalField(SOURCE, what, record, 'description', isTextOrNull);
  return description === undefined ? out : { ...out, description };
}

function readUsageOption(value: unknown): UsageOption | null {
  if (!isRecord(value) || !isText(value.label) || !isText(value.template)) return null;
  return withDescription('usage', value, { label: value.label, template: value.template });
}

/** An adapter of a room's list; its usages are always a list, of readable entries only. */
export function readRoomAdapter(value: unknown): RoomAdapter | null {
  if (!isRecord(value) || !isText(value.id)) return null;
  const usages = Array.isArray(value.usages) ? readEach(SOURCE, 'usages', value.usages, readUsageOption) : [];
  const trust = optionalField(SOURCE, 'adapter', value, 'trust_scope', isText) ?? '';
  return withDescription('adapter', value, { id: value.id, usages, trust_scope: trust });
}

export function readRoomAdapters(answer: unknown): RoomAdapter[] {
  if (!isRecord(answer) || !Array.isArray(answer.adapters)) return [];
  return readEach(SOURCE, 'adapters', answer.adapters, readRoomAdapter);
}

export function readMyPubkey(value: unknown): MyPubkey | null {
  if (!isRecord(value) || !isNumber(value.id) || !isText(value.pubkey_b64) || !isNumber(value.created_at)) return null;
  // A key whose revocation cannot be read is left out rather than shown as valid.
  if (value.revoked_at !== undefined && !isNumberOrNull(value.revoked_at)) return null;
  return {
    id: value.id,
    pubkey_b64: value.pubkey_b64,
    device_label: nullableText(SOURCE, 'pubkey', value, 'device_label'),
    created_at: value.created_at,
    revoked_at: value.revoked_at ?? null,
  };
}

export function readMyPubkeys(answer: unknown): MyPubkey[] {
  if (!isRecord(answer) || !Array.isArray(answer.pubkeys)) return [];
  return readEach(SOURCE, 'pubkeys', answer.pubkeys, readMyPubkey);
}

export function readUsernameAvail(value: unknown): UsernameAvail | null {
  if (!isRecord(value) || !isBoolean(value.available)) return null;
  const reason = optionalField(SOURCE, 'username availability', value, 'reason', isText);
  return reason === undefined ? { available: value.available } : { available: value.available, reason };
}
