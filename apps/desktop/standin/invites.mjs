// Invitations of the stand-in account server: links into a room (or into the service) that a
// signed-in person makes, lists, counts and revokes, and that others preview and redeem.
// Redeeming a room invitation makes the redeemer a member of that room and of no other.
import { createHash, randomBytes } from 'node:crypto';
import { HttpError, pathSegments, readJsonBody, sendJson } from './http-util.mjs';

/**
 * @typedef {{ token: string, issuer: string, kind: 'use' | 'room', room_id: string | null, created_at: number,
 *   expires_at: number, max_uses: number, note: string | null, revoked: boolean,
 *   redemptions: { redeemed_by_user: string, redeemed_at: number, ip_hash: string | null }[] }} Invite
 */

const DEFAULT_TTL_S = 7 * 86_400;
const MAX_TTL_S = 365 * 86_400;
const MAX_NOTE = 64;
const MAX_ROOM_ID = 200;

function optionalInteger(body, key, ok) {
  const value = body[key];
  if (value === undefined || value === null) return undefined;
  if (!Number.isSafeInteger(value) || !ok(value)) throw new HttpError(400, `${key} is out of range`);
  return value;
}

export class Invites {
  /** @param {import('./accounts.mjs').Accounts} accounts */
  constructor(accounts) {
    this.accounts = accounts;
    /** @type {Map<string, Invite>} */
    this.byToken = new Map();
    /** @type {Map<string, Set<string>>} room id → user ids that joined through an invitation */
    this.roomMembers = new Map();
    this.now = () => Date.now();
  }

  /**
   * Room memberships, for a later run; the invitations themselves are links that end with the run.
   * @returns {{ roomMembers: [string, string[]][] }}
   */
  toState() {
    return { roomMembers: [...this.roomMembers].map(([room, ids]) => [room, [...ids]]) };
  }

  /** @param {ReturnType<Invites['toState']>} state */
  loadState(state) {
    this.roomMembers = new Map(state.roomMembers.map(([room, ids]) => [room, new Set(ids)]));
  }

  /** Why an invitation cannot be redeemed now, or null. */
  unusableReason(invite) {
    if (invite.revoked) return 'revoked';
    if (invite.expires_at <= this.now()) return 'expired';
    if (invite.max_uses !== -1 && invite.redemptions.length >= invite.max_uses) return 'exhausted';
    if (!this.accounts.byId.has(invite.issuer)) return 'issuer_gone';
    return null;
  }

  summary(invite, pageOrigin) {
    return {
      token: invite.token,
      url: `${pageOrigin}/#/invite/${encodeURIComponent(invite.token)}`,
      kind: invite.kind,
      room_id: invite.room_id,
      created_at: invite.created_at,
      expires_at: invite.expires_at,
      max_uses: invite.max_uses,
      used_count: invite.redemptions.length,
      revoked: invite.revoked,
      note: invite.note,
    };
  }

  /** The issuer's own invitation; anybody else's token reads as missing, so tokens are not probed. */
  ownInvite(token, userId) {
    const invite = this.byToken.get(token);
    if (!invite || invite.issuer !== userId) throw new HttpError(404, 'not_found');
    return invite;
  }

  isMember(roomId, userId) {
    return this.roomMembers.get(roomId)?.has(userId) ?? false;
  }

  /**
   * Answers the invitation operations; false for any other path.
   * @param {import('node:http').IncomingMessage} req
   * @param {import('node:http').ServerResponse} res
   * @param {URL} url
   * @param {{ pageOrigin: (req: import('node:http').IncomingMessage) => string }} ctx
   */
  async handle(req, res, url, ctx) {
    const seg = pathSegments(url.pathname);
    const method = req.method ?? 'GET';
    const authed = () => this.accounts.authedUser(req);

    if (seg[0] === 'auth' && seg[1] === 'invites') {
      if (seg.length === 2 && method === 'POST')
        return this.create(res, authed(), await readJsonBody(req), ctx.pageOrigin(req));
      if (seg.length === 2 && method === 'GET') {
        const user = authed();
        const mine = [...this.byToken.values()].filter((i) => i.issuer === user.id);
        return sendJson(res, 200, { invites: mine.map((i) => this.summary(i, ctx.pageOrigin(req))) });
      }
      if (seg.length === 3 && method === 'DELETE') {
        const invite = this.ownInvite(seg[2], authed().id);
        invite.revoked = true;
        return sendJson(res, 200, { ok: true, token: invite.token });
      }
      if (seg.length === 4 && seg[3] === 'redemptions' && method === 'GET') {
        const invite = this.ownInvite(seg[2], authed().id);
        return sendJson(res, 200, { redemptions: invite.redemptions.map((r) => this.redemptionRow(r)) });
      }
      return false;
    }
    if (seg[0] === 'api' && seg[1] === 'i' && seg.length === 4) {
      if (seg[3] === 'preview' && method === 'GET') return sendJson(res, 200, this.preview(seg[2]));
      if (seg[3] === 'redeem' && method === 'POST') return this.redeem(res, authed(), seg[2], req);
    }
    return false;
  }

