// The relay of the stand-in: pages on /ws (one room per connection) and daemons on
// /agent/connect. Chat goes to the room's other pages; "@adapter prompt" becomes an invocation
// for the daemon that registered that adapter for the room; the daemon's messages come back to
// the room's pages as client frames.
import { randomBytes } from 'node:crypto';

/**
 * @typedef {import('ws').WebSocket} WebSocket
 * @typedef {{ connId: number, ws: WebSocket, room: string, device: string }} PageConn
 * @typedef {{ connId: number, ws: WebSocket, deviceId: string, rooms: string[], adapters: string[],
 *   meta: Record<string, unknown>[], listQueries: string[] }} AgentConn
 * @typedef {{ id: string, room: string, adapterId: string, agent: AgentConn, callerDevice: string, done: boolean }} Invocation
 */

const REGISTER_TIMEOUT_MS = 10_000;
const HISTORY_PER_ROOM = 1000;
const SUMMON = /^@([^\s@]+)\s([\s\S]*)$/;
const CONTROL_KINDS = new Set([
  'approval-response',
  'terminal-input',
  'terminal-resize',
  'cancel-invocation',
  'invocation-list-query',
]);

function parseObject(text) {
  try {
    const v = JSON.parse(text);
    return v !== null && typeof v === 'object' && !Array.isArray(v) ? v : null;
  } catch {
    return null;
  }
}

const isText = (v) => typeof v === 'string';
const isU16 = (v) => Number.isInteger(v) && v >= 0 && v <= 65535;

function send(ws, obj) {
  if (ws.readyState === ws.OPEN) ws.send(typeof obj === 'string' ? obj : JSON.stringify(obj));
}

export class Relay {
  constructor() {
    this.nextConnId = 1;
    /** @type {Map<string, Set<PageConn>>} */
    this.pages = new Map();
    /** @type {Set<AgentConn>} */
    this.agents = new Set();
    /** @type {Map<string, Invocation>} */
    this.invocations = new Map();
    /** Chat of each room, numbered from 1 per room; `since` resumes after such a number. */
    /** @type {Map<string, { seq: number, text: string, device: string }[]>} */
    this.history = new Map();
  }

  // ---------------------------------------------------------------- pages

  /** @param {WebSocket} ws @param {string} room @param {string} device @param {number} since */
  attachPage(ws, room, device, since) {
    /** @type {PageConn} */
    const conn = { connId: this.nextConnId++, ws, room, device };
    const peers = this.pages.get(room) ?? new Set();
    this.pages.set(room, peers);
    for (const other of peers) {
      send(ws, { kind: 'presence', event: 'joined', conn_id: other.connId, device_id: other.device });
      send(other.ws, { kind: 'presence', event: 'joined', conn_id: conn.connId, device_id: device });
    }
    peers.add(conn);
    if (since > 0) {
      for (const entry of this.history.get(room) ?? []) {
        if (entry.seq > since && entry.device !== device) send(ws, entry.text);
      }
    }
    ws.on('message', (data, isBinary) => {
      if (!isBinary) this.fromPage(conn, data.toString('utf8'));
    });
    ws.on('close', () => {
      peers.delete(conn);
      for (const other of peers)
        send(other.ws, { kind: 'presence', event: 'left', conn_id: conn.connId, device_id: device });
      if (peers.size === 0) this.pages.delete(room);
    });
    ws.on('error', () => {});
  }

  /** @param {string} room @param {unknown} frame @param {PageConn | null} except */
  toRoom(room, frame, except = null) {
    const text = typeof frame === 'string' ? frame : JSON.stringify(frame);
    for (const page of this.pages.get(room) ?? []) if (page !== except) send(page.ws, text);
  }

  /** @param {PageConn} conn @param {string} text */
  fromPage(conn, text) {
    const obj = text.startsWith('{') ? parseObject(text) : null;
    if (obj && CONTROL_KINDS.has(obj.kind)) return this.controlFromPage(conn, obj);
    this.chat(conn, text);
  }

