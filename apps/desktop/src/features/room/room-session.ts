// The room session: one opening of one room. It puts the stored history on screen, owns the
// room's relay link, reads each received frame once (readFrame) and acts on its kind, gathers
// each invocation's output into one message, and stores what members say. React state lives in
// use-room; everything here runs without a DOM.
import { isRecord, isText } from '../../lib/checks';
import {
  chatAttachmentFrame,
  invocationListQueryFrame,
  isControlEcho,
  parseChatAttachment,
  parseLegacyAgentLine,
  parseSystem,
  readAttachment,
  readFrame,
  unhandledFrame,
  type AgentOutputEofFrame,
  type ApprovalRequestFrame,
  type ChatAttachment,
  type LegacyAgentLine,
  type PresenceFrame,
  type ReceivedFrame,
} from './frames';
import { notifyBody, type AuthUser, type NotifyInput } from '../account';
import type { Storage, StoredEvent } from '../../lib/storage';
import { keepShowable, type SummonMode } from '../terminal';
import { OwnSummons } from './own-summons';
import type { WsClientOptions, WsStatus } from './ws-client';

export type { ChatAttachment } from './frames';

export type ApprovalRequest = Omit<ApprovalRequestFrame, 'kind'>;

export interface ChatMessage {
  id: string;
  device: string;
  text: string;
  receivedAt: number;
  fromSelf?: boolean;
  isSystem?: boolean;
  isAgent?: boolean;
  approvalRequest?: ApprovalRequest;
  invocationId?: string;
  /** Set when this page's user summoned the run, and how. */
  summonedHere?: SummonMode;
  /** How much output the run has produced; `text` keeps only the end of it that can be shown again. */
  outputLength?: number;
  isComplete?: boolean;
  eofReason?: string;
  stale?: boolean;
  resizeAck?: { cols: number; rows: number };
  attachment?: ChatAttachment;
}

export interface Peer {
  conn_id: number;
  device_id: string;
}

export interface UseRoomResult {
  messages: ChatMessage[];
  peers: Peer[];
  status: WsStatus;
  send: (text: string) => void;
  sendAttachment: (attachment: ChatAttachment) => void;
  sendRaw: (text: string) => void;
}

/** What the session needs of a relay link (the page's WsClient). */
export interface RoomLink {
  connect(): void;
  send(text: string): void;
  close(): void;
}

const PREVIEW_MAX = 120;
/** Events read ahead of the whole history when a room opens: more than one screen of messages. */
const FIRST_SCREEN_EVENTS = 60;
const ID_ALPHABET = '0123456789abcdefghijklmnopqrstuvwxyz';

/** "local_" or "remote_" + Unix ms in base 36 + "_" + six random characters. */
export function newMessageId(prefix: 'local' | 'remote', now: number = Date.now()): string {
  let tail = '';
  for (let i = 0; i < 6; i++) tail += ID_ALPHABET[Math.floor(Math.random() * ID_ALPHABET.length)];
  return `${prefix}_${now.toString(36)}_${tail}`;
}

export function attachmentSummary(a: ChatAttachment): string {
  if (a.kind === 'image') return '发送了一张图片: ' + a.name;
  if (a.kind === 'audio') return '发送了一条语音: ' + a.name;
  return '发送了 HTML 文件: ' + a.name;
}

/** The room-list preview of an attachment this page sent. */
export function attachmentPreview(a: ChatAttachment): string {
  if (a.caption) return a.caption;
  switch (a.kind) {
    case 'image':
      return '[图片]';
    case 'audio':
      return '[语音]';
    case 'html':
      return '[HTML 内容]';
    default:
      return '[附件]';
  }
}

// ---------------------------------------------------------------- list updates

