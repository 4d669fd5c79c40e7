// The account server of the stand-in: accounts, sessions, profiles, device keys, and an outbox
// in place of e-mail. Everything is in memory; the local road keeps the accounts, sessions and
// keys in a file between runs (state.mjs).
import { createHash, randomBytes, scryptSync, timingSafeEqual } from 'node:crypto';
import { HttpError, bearerToken, pathSegments, readJsonBody, sendError, sendJson } from './http-util.mjs';

/**
 * @typedef {{ id: string, email: string, passwordHash: string | null, display_name: string | null,
 *   username: string | null, avatar: Buffer | null, avatarVersion: number }} Account
 * @typedef {{ id: number, pubkey_b64: string, device_label: string | null, created_at: number, revoked_at: number | null }} Pubkey
 * @typedef {{ to: string, kind: 'magic-link' | 'password-reset', token: string, link: string, sent_at: number }} Mail
 */

const LINK_LIFETIME_S = 600;
const EMAIL_RE = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

function newId(prefix) {
  return prefix + randomBytes(8).toString('hex');
}

function newToken() {
  return 'ses_' + randomBytes(24).toString('base64url');
}

/** Sessions are known by a hash of their token: a kept copy of the state holds no usable token. */
function sessionKey(token) {
  return createHash('sha256').update(token).digest('hex');
}

function hashPassword(password) {
  const salt = randomBytes(16);
  return salt.toString('hex') + ':' + scryptSync(password, salt, 32).toString('hex');
}

function passwordMatches(password, stored) {
  if (!stored) return false;
  const [saltHex, hashHex] = stored.split(':');
  const want = Buffer.from(hashHex, 'hex');
  const got = scryptSync(password, Buffer.from(saltHex, 'hex'), want.length);
  return timingSafeEqual(want, got);
}

/** The same username rule the page applies before asking. */
export function usernameProblem(name) {
  const chars = Array.from(name);
  if (chars.length < 6 || chars.length > 20) return '用户名长度必须 6-20 字符';
  if (!/^[A-Za-z]$/.test(chars[0])) return '必须以字母开头';
  if (!chars.slice(1).every((c) => /^[A-Za-z0-9_-]$/.test(c))) return '仅允许字母 / 数字 / 下划线 / 短横线';
  return null;
}

function passwordProblem(password) {
  if (typeof password !== 'string' || password.length < 8 || !/[A-Za-z]/.test(password) || !/[0-9]/.test(password)) {
    return '密码至少 8 字符，必须同时包含字母与数字';
  }
  return null;
}

function requireText(body, key, max = 1000) {
  const value = body[key];
  if (typeof value !== 'string') throw new HttpError(400, `${key} must be a string`);
  if (value.length > max) throw new HttpError(400, `${key} is too long`);
  return value;
}

export class Accounts {
  constructor() {
    /** @type {Map<string, Account>} */
    this.byId = new Map();
    /** @type {Map<string, string>} lower-cased e-mail → id */
    this.byEmail = new Map();
    /** @type {Map<string, string>} sessionKey(token) → user id */
    this.sessions = new Map();
    /** @type {Map<string, Pubkey[]>} */
    this.pubkeys = new Map();
    /** @type {Map<string, number>} uploads seen per user, for tests */
    this.pubkeyUploads = new Map();
    /** @type {Mail[]} */
    this.outbox = [];
    this.nextPubkeyId = 1;
  }

  /** @param {string} token @returns {Account | null} */
  userOfToken(token) {
    const id = this.sessions.get(sessionKey(token));
    return (id && this.byId.get(id)) || null;
  }

  /**
   * The account whose session token the request carries as bearer; refuses with 401 otherwise.
   * @param {import('node:http').IncomingMessage} req @returns {Account}
   */
  authedUser(req) {
    const token = bearerToken(req);
    const user = token ? this.userOfToken(token) : null;
    if (!user) throw new HttpError(401, '未登录或会话已失效');
    return user;
  }

  createAccount(email, passwordHash) {
    const account = {
      id: newId('usr_'),
      email,
      passwordHash,
      display_name: null,
      username: null,
      avatar: null,
      avatarVersion: 0,
    };
    this.byId.set(account.id, account);
    this.byEmail.set(email.toLowerCase(), account.id);
    return account;
  }

  openSession(account) {
    const token = newToken();
    this.sessions.set(sessionKey(token), account.id);
    return token;
  }

  /** @param {Account} a */
  publicUser(a) {
    return {
      id: a.id,
      email: a.email,
      display_name: a.display_name,
      username: a.username,
      avatar_url: a.avatar ? `/avatars/${a.id}.png?v=${a.avatarVersion}` : null,
    };
  }

  /** @param {Account} a */
  publicProfile(a) {
    const { email: _email, ...rest } = this.publicUser(a);
    return rest;
  }

  accountOfEmail(email) {
    const id = this.byEmail.get(email.toLowerCase());
    return (id && this.byId.get(id)) || null;
  }

  mail(to, kind, token, pageOrigin, route) {
    const link = `${pageOrigin}/#/${route}?session=${encodeURIComponent(token)}`;
    this.outbox.push({ to, kind, token, link, sent_at: Date.now() });
  }