  create(res, user, body, pageOrigin) {
    const kind = body.kind;
    if (kind !== 'use' && kind !== 'room') throw new HttpError(400, 'kind must be "use" or "room"');
    let roomId = null;
    if (kind === 'room') {
      if (typeof body.room_id !== 'string' || body.room_id.trim() === '' || body.room_id.length > MAX_ROOM_ID) {
        throw new HttpError(400, 'room_id required for a room invitation');
      }
      roomId = body.room_id;
    }
    const ttl = optionalInteger(body, 'ttl_seconds', (v) => v > 0 && v <= MAX_TTL_S) ?? DEFAULT_TTL_S;
    const maxUses = optionalInteger(body, 'max_uses', (v) => v === -1 || (v >= 1 && v <= 10_000)) ?? 1;
    const note = body.note;
    if (note !== undefined && note !== null && (typeof note !== 'string' || note.length > MAX_NOTE)) {
      throw new HttpError(400, `note must be a text of at most ${MAX_NOTE} characters`);
    }
    const now = this.now();
    /** @type {Invite} */
    const invite = {
      token: 'inv_' + randomBytes(18).toString('base64url'),
      issuer: user.id,
      kind,
      room_id: roomId,
      created_at: now,
      expires_at: now + ttl * 1000,
      max_uses: maxUses,
      note: typeof note === 'string' && note.trim() !== '' ? note : null,
      revoked: false,
      redemptions: [],
    };
    this.byToken.set(invite.token, invite);
    const { used_count: _u, revoked: _r, created_at: _c, ...created } = this.summary(invite, pageOrigin);
    return sendJson(res, 200, created);
  }

  preview(token) {
    const invite = this.byToken.get(token);
    if (!invite) return { valid: false, reason: 'not_found' };
    const reason = this.unusableReason(invite);
    if (reason) return { valid: false, reason };
    const issuer = this.accounts.byId.get(invite.issuer);
    return {
      valid: true,
      kind: invite.kind,
      room_id: invite.room_id,
      // Rooms have no server-side names here: the page shows the id.
      room_name: null,
      issuer_name: issuer?.display_name || issuer?.username || null,
      expires_at: invite.expires_at,
      remaining_uses: invite.max_uses === -1 ? -1 : invite.max_uses - invite.redemptions.length,
    };
  }

  redeem(res, user, token, req) {
    const invite = this.byToken.get(token);
    if (!invite) throw new HttpError(404, 'not_found');
    const joinedBefore = invite.redemptions.some((r) => r.redeemed_by_user === user.id);
    // Opening the same link again is harmless and takes no second place.
    if (!joinedBefore) {
      const reason = this.unusableReason(invite);
      if (reason) throw new HttpError(410, reason);
      invite.redemptions.push({ redeemed_by_user: user.id, redeemed_at: this.now(), ip_hash: ipHash(req) });
    }
    let joined = false;
    if (invite.kind === 'room' && invite.room_id !== null) {
      const members = this.roomMembers.get(invite.room_id) ?? new Set();
      this.roomMembers.set(invite.room_id, members);
      joined = !members.has(user.id);
      members.add(user.id);
    }
    return sendJson(res, 200, { kind: invite.kind, room_id: invite.room_id, joined });
  }

  redemptionRow(r) {
    const account = this.accounts.byId.get(r.redeemed_by_user);
    return {
      redeemed_by_user: r.redeemed_by_user,
      redeemed_email: account?.email ?? null,
      redeemed_display_name: account?.display_name ?? null,
      redeemed_at: r.redeemed_at,
      ip_hash: r.ip_hash,
    };
  }
}

/** A digest of the caller's address, so the issuer sees distinct joiners without their addresses. */
function ipHash(req) {
  const ip = req.socket.remoteAddress;
  return ip
    ? createHash('sha256')
        .update('velmora-standin:' + ip)
        .digest('hex')
    : null;
}
