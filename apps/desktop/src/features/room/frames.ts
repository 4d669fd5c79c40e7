// The relay's client frames: every text frame the page sends or receives on /ws.
// A received frame is plain chat text or a JSON object keyed by "kind". readFrame parses it
// once and gives what it is; each kind's checks are one entry of READERS, and a frame that
// fails its kind's checks is not that kind (plain chat text is the rest).
// Every field the page reads later is checked for its type here, so no frame hands rendering
// code a value it cannot show.
import {
  describeValue,
  isNumber,
  isRecord,
  isText,
  optionalField,
  recordPassing,
  warnUnreadable,
  type FieldTests,
  type JsonObject,
} from '../../lib/checks';
import type { ChatAttachment } from '../../lib/stored-records';

export type { ChatAttachment };

export interface PresenceFrame {
  kind: 'presence';
  event: string;
  conn_id: number;
  device_id: string;
}

export interface ApprovalRequestFrame {
  kind: 'approval-request';
  invocation_id: string;
  caller_user_id: string;
  room_id: string;
  adapter_id: string;
  prompt: string;
  prompt_sha256: string;
  expires_at: number;
}

export interface SystemFrame {
  kind: 'system';
  text: string;
}

export interface TerminalResizeAckFrame {
  kind: 'terminal-resize-ack';
  invocation_id: string;
  cols: number;
  rows: number;
}

export interface InvocationListFrame {
  kind: 'invocation-list';
  active: string[];
}

export interface AgentOutputFrame {
  kind: 'agent-output';
  adapter_id: string;
  invocation_id: string;
  data_b64: string;
}

export interface AgentOutputEofFrame {
  kind: 'agent-output-eof';
  adapter_id: string;
  invocation_id: string;
  reason?: string;
}

export interface ChatAttachmentFrame {
  kind: 'chat-attachment';
  attachment: ChatAttachment;
}

export interface LegacyAgentLine {
  adapterId: string;
  invocationId: string;
  text: string;
  isEnd: boolean;
}

/** Control frames a page sends; the relay may hand them back, and the page drops them. */
export const CONTROL_KINDS = [
  'approval-response',
  'terminal-input',
  'terminal-resize',
  'cancel-invocation',
  'invocation-list-query',
] as const;

/** A JSON frame of a kind the page reads. */
type KindFrame =
  | PresenceFrame
  | ApprovalRequestFrame
  | SystemFrame
  | TerminalResizeAckFrame
  | InvocationListFrame
  | AgentOutputFrame
  | AgentOutputEofFrame
  | ChatAttachmentFrame;

type FrameKind = KindFrame['kind'];
type FrameOf<K extends FrameKind> = Extract<KindFrame, { kind: K }>;

/**
 * What one received text is. It is read once, by readFrame: a frame of a kind the page reads
 * (agent output with its bytes decoded), a control frame the relay handed back, an older agent
 * line, or plain chat text, which is everything else.
 */
export type ReceivedFrame =
  | Exclude<KindFrame, AgentOutputFrame>
  | (AgentOutputFrame & { bytes: Uint8Array })
  | { kind: 'control-echo' }
  | { kind: 'legacy-agent-line'; line: LegacyAgentLine }
  | { kind: 'chat'; text: string };

function parseObject(text: string): JsonObject | null {
  try {
    const value: unknown = JSON.parse(text);
    return isRecord(value) ? value : null;
  } catch {
    return null;
  }
}

/**
 * The frame when every field the page reads has its type; otherwise it is not that kind, and a
 * warning names the first field that failed.
 */
const accepted = (o: JsonObject, what: string, tests: FieldTests) => recordPassing('frames', what, o, tests);

const optional = <T>(o: JsonObject, field: string, test: (v: unknown) => v is T, what: string) =>
  optionalField('frames', what, o, field, test);

// Cheap text tests a frame of a kind passes before it is parsed.
const startsWithBrace = (text: string) => text.startsWith('{');
const quotes = (kind: string) => (text: string) => text.includes(`"${kind}"`);
const namesAgentOutput = (text: string) => text.includes('"agent-output');

const APPROVAL_FIELDS: FieldTests = {
  invocation_id: isText,
  caller_user_id: isText,
  room_id: isText,
  adapter_id: isText,
  prompt: isText,
  prompt_sha256: isText,
  expires_at: isNumber,
};