/** Presence of another connection; the page's own device is never a peer. */
export function applyPresence(peers: Peer[], p: PresenceFrame, device: string): Peer[] {
  if (p.device_id === device) return peers;
  if (p.event === 'joined') {
    return peers.some((e) => e.conn_id === p.conn_id)
      ? peers
      : [...peers, { conn_id: p.conn_id, device_id: p.device_id }];
  }
  const left = peers.filter((e) => e.conn_id !== p.conn_id);
  return left.length === peers.length ? peers : left;
}

/** Marks running invocations the daemon no longer lists; the same list when nothing changes. */
export function markStale(messages: ChatMessage[], active: string[]): ChatMessage[] {
  let changed = false;
  const next = messages.map((m) => {
    if (m.invocationId === undefined || m.isComplete || m.stale || active.includes(m.invocationId)) return m;
    changed = true;
    return { ...m, stale: true };
  });
  return changed ? next : messages;
}

export function applyResizeAck(
  messages: ChatMessage[],
  invocationId: string,
  cols: number,
  rows: number,
): ChatMessage[] {
  const at = messages.findIndex((m) => m.invocationId === invocationId);
  if (at < 0) return messages;
  const next = [...messages];
  next[at] = { ...next[at], resizeAck: { cols, rows } };
  return next;
}

export interface AgentChunk {
  adapterId: string;
  invocationId: string;
  text: string;
  end: boolean;
  reason?: string;
}

/**
 * Appends output to the invocation's message (made at its first frame), or ends it. The message
 * keeps only the end of the output that its block can show again; `summonedHere` tells, for a new
 * run, whether and how this page summoned it.
 */
export function gatherAgent(
  messages: ChatMessage[],
  chunk: AgentChunk,
  now: number,
  summonedHere: () => SummonMode | null = () => null,
): ChatMessage[] {
  const at = messages.findIndex((m) => m.invocationId === chunk.invocationId);
  if (at < 0) {
    const made: ChatMessage = {
      id: 'agent_' + chunk.invocationId,
      device: chunk.adapterId,
      text: keepShowable(chunk.text),
      outputLength: chunk.text.length,
      receivedAt: now,
      isAgent: true,
      invocationId: chunk.invocationId,
      isComplete: chunk.end,
    };
    const mode = summonedHere();
    if (mode) made.summonedHere = mode;
    if (chunk.reason !== undefined) made.eofReason = chunk.reason;
    return [...messages, made];
  }
  const old = messages[at];
  const updated: ChatMessage = chunk.end
    ? { ...old, isComplete: true, stale: false, eofReason: chunk.reason ?? old.eofReason }
    : {
        ...old,
        text: keepShowable(old.text + chunk.text),
        outputLength: (old.outputLength ?? old.text.length) + chunk.text.length,
      };
  if (updated.eofReason === undefined) delete updated.eofReason;
  const next = [...messages];
  next[at] = updated;
  return next;
}

/**
 * Streaming UTF-8 decoders, one per invocation with output in flight, so a character split
 * across two frames is decoded whole. Invalid bytes become U+FFFD.
 */
export class AgentOutputDecoders {
  private readonly byInvocation = new Map<string, TextDecoder>();

  decode(invocationId: string, bytes: Uint8Array): string {
    let decoder = this.byInvocation.get(invocationId);
    if (!decoder) {
      decoder = new TextDecoder('utf-8');
      this.byInvocation.set(invocationId, decoder);
    }
    return decoder.decode(bytes, { stream: true });
  }

  /** Drops the invocation's decoder; bytes of a character left unfinished are lost. */
  end(invocationId: string): void {
    this.byInvocation.delete(invocationId);
  }
}

/** Received output as a chunk of its invocation's text, decoded after what came before it. */
export function outputChunk(
  frame: Extract<ReceivedFrame, { kind: 'agent-output' }>,
  decoders: AgentOutputDecoders,
): AgentChunk {
  return {
    adapterId: frame.adapter_id,
    invocationId: frame.invocation_id,
    text: decoders.decode(frame.invocation_id, frame.bytes),
    end: false,
  };
}