  /**
   * Answers /auth/* and /api/* requests other than the relay's own. Returns false for other paths.
   * @param {import('node:http').IncomingMessage} req
   * @param {import('node:http').ServerResponse} res
   * @param {URL} url
   * @param {{ pageOrigin: (req: import('node:http').IncomingMessage) => string, roomAdapters: (room: string) => unknown[] }} ctx
   */
  async handle(req, res, url, ctx) {
    const seg = pathSegments(url.pathname);
    const method = req.method ?? 'GET';
    const route = `${method} /${seg.map((s, i) => (i > 0 && this.isParam(seg, i) ? ':' : s)).join('/')}`;

    const authed = () => {
      const token = bearerToken(req);
      return { user: this.authedUser(req), token: /** @type {string} */ (token) };
    };

    switch (route) {
      case 'POST /auth/password/signup': {
        const body = await readJsonBody(req);
        const email = requireText(body, 'email', 320).trim();
        const password = requireText(body, 'password', 1000);
        if (!EMAIL_RE.test(email)) throw new HttpError(400, '邮箱格式不正确');
        const problem = passwordProblem(password);
        if (problem) throw new HttpError(400, problem);
        if (this.accountOfEmail(email)) throw new HttpError(409, '该邮箱已注册');
        const account = this.createAccount(email, hashPassword(password));
        return sendJson(res, 200, { user: this.publicUser(account), session: this.openSession(account) });
      }
      case 'POST /auth/password/login': {
        const body = await readJsonBody(req);
        const email = requireText(body, 'email', 320).trim();
        const password = requireText(body, 'password', 1000);
        const account = this.accountOfEmail(email);
        if (!account || !passwordMatches(password, account.passwordHash)) throw new HttpError(401, '邮箱或密码错误');
        return sendJson(res, 200, { user: this.publicUser(account), session: this.openSession(account) });
      }
      case 'POST /auth/magic-link/request': {
        const body = await readJsonBody(req);
        const email = requireText(body, 'email', 320).trim();
        if (!EMAIL_RE.test(email)) throw new HttpError(400, '邮箱格式不正确');
        // A sign-in link also makes the account when the address is new.
        const account = this.accountOfEmail(email) ?? this.createAccount(email, null);
        this.mail(account.email, 'magic-link', this.openSession(account), ctx.pageOrigin(req), 'auth-success');
        return sendJson(res, 200, { ok: true, expires_in: LINK_LIFETIME_S });
      }
      case 'POST /auth/password/forgot': {
        const body = await readJsonBody(req);
        const email = requireText(body, 'email', 320).trim();
        if (!EMAIL_RE.test(email)) throw new HttpError(400, '邮箱格式不正确');
        const account = this.accountOfEmail(email);
        // Unknown addresses get the same answer, so the form does not reveal who has an account.
        if (account)
          this.mail(account.email, 'password-reset', this.openSession(account), ctx.pageOrigin(req), 'reset-password');
        return sendJson(res, 200, { ok: true, expires_in: LINK_LIFETIME_S });
      }
      case 'GET /auth/me': {
        const { user } = authed();
        return sendJson(res, 200, { user: this.publicUser(user) });
      }
      case 'POST /auth/logout': {
        const { token } = authed();
        this.sessions.delete(sessionKey(token));
        return sendJson(res, 200, { ok: true });
      }
      case 'POST /auth/password/set': {
        const { user } = authed();
        const password = requireText(await readJsonBody(req), 'password', 1000);
        const problem = passwordProblem(password);
        if (problem) throw new HttpError(400, problem);
        user.passwordHash = hashPassword(password);
        return sendJson(res, 200, { ok: true });
      }
      case 'POST /auth/me/profile': {
        const { user } = authed();
        const body = await readJsonBody(req);
        const name = body.display_name;
        if (name !== null && typeof name !== 'string')
          throw new HttpError(400, 'display_name must be a string or null');
        if (typeof name === 'string' && name.length > 32) throw new HttpError(400, '昵称最多 32 字');
        user.display_name = name === null || name.trim() === '' ? null : name;
        return sendJson(res, 200, { user: this.publicUser(user) });
      }
      case 'POST /auth/me/username': {
        const { user } = authed();
        const name = requireText(await readJsonBody(req), 'username', 100);
        const problem = usernameProblem(name);
        if (problem) throw new HttpError(400, problem);
        if (this.usernameTaken(name, user.id)) throw new HttpError(409, '该用户名已被占用');
        user.username = name;
        return sendJson(res, 200, { user: this.publicUser(user) });
      }
      case 'POST /auth/me/avatar': {
        const { user } = authed();
        const dataUrl = requireText(await readJsonBody(req), 'data_url', MAX_AVATAR_DATA_URL);
        const m = /^data:image\/png;base64,([A-Za-z0-9+/]+={0,2})$/.exec(dataUrl);
        if (!m) throw new HttpError(400, '头像必须是 PNG 图片');
        user.avatar = Buffer.from(m[1], 'base64');
        user.avatarVersion += 1;
        return sendJson(res, 200, { user: this.publicUser(user) });
      }
      case 'DELETE /auth/me/avatar': {
        const { user } = authed();
        user.avatar = null;
        return sendJson(res, 200, { user: this.publicUser(user) });
      }
      case 'POST /auth/me/pubkey': {
        const { user } = authed();
        const body = await readJsonBody(req);
        const pubkey = requireText(body, 'pubkey_b64', 256);
        if (pubkey === '') throw new HttpError(400, 'pubkey_b64 must not be empty');
        const label = body.device_label;
        if (label !== undefined && label !== null && (typeof label !== 'string' || label.length > 200)) {
          throw new HttpError(400, 'device_label must be a short string');
        }
        this.pubkeyUploads.set(user.id, (this.pubkeyUploads.get(user.id) ?? 0) + 1);
        const keys = this.pubkeys.get(user.id) ?? [];
        this.pubkeys.set(user.id, keys);
        // The key is kept exactly as sent: the daemon compares the text it fetches with the text it receives.
        let entry = keys.find((k) => k.pubkey_b64 === pubkey && k.revoked_at === null);
        if (!entry) {
          entry = {
            id: this.nextPubkeyId++,
            pubkey_b64: pubkey,
            device_label: label ?? null,
            created_at: Date.now(),
            revoked_at: null,
          };
          keys.push(entry);
        }
        return sendJson(res, 200, entry);
      }
      case 'GET /auth/me/pubkeys': {
        const { user } = authed();
        return sendJson(res, 200, { pubkeys: this.pubkeys.get(user.id) ?? [] });
      }
      case 'GET /auth/users/:/pubkeys': {
        const account = this.byId.get(seg[2]);
        if (!account) throw new HttpError(404, 'no such user');
        const keys = (this.pubkeys.get(account.id) ?? []).filter((k) => k.revoked_at === null);
        return sendJson(res, 200, {
          pubkeys: keys.map((k) => ({ pubkey_b64: k.pubkey_b64, device_label: k.device_label })),
        });
      }
      case 'GET /auth/users/:/profile': {
        const account = this.byId.get(seg[2]);
        if (!account) throw new HttpError(404, 'no such user');
        return sendJson(res, 200, this.publicProfile(account));
      }
      case 'GET /auth/users/username-available/:': {
        const name = seg[3];
        const problem = usernameProblem(name);
        if (problem) return sendJson(res, 200, { available: false, reason: problem });
        if (this.usernameTaken(name, null)) return sendJson(res, 200, { available: false, reason: '该用户名已被占用' });
        return sendJson(res, 200, { available: true });
      }
      case 'GET /api/rooms/:/adapters':
        return sendJson(res, 200, { adapters: ctx.roomAdapters(seg[2]) });
      default:
        if (seg[0] === 'auth' || seg[0] === 'api') throw new HttpError(404, 'no such operation');
        return false;
    }
  }