  /** @param {PageConn} conn @param {string} text */
  chat(conn, text) {
    const list = this.history.get(conn.room) ?? [];
    this.history.set(conn.room, list);
    const seq = list.length > 0 ? list[list.length - 1].seq + 1 : 1;
    list.push({ seq, text, device: conn.device });
    if (list.length > HISTORY_PER_ROOM) list.shift();
    this.toRoom(conn.room, text, conn);
    const m = SUMMON.exec(text);
    if (m) this.summon(conn, m[1], m[2]);
  }

  /** @param {PageConn} conn @param {string} adapterId @param {string} prompt */
  summon(conn, adapterId, prompt) {
    const agent = this.agentFor(conn.room, adapterId);
    if (!agent) {
      send(conn.ws, { kind: 'system', text: `没有在线的 daemon 在 #${conn.room} 提供 @${adapterId}` });
      return;
    }
    const id = 'inv_' + Date.now().toString(36) + randomBytes(4).toString('hex');
    this.invocations.set(id, { id, room: conn.room, adapterId, agent, callerDevice: conn.device, done: false });
    send(agent.ws, {
      op: 'invoke',
      invocation_id: id,
      caller_device: conn.device,
      room_id: conn.room,
      adapter_id: adapterId,
      prompt,
    });
  }

  /** The most recently registered daemon that offers the adapter in the room. */
  agentFor(room, adapterId) {
    let found = null;
    for (const a of this.agents) if (a.rooms.includes(room) && a.adapters.includes(adapterId)) found = a;
    return found;
  }

  /** @param {PageConn} conn @param {Record<string, any>} f */
  controlFromPage(conn, f) {
    if (f.kind === 'invocation-list-query') {
      for (const agent of this.agents) {
        if (!agent.rooms.includes(conn.room)) continue;
        agent.listQueries.push(conn.room);
        send(agent.ws, { op: 'invocation_list_query' });
      }
      return;
    }
    const inv = isText(f.invocation_id) ? this.invocations.get(f.invocation_id) : undefined;
    // Control frames reach only the daemon running that invocation, and only from its room.
    if (!inv || inv.room !== conn.room || !this.agents.has(inv.agent)) return;
    const ws = inv.agent.ws;
    switch (f.kind) {
      case 'approval-response':
        if (![f.decision, f.payload_b64, f.signature_b64, f.pubkey_b64].every(isText)) return;
        return send(ws, {
          op: 'approval_response',
          invocation_id: inv.id,
          decision: f.decision,
          payload_b64: f.payload_b64,
          signature_b64: f.signature_b64,
          pubkey_b64: f.pubkey_b64,
          caller_device: conn.device,
        });
      case 'cancel-invocation':
        return send(ws, { op: 'cancel_invocation', invocation_id: inv.id });
      case 'terminal-input':
        if (!isText(f.data)) return;
        return send(ws, { op: 'terminal_input', invocation_id: inv.id, data: f.data });
      case 'terminal-resize':
        if (!isU16(f.cols) || !isU16(f.rows)) return;
        return send(ws, { op: 'terminal_resize', invocation_id: inv.id, cols: f.cols, rows: f.rows });
    }
  }

  // ---------------------------------------------------------------- daemons

  /** @param {WebSocket} ws */
  attachAgent(ws) {
    /** @type {AgentConn | null} */
    let agent = null;
    const timer = setTimeout(() => ws.close(1008, 'register expected'), REGISTER_TIMEOUT_MS);
    ws.on('message', (data, isBinary) => {
      if (isBinary) return;
      const msg = parseObject(data.toString('utf8'));
      if (!msg) return;
      if (!agent) {
        agent = this.register(ws, msg);
        if (agent) clearTimeout(timer);
        else ws.close(1008, 'invalid register');
        return;
      }
      this.fromAgent(agent, msg);
    });
    ws.on('close', () => {
      clearTimeout(timer);
      if (agent) this.detachAgent(agent);
    });
    ws.on('error', () => {});
  }