/** The end of an invocation's output as the chunk that ends its message. */
export function endChunk(frame: AgentOutputEofFrame, decoders: AgentOutputDecoders): AgentChunk {
  decoders.end(frame.invocation_id);
  return { adapterId: frame.adapter_id, invocationId: frame.invocation_id, text: '', end: true, reason: frame.reason };
}

/** An older agent line as a chunk; its end line ends the message. */
function lineChunk(line: LegacyAgentLine): AgentChunk {
  return {
    adapterId: line.adapterId,
    invocationId: line.invocationId,
    text: line.isEnd ? '' : line.text,
    end: line.isEnd,
  };
}

/** A stored event as a message, or null for what is not shown (echoes, old end lines). */
export function storedToChat(ev: StoredEvent, device: string): ChatMessage | null {
  const body: Record<string, unknown> | null = isRecord(ev.body) ? ev.body : null;
  const content = body && isText(body.content) ? body.content : '';
  if (isControlEcho(content)) return null;
  const fromSelf = ev.senderId === device;
  const attachment =
    (body && readAttachment(body.attachment, 'stored attachment')) ?? parseChatAttachment(content)?.attachment;
  if (attachment) {
    return {
      id: ev.blockId,
      device: ev.senderId,
      text: attachment.caption ?? '',
      receivedAt: ev.ts,
      fromSelf,
      attachment,
    };
  }
  const notice = parseSystem(content);
  if (notice) return { id: ev.blockId, device: 'system', text: notice.text, receivedAt: ev.ts, isSystem: true };
  const line = parseLegacyAgentLine(content);
  if (line)
    return line.isEnd
      ? null
      : { id: ev.blockId, device: line.adapterId, text: line.text, receivedAt: ev.ts, isAgent: true };
  return { id: ev.blockId, device: ev.senderId, text: content, receivedAt: ev.ts, fromSelf };
}

// ---------------------------------------------------------------- the session

export interface RoomSessionDeps {
  getStorage: () => Promise<Storage>;
  /** The page's output decoders, shared by every opening of every room. */
  decoders: AgentOutputDecoders;
  makeLink: (opts: WsClientOptions) => RoomLink;
  relayUrl: () => string;
  notify: (input: NotifyInput) => void;
  mentions: (text: string, user: AuthUser) => boolean;
  roomsChanged: () => void;
  now?: () => number;
}

export interface RoomSessionView {
  setMessages(messages: ChatMessage[]): void;
  setPeers(peers: Peer[]): void;
  setStatus(status: WsStatus): void;
}

/** One opening of one room, from the room page's start (or a change of room or device) to its close. */
export class RoomSession {
  private messages: ChatMessage[] = [];
  private peers: Peer[] = [];
  private link: RoomLink | null = null;
  private closed = false;
  private openCount = 0;
  private readonly now: () => number;
  private readonly summons = new OwnSummons();
  /** History writes still running in the background. */
  private readonly writes = new Set<Promise<void>>();

  constructor(
    private readonly roomId: string,
    private readonly device: string,
    private readonly currentUser: () => AuthUser | null,
    private readonly view: RoomSessionView,
    private readonly deps: RoomSessionDeps,
  ) {
    this.now = deps.now ?? Date.now;
  }

  /** Reads the history, then makes and connects the link; resolves once that is done or failed. */
  async open(): Promise<void> {
    this.setPeers([]);
    let events: StoredEvent[];
    let storage: Storage;
    try {
      storage = await this.deps.getStorage();
      // The newest screen first, so a long history shows at once; then all of it.
      const newest = await storage.listEvents(this.roomId, { limit: FIRST_SCREEN_EVENTS, descending: true });
      if (this.closed) return;
      if (newest.length === FIRST_SCREEN_EVENTS) this.setMessages(this.toMessages(newest.reverse()));
      events = await storage.listEvents(this.roomId);
    } catch (err) {
      console.error('[useRoom] init failed', err);
      return;
    }
    if (this.closed) return;
    const maxSeq = events.reduce((m, e) => Math.max(m, e.seq), 0);
    this.inBackground('read cursor write', storage.setReadCursor(this.roomId, maxSeq).then(this.deps.roomsChanged));
    this.setMessages(this.toMessages(events));
    const since = events.reduce((m, e) => Math.max(m, e.serverSeq ?? 0), 0);
    const link = this.deps.makeLink({
      url: this.deps.relayUrl(),
      room: this.roomId,
      device: this.device,
      ...(since > 0 ? { since } : {}),
      onMessage: (text) => {
        if (!this.closed) this.receive(text);
      },
      onStatus: (status) => {
        if (!this.closed) this.onStatus(status);
      },
    });
    this.link = link;
    link.connect();
  }