  /** Which segments are variable in the routes above. */
  isParam(seg, i) {
    if (seg[0] === 'auth' && seg[1] === 'users') {
      if (seg[2] === 'username-available') return i === 3;
      return i === 2;
    }
    return seg[0] === 'api' && seg[1] === 'rooms' && i === 2;
  }

  usernameTaken(name, exceptUserId) {
    const lower = name.toLowerCase();
    for (const a of this.byId.values()) {
      if (a.id !== exceptUserId && a.username && a.username.toLowerCase() === lower) return true;
    }
    return false;
  }

  /** GET /avatars/{id}.png */
  serveAvatar(res, file) {
    const m = /^(usr_[0-9a-f]+)\.png$/.exec(file);
    const account = m ? this.byId.get(m[1]) : null;
    if (!account || !account.avatar) return sendError(res, 404, 'no avatar');
    res.writeHead(200, {
      'Content-Type': 'image/png',
      'Content-Length': account.avatar.length,
      'Cache-Control': 'no-cache',
    });
    res.end(account.avatar);
  }

  /** What a later run needs to know the same people: accounts, sessions (by key) and device keys. */
  toState() {
    return {
      accounts: [...this.byId.values()].map((a) => ({ ...a, avatar: a.avatar ? a.avatar.toString('base64') : null })),
      sessions: [...this.sessions],
      pubkeys: [...this.pubkeys],
      nextPubkeyId: this.nextPubkeyId,
    };
  }

  /** @param {ReturnType<Accounts['toState']>} state */
  loadState(state) {
    for (const a of state.accounts) {
      const account = { ...a, avatar: a.avatar ? Buffer.from(a.avatar, 'base64') : null };
      this.byId.set(account.id, account);
      this.byEmail.set(account.email.toLowerCase(), account.id);
    }
    this.sessions = new Map(state.sessions);
    this.pubkeys = new Map(state.pubkeys);
    this.nextPubkeyId = state.nextPubkeyId;
  }

  revokePubkey(userId, pubkey) {
    for (const k of this.pubkeys.get(userId) ?? []) {
      if (k.pubkey_b64 === pubkey && k.revoked_at === null) k.revoked_at = Date.now();
    }
  }
}

const MAX_AVATAR_DATA_URL = 3 * 1024 * 1024;