const ATTACHMENT_FIELDS: FieldTests = {
  kind: (v) => v === 'image' || v === 'audio' || v === 'html',
  name: isText,
  mime: isText,
  dataUrl: (v) => isText(v) && v.startsWith('data:'),
  size: isNumber,
};

/** One kind's checks: the text test before the parse, and the reading of the parsed object. */
interface KindReader<F> {
  passes: (text: string) => boolean;
  read: (o: JsonObject) => F | null;
}

const READERS: { [K in FrameKind]: KindReader<FrameOf<K>> } = {
  presence: {
    passes: startsWithBrace,
    read(o) {
      if (!accepted(o, 'presence frame', { event: isText, conn_id: isNumber, device_id: isText })) return null;
      return {
        kind: 'presence',
        event: o.event as string,
        conn_id: o.conn_id as number,
        device_id: o.device_id as string,
      };
    },
  },
  'approval-request': {
    passes: quotes('approval-request'),
    read(o) {
      if (!accepted(o, 'approval-request frame', APPROVAL_FIELDS)) return null;
      return {
        kind: 'approval-request',
        invocation_id: o.invocation_id as string,
        caller_user_id: o.caller_user_id as string,
        room_id: o.room_id as string,
        adapter_id: o.adapter_id as string,
        prompt: o.prompt as string,
        prompt_sha256: o.prompt_sha256 as string,
        expires_at: o.expires_at as number,
      };
    },
  },
  system: {
    passes: startsWithBrace,
    read: (o) => (accepted(o, 'system frame', { text: isText }) ? { kind: 'system', text: o.text as string } : null),
  },
  'terminal-resize-ack': {
    passes: quotes('terminal-resize-ack'),
    read(o) {
      const tests = { invocation_id: isText, cols: isNumber, rows: isNumber };
      if (!accepted(o, 'terminal-resize-ack frame', tests)) return null;
      return {
        kind: 'terminal-resize-ack',
        invocation_id: o.invocation_id as string,
        cols: o.cols as number,
        rows: o.rows as number,
      };
    },
  },
  'invocation-list': {
    passes: quotes('invocation-list'),
    read(o) {
      if (!accepted(o, 'invocation-list frame', { active: Array.isArray })) return null;
      return { kind: 'invocation-list', active: (o.active as unknown[]).filter(isText) };
    },
  },
  'agent-output': {
    passes: namesAgentOutput,
    read(o) {
      if (!accepted(o, 'agent-output frame', { adapter_id: isText, invocation_id: isText, data_b64: isText }))
        return null;
      return {
        kind: 'agent-output',
        adapter_id: o.adapter_id as string,
        invocation_id: o.invocation_id as string,
        data_b64: o.data_b64 as string,
      };
    },
  },
  'agent-output-eof': {
    passes: namesAgentOutput,
    read(o) {
      if (!accepted(o, 'agent-output-eof frame', { adapter_id: isText, invocation_id: isText })) return null;
      const frame: AgentOutputEofFrame = {
        kind: 'agent-output-eof',
        adapter_id: o.adapter_id as string,
        invocation_id: o.invocation_id as string,
      };
      const reason = optional(o, 'reason', isText, 'agent-output-eof frame');
      if (reason !== undefined) frame.reason = reason;
      return frame;
    },
  },
  'chat-attachment': {
    passes: quotes('chat-attachment'),
    read(o) {
      const attachment = readAttachment(o.attachment, 'chat-attachment frame');
      return attachment ? { kind: 'chat-attachment', attachment } : null;
    },
  },
};

const isFrameKind = (kind: unknown): kind is FrameKind => typeof kind === 'string' && Object.hasOwn(READERS, kind);
const isControlKind = (kind: unknown) => (CONTROL_KINDS as readonly unknown[]).includes(kind);

/** The frame of that kind the parsed text is, or null. */
function readKind<K extends FrameKind>(kind: K, text: string, o: JsonObject | null): FrameOf<K> | null {
  const reader: KindReader<FrameOf<K>> = READERS[kind];
  return o && o.kind === kind && reader.passes(text) ? reader.read(o) : null;
}

/** The text as a frame of that kind, or null: the cheap text test first, then the parse. */
function parseKind<K extends FrameKind>(kind: K, text: string): FrameOf<K> | null {
  return READERS[kind].passes(text) ? readKind(kind, text, parseObject(text)) : null;
}