  /** Resolves once every history write started so far has ended, written or failed. */
  async historyWritten(): Promise<void> {
    await Promise.all(this.writes);
  }

  close(): void {
    this.closed = true;
    this.link?.close();
    this.link = null;
  }

  send(text: string): void {
    const trimmed = text.trim();
    if (trimmed === '' || !this.link) return;
    const id = newMessageId('local', this.now());
    const ts = this.now();
    this.store(id, ts, this.device, 'text', { content: trimmed, mentions: [] }, trimmed);
    this.setMessages([...this.messages, { id, device: this.device, text: trimmed, receivedAt: ts, fromSelf: true }]);
    this.summons.sent(trimmed, ts);
    this.link.send(trimmed);
  }

  sendAttachment(attachment: ChatAttachment): void {
    if (!this.link) return;
    const id = newMessageId('local', this.now());
    const ts = this.now();
    const frame = chatAttachmentFrame(attachment);
    this.store(id, ts, this.device, 'attachment', { content: frame, attachment }, attachmentPreview(attachment));
    this.setMessages([
      ...this.messages,
      { id, device: this.device, text: attachment.caption ?? '', receivedAt: ts, fromSelf: true, attachment },
    ]);
    this.link.send(frame);
  }

  sendRaw(text: string): void {
    this.link?.send(text);
  }

  /** One frame from the link; a fault in sorting it costs that frame only, never the link. */
  private receive(text: string): void {
    try {
      this.handleIncoming(text);
    } catch (err) {
      console.error('[useRoom] frame dropped', err);
    }
  }

  /** Reads one received frame and does what its kind asks. */
  handleIncoming(text: string): void {
    const now = this.now();
    const frame = readFrame(text);
    switch (frame.kind) {
      case 'presence':
        return this.setPeers(applyPresence(this.peers, frame, this.device));
      case 'approval-request': {
        const { kind: _kind, ...request } = frame;
        return this.append({
          id: 'appr_' + request.invocation_id,
          device: request.adapter_id,
          text: request.prompt,
          receivedAt: now,
          approvalRequest: request,
        });
      }
      case 'system':
        return this.append({
          id: 'sys_' + now.toString(36),
          device: 'system',
          text: frame.text,
          receivedAt: now,
          isSystem: true,
        });
      case 'control-echo':
        return;
      case 'terminal-resize-ack':
        return this.setMessages(applyResizeAck(this.messages, frame.invocation_id, frame.cols, frame.rows));
      case 'invocation-list':
        return this.setMessages(markStale(this.messages, frame.active));
      case 'agent-output':
        return this.gatherOutput(outputChunk(frame, this.deps.decoders), now);
      case 'agent-output-eof':
        return this.gatherEnd(endChunk(frame, this.deps.decoders), now);
      case 'legacy-agent-line': {
        const chunk = lineChunk(frame.line);
        return chunk.end ? this.gatherEnd(chunk, now) : this.gatherOutput(chunk, now);
      }
      case 'chat-attachment':
        return this.receiveAttachment(text, frame.attachment, now);
      case 'chat':
        return this.receiveChat(text, now);
      default:
        return unhandledFrame(frame);
    }
  }