  /** @param {WebSocket} ws @param {Record<string, any>} msg @returns {AgentConn | null} */
  register(ws, msg) {
    if (msg.op !== 'register' || !isText(msg.device_id)) return null;
    if (!Array.isArray(msg.rooms) || !msg.rooms.every(isText)) return null;
    if (!Array.isArray(msg.adapters) || !msg.adapters.every(isText)) return null;
    const meta = Array.isArray(msg.adapters_meta) ? msg.adapters_meta.filter((m) => m && isText(m.id)) : [];
    const agent = {
      connId: this.nextConnId++,
      ws,
      deviceId: msg.device_id,
      rooms: msg.rooms,
      adapters: msg.adapters,
      meta,
      listQueries: [],
    };
    this.agents.add(agent);
    send(ws, { op: 'registered', conn_id: agent.connId });
    return agent;
  }

  /** @param {AgentConn} agent @param {Record<string, any>} msg */
  fromAgent(agent, msg) {
    if (msg.op === 'ping') return send(agent.ws, { op: 'pong' });
    if (msg.op === 'invocation_list') {
      const room = agent.listQueries.shift();
      if (room) this.toRoom(room, msg);
      return;
    }
    const inv = isText(msg.invocation_id) ? this.invocations.get(msg.invocation_id) : undefined;
    // A daemon speaks only for the invocations it was given.
    if (!inv || inv.agent !== agent) return;
    switch (msg.op) {
      case 'output':
        if (!isText(msg.data)) return;
        return this.toRoom(inv.room, {
          kind: 'agent-output',
          adapter_id: inv.adapterId,
          invocation_id: inv.id,
          data_b64: msg.data,
        });
      case 'output_eof': {
        inv.done = true;
        /** @type {Record<string, string>} */
        const eof = { kind: 'agent-output-eof', adapter_id: inv.adapterId, invocation_id: inv.id };
        if (isText(msg.reason)) eof.reason = msg.reason;
        return this.toRoom(inv.room, eof);
      }
      case 'approval_request':
        return this.toRoom(inv.room, {
          kind: 'approval-request',
          invocation_id: inv.id,
          caller_user_id: msg.caller_user_id,
          room_id: msg.room_id,
          adapter_id: msg.adapter_id,
          prompt: msg.prompt,
          prompt_sha256: msg.prompt_sha256,
          expires_at: msg.expires_at,
        });
      case 'terminal_resize_ack':
        return this.toRoom(inv.room, msg);
    }
  }

  /** @param {AgentConn} agent */
  detachAgent(agent) {
    this.agents.delete(agent);
    for (const inv of this.invocations.values()) {
      if (inv.agent !== agent) continue;
      if (!inv.done) {
        inv.done = true;
        this.toRoom(inv.room, {
          kind: 'agent-output-eof',
          adapter_id: inv.adapterId,
          invocation_id: inv.id,
          reason: 'agent-disconnect',
        });
      }
      this.invocations.delete(inv.id);
    }
  }

  /** The adapter list of a room, as the live daemons registered it. */
  roomAdapters(room) {
    const out = [];
    const seen = new Set();
    for (const agent of this.agents) {
      if (!agent.rooms.includes(room)) continue;
      for (const id of agent.adapters) {
        if (seen.has(id)) continue;
        seen.add(id);
        out.push(agent.meta.find((m) => m.id === id) ?? { id, trust_scope: 'auto' });
      }
    }
    return out;
  }

  snapshot() {
    return {
      rooms: Object.fromEntries(
        [...this.pages].map(([room, set]) => [room, [...set].map((p) => ({ conn_id: p.connId, device_id: p.device }))]),
      ),
      agents: [...this.agents].map((a) => ({
        conn_id: a.connId,
        device_id: a.deviceId,
        rooms: a.rooms,
        adapters: a.adapters,
      })),
      chat: Object.fromEntries(
        [...this.history].map(([room, list]) => [
          room,
          list.map((e) => ({ seq: e.seq, device_id: e.device, text: e.text })),
        ]),
      ),
      invocations: [...this.invocations.values()].map((i) => ({
        id: i.id,
        room: i.room,
        adapter_id: i.adapterId,
        caller_device: i.callerDevice,
        done: i.done,
      })),
    };
  }
}