// A JSON object's text opens with "{", after JSON's own blanks.
const JSON_OBJECT_START = /^[ \t\n\r]*\{/;

/** What the parsed JSON object is, or null when it is no frame the page reads. */
function readObject(text: string, o: JsonObject): ReceivedFrame | null {
  if (isControlKind(o.kind)) return startsWithBrace(text) ? { kind: 'control-echo' } : null;
  if (!isFrameKind(o.kind)) return null;
  const frame = readKind(o.kind, text, o);
  if (frame?.kind !== 'agent-output') return frame;
  // Output whose data is not standard base64 is no output.
  try {
    return { ...frame, bytes: decodeBase64Strict(frame.data_b64) };
  } catch {
    return null;
  }
}

/** One received text, parsed once and sorted by what it is; plain chat text is the rest. */
export function readFrame(text: string): ReceivedFrame {
  const o = JSON_OBJECT_START.test(text) ? parseObject(text) : null;
  const frame = o && readObject(text, o);
  if (frame) return frame;
  const line = parseLegacyAgentLine(text);
  return line ? { kind: 'legacy-agent-line', line } : { kind: 'chat', text };
}

/** For the default of a switch over every kind: a frame of a kind nobody reads is a fault. */
export function unhandledFrame(frame: never): never {
  throw new Error(`frame of unhandled kind ${JSON.stringify((frame as { kind?: unknown }).kind)}`);
}

export const parsePresence = (text: string) => parseKind('presence', text);
export const parseApprovalRequest = (text: string) => parseKind('approval-request', text);
export const parseSystem = (text: string) => parseKind('system', text);
export const parseTerminalResizeAck = (text: string) => parseKind('terminal-resize-ack', text);
export const parseInvocationList = (text: string) => parseKind('invocation-list', text);
export const parseAgentOutput = (text: string) => parseKind('agent-output', text);
export const parseAgentOutputEof = (text: string) => parseKind('agent-output-eof', text);
export const parseChatAttachment = (text: string) => parseKind('chat-attachment', text);

export function isControlEcho(text: string): boolean {
  if (!startsWithBrace(text)) return false;
  const o = parseObject(text);
  return !!o && isControlKind(o.kind);
}

/**
 * An attachment as the page keeps it: the fields it reads, checked, and nothing else. An
 * optional caption or duration of the wrong type is left out; null when a required field fails.
 */
export function readAttachment(value: unknown, what = 'attachment'): ChatAttachment | null {
  if (!isRecord(value)) {
    if (value !== undefined) warnUnreadable('frames', `${what} not taken: it is ${describeValue(value)}`);
    return null;
  }
  const a = accepted(value, what, ATTACHMENT_FIELDS);
  if (!a) return null;
  const out = { kind: a.kind, name: a.name, mime: a.mime, dataUrl: a.dataUrl, size: a.size } as ChatAttachment;
  const caption = optional(a, 'caption', isText, what);
  if (caption !== undefined) out.caption = caption;
  if (out.kind === 'audio') {
    const durationMs = optional(a, 'durationMs', isNumber, what);
    if (durationMs !== undefined) out.durationMs = durationMs;
  }
  return out;
}

const LEGACY_LINE = /^\[([^#\]\s]+)#([^\]\s]+)\] ([\s\S]*)$/;

export function parseLegacyAgentLine(text: string): LegacyAgentLine | null {
  const m = LEGACY_LINE.exec(text);
  if (!m) return null;
  return { adapterId: m[1], invocationId: m[2], text: m[3], isEnd: m[3].trim() === '<EOF>' };
}

/** Standard base64 with padding; throws on anything else. */
export function decodeBase64Strict(b64: string): Uint8Array {
  if (b64.length % 4 !== 0 || !/^[A-Za-z0-9+/]*={0,2}$/.test(b64)) throw new Error('invalid base64');
  const bin = atob(b64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

// Outgoing control frames, keys in the order the relay documents ("kind" first).

export function cancelInvocationFrame(invocationId: string): string {
  return JSON.stringify({ kind: 'cancel-invocation', invocation_id: invocationId });
}

export function terminalInputFrame(invocationId: string, data: string): string {
  return JSON.stringify({ kind: 'terminal-input', invocation_id: invocationId, data });
}

export function terminalResizeFrame(invocationId: string, cols: number, rows: number): string {
  return JSON.stringify({ kind: 'terminal-resize', invocation_id: invocationId, cols, rows });
}

export function invocationListQueryFrame(): string {
  return JSON.stringify({ kind: 'invocation-list-query' });
}

export function chatAttachmentFrame(attachment: ChatAttachment): string {
  return JSON.stringify({ kind: 'chat-attachment', attachment });
}