  /** An invocation's output; a new run takes the oldest waiting summon of its adapter sent from here. */
  private gatherOutput(chunk: AgentChunk, now: number): void {
    this.setMessages(gatherAgent(this.messages, chunk, now, () => this.summons.claim(chunk.adapterId, now)));
  }

  /** An invocation's end: its message is complete, and whoever started it hears so. */
  private gatherEnd(chunk: AgentChunk, now: number): void {
    this.notifyAgentEnd(chunk.adapterId);
    this.gatherOutput(chunk, now);
  }

  /** A member's attachment: stored, announced and shown. */
  private receiveAttachment(text: string, attachment: ChatAttachment, now: number): void {
    const id = newMessageId('remote', now);
    const summary = attachmentSummary(attachment);
    this.store(id, now, 'peer', 'attachment', { content: text, attachment }, summary);
    this.notifyMember(text, summary);
    this.append({ id, device: 'peer', text: attachment.caption ?? '', receivedAt: now, attachment });
  }

  /** A member's text: stored, announced and shown. */
  private receiveChat(text: string, now: number): void {
    const id = newMessageId('remote', now);
    this.store(id, now, 'peer', 'text', { content: text, mentions: [] }, text);
    this.notifyMember(text, notifyBody(text));
    this.append({ id, device: 'peer', text, receivedAt: now });
  }

  private onStatus(status: WsStatus): void {
    this.view.setStatus(status);
    if (status !== 'open') return;
    this.openCount += 1;
    // After a loss, ask the daemons which runs survived; the queued texts follow.
    if (this.openCount >= 2) this.link?.send(invocationListQueryFrame());
  }

  /** Appends the event and then updates the preview, in the background. */
  private store(
    id: string,
    ts: number,
    senderId: string,
    type: StoredEvent['type'],
    body: StoredEvent['body'],
    preview: string,
  ): void {
    const event: StoredEvent = {
      seq: 0,
      blockId: id,
      serverSeq: null,
      roomId: this.roomId,
      ts,
      senderId,
      senderKind: 'human',
      type,
      body,
      sig: null,
    };
    this.inBackground(
      'history write',
      this.deps.getStorage().then(async (storage) => {
        await storage.appendEvent(event);
        await storage.bumpRoomActivity(this.roomId, preview.slice(0, PREVIEW_MAX), ts, 0, false);
        this.deps.roomsChanged();
      }),
    );
  }

  /**
   * A write the room does not wait for: the message stays on screen whatever becomes of it, so a
   * failure is only reported, for whoever wonders why the history lacks it after a reload.
   */
  private inBackground(what: string, write: Promise<void>): void {
    const tracked: Promise<void> = write
      .catch((err: unknown) => console.warn(`[useRoom] ${what} failed`, err))
      .finally(() => this.writes.delete(tracked));
    this.writes.add(tracked);
  }

  private notifyMember(frameText: string, body: string): void {
    const user = this.currentUser();
    const mentionedMe = user ? this.deps.mentions(frameText, user) : false;
    this.deps.notify({ roomId: this.roomId, title: '# ' + this.roomId, body, mentionedMe });
  }

  private notifyAgentEnd(adapterId: string): void {
    this.deps.notify({
      roomId: this.roomId,
      title: '@' + adapterId + ' 完成',
      body: '# ' + this.roomId,
      mentionedMe: true,
    });
  }

  private toMessages(events: StoredEvent[]): ChatMessage[] {
    return events.map((e) => storedToChat(e, this.device)).filter((m): m is ChatMessage => m !== null);
  }

  private append(message: ChatMessage): void {
    this.setMessages([...this.messages, message]);
  }

  private setMessages(messages: ChatMessage[]): void {
    if (messages === this.messages) return;
    this.messages = messages;
    this.view.setMessages(messages);
  }

  private setPeers(peers: Peer[]): void {
    if (peers === this.peers) return;
    this.peers = peers;
    this.view.setPeers(peers);
  }
}
