// The account server client: one request function and one operation per endpoint the page uses.
import {
  readAuthUser,
  readMyPubkeys,
  readPublicProfile,
  readRoomAdapters,
  readUsernameAvail,
  type AuthUser,
  type MyPubkey,
  type PublicProfile,
  type RoomAdapter,
  type UsernameAvail,
} from './account-records';
import { isRecord, isText, warnUnreadable } from '../../lib/checks';
import { inferAuthBase } from '../../lib/endpoints';
import { errorText } from '../../lib/error-text';

export type { AuthUser, MyPubkey, PublicProfile, RoomAdapter, UsageOption, UsernameAvail } from './account-records';

export interface SignInResponse {
  user: AuthUser;
  session: string;
}

export interface EmailRequestAnswer {
  ok: true;
  expires_in: number;
}

/** The server answered with a status outside 200-299. */
export class AuthApiError extends Error {
  readonly status: number;
  readonly serverMessage: string;
  constructor(status: number, serverMessage: string) {
    super(`auth api ${status}: ${serverMessage}`);
    this.name = 'AuthApiError';
    this.status = status;
    this.serverMessage = serverMessage;
  }
}

/** No answer came at all. */
export class AuthNetworkError extends Error {
  readonly url: string;
  constructor(url: string, cause: unknown) {
    super(`无法连接认证服务: ${url} (${errorText(cause)})`);
    this.name = 'AuthNetworkError';
    this.url = url;
  }
}

/** serverMessage of a refusal: a non-empty "error" text of a JSON object body, else the body text. */
export function serverMessageOf(body: string): string {
  try {
    const parsed: unknown = JSON.parse(body);
    if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) {
      const error = (parsed as { error?: unknown }).error;
      if (typeof error === 'string' && error !== '') return error;
    }
  } catch {
    // not JSON: the whole text is the message
  }
  return body;
}

/** The text a screen shows for a failed request. */
export function requestFailureText(err: unknown): string {
  return err instanceof AuthApiError ? err.serverMessage : errorText(err, { otherwise: '未知错误' });
}

interface RequestOptions {
  method?: 'GET' | 'POST' | 'DELETE';
  session?: string;
  body?: Record<string, unknown>;
}

export const seg = encodeURIComponent;

export async function authRequest<T>(path: string, opts: RequestOptions = {}): Promise<T> {
  const url = inferAuthBase() + path;
  const headers: Record<string, string> = { 'Content-Type': 'application/json' };
  if (opts.session !== undefined) headers.Authorization = `Bearer ${opts.session}`;
  let res: Response;
  try {
    res = await fetch(url, {
      method: opts.method ?? 'GET',
      headers,
      // Members whose value is absent are left out by JSON.stringify.
      body: opts.body ? JSON.stringify(opts.body) : undefined,
    });
  } catch (err) {
    throw new AuthNetworkError(url, err);
  }
  const text = await res.text();
  if (res.status < 200 || res.status > 299) throw new AuthApiError(res.status, serverMessageOf(text));
  if (text === '') return undefined as T;
  return JSON.parse(text) as T;
}

/** The user member of an answer; an answer without a readable user is a failed request. */
function userOf(answer: unknown): AuthUser {
  const user = readAuthUser(isRecord(answer) ? answer.user : undefined);
  if (!user) throw new Error('account server answered without a user');
  return user;
}

function signInOf(answer: unknown): SignInResponse {
  const user = userOf(answer);
  const session = isRecord(answer) ? answer.session : undefined;
  if (!isText(session) || session === '') throw new Error('account server answered without a session');
  return { user, session };
}

export const requestMagicLink = (email: string) =>
  authRequest<EmailRequestAnswer>('/auth/magic-link/request', { method: 'POST', body: { email } });

export const fetchMe = async (session: string) => {
  return { user: userOf(await authRequest<unknown>('/auth/me', { session })) };
};

export const logout = async (session: string): Promise<void> => {
  await authRequest('/auth/logout', { method: 'POST', session });
};

export const passwordSignup = async (email: string, password: string) =>
  signInOf(await authRequest<unknown>('/auth/password/signup', { method: 'POST', body: { email, password } }));

export const passwordLogin = async (email: string, password: string) =>
  signInOf(await authRequest<unknown>('/auth/password/login', { method: 'POST', body: { email, password } }));

export const setPassword = async (session: string, password: string): Promise<void> => {
  await authRequest('/auth/password/set', { method: 'POST', session, body: { password } });
};

export const requestPasswordReset = (email: string) =>
  authRequest<EmailRequestAnswer>('/auth/password/forgot', { method: 'POST', body: { email } });

/** A room's adapter list; any failure gives an empty list. */
export async function getRoomAdapters(roomId: string): Promise<RoomAdapter[]> {
  try {
    return readRoomAdapters(await authRequest<unknown>(`/api/rooms/${seg(roomId)}/adapters`));
  } catch {
    return [];
  }
}

/** A public profile, or null on any failure (an unreadable answer among them). */
export async function getUserProfile(userId: string): Promise<PublicProfile | null> {
  let answer: unknown;
  try {
    answer = await authRequest<unknown>(`/auth/users/${seg(userId)}/profile`);
  } catch {
    return null;
  }
  const profile = readPublicProfile(answer);
  if (!profile && answer !== undefined) warnUnreadable('account', 'unreadable profile skipped');
  return profile;
}

export const uploadMyAvatar = async (session: string, dataUrl: string) =>
  userOf(await authRequest('/auth/me/avatar', { method: 'POST', session, body: { data_url: dataUrl } }));

export const deleteMyAvatar = async (session: string) =>
  userOf(await authRequest('/auth/me/avatar', { method: 'DELETE', session }));

export const setMyUsername = async (session: string, username: string) =>
  userOf(await authRequest('/auth/me/username', { method: 'POST', session, body: { username } }));

/** An answer that does not say whether the name is free counts as "not available". */
export async function checkUsernameAvailable(username: string): Promise<UsernameAvail> {
  const answer = await authRequest<unknown>(`/auth/users/username-available/${seg(username)}`);
  const avail = readUsernameAvail(answer);
  if (!avail) warnUnreadable('account', 'unreadable username availability, read as not available');
  return avail ?? { available: false };
}

export const updateMyProfile = async (session: string, displayName: string | null) =>
  userOf(await authRequest('/auth/me/profile', { method: 'POST', session, body: { display_name: displayName } }));

export const uploadMyPubkey = (session: string, pubkeyB64: string, deviceLabel?: string) =>
  authRequest<MyPubkey>('/auth/me/pubkey', {
    method: 'POST',
    session,
    body: { pubkey_b64: pubkeyB64, device_label: deviceLabel },
  });

export async function listMyPubkeys(session: string): Promise<MyPubkey[]> {
  return readMyPubkeys(await authRequest<unknown>('/auth/me/pubkeys', { session }));
}

/** null for an acceptable username, else the message of the first rule it breaks. */
export function validateUsernameClient(name: string): string | null {
  const chars = Array.from(name);
  if (chars.length < 6 || chars.length > 20) return '用户名长度必须 6-20 字符';
  if (!/^[A-Za-z]$/.test(chars[0])) return '必须以字母开头';
  if (!chars.slice(1).every((c) => /^[A-Za-z0-9_-]$/.test(c))) return '仅允许字母 / 数字 / 下划线 / 短横线';
  return null;
}
