// The relay's client frames: every text frame the page sends or receives on /ws.
// A received frame is plain chat text or a JSON object keyed by "kind". Each parser below
// applies the checks the page requires of one kind and gives null when the frame is not
// that kind (the room session then tries the next kind, and plain chat text is the rest).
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

function parseObject(text: string): JsonObject | null {
  try {
    const value: unknown = JSON.parse(text);
    return isRecord(value) ? value : null;
  } catch {
    return null;
  }
}

/** Cheap text test first, then a parse and the kind check. */
function objectOfKind(text: string, kind: string, prefilter: 'brace' | 'quoted'): JsonObject | null {
  if (prefilter === 'brace' ? !text.startsWith('{') : !text.includes(`"${kind}"`)) return null;
  const obj = parseObject(text);
  return obj && obj.kind === kind ? obj : null;
}

/**
 * The frame when every field the page reads has its type; otherwise it is not that kind, and a
 * warning names the first field that failed.
 */
const accepted = (o: JsonObject | null, what: string, tests: FieldTests) => recordPassing('frames', what, o, tests);

const optional = <T>(o: JsonObject, field: string, test: (v: unknown) => v is T, what: string) =>
  optionalField('frames', what, o, field, test);

export function parsePresence(text: string): PresenceFrame | null {
  const o = accepted(objectOfKind(text, 'presence', 'brace'), 'presence frame', {
    event: isText,
    conn_id: isNumber,
    device_id: isText,
  });
  return (
    o && { kind: 'presence', event: o.event as string, conn_id: o.conn_id as number, device_id: o.device_id as string }
  );
}

const APPROVAL_FIELDS: FieldTests = {
  invocation_id: isText,
  caller_user_id: isText,
  room_id: isText,
  adapter_id: isText,
  prompt: isText,
  prompt_sha256: isText,
  expires_at: isNumber,
};

export function parseApprovalRequest(text: string): ApprovalRequestFrame | null {
  const o = accepted(objectOfKind(text, 'approval-request', 'quoted'), 'approval-request frame', APPROVAL_FIELDS);
  if (!o) return null;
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
}

export function parseSystem(text: string): SystemFrame | null {
  const o = accepted(objectOfKind(text, 'system', 'brace'), 'system frame', { text: isText });
  return o && { kind: 'system', text: o.text as string };
}

export function isControlEcho(text: string): boolean {
  if (!text.startsWith('{')) return false;
  const o = parseObject(text);
  return !!o && (CONTROL_KINDS as readonly unknown[]).includes(o.kind);
}

export function parseTerminalResizeAck(text: string): TerminalResizeAckFrame | null {
  const tests = { invocation_id: isText, cols: isNumber, rows: isNumber };
  const o = accepted(objectOfKind(text, 'terminal-resize-ack', 'quoted'), 'terminal-resize-ack frame', tests);
  return (
    o && {
      kind: 'terminal-resize-ack',
      invocation_id: o.invocation_id as string,
      cols: o.cols as number,
      rows: o.rows as number,
    }
  );
}

export function parseInvocationList(text: string): InvocationListFrame | null {
  const o = accepted(objectOfKind(text, 'invocation-list', 'quoted'), 'invocation-list frame', {
    active: Array.isArray,
  });
  return o && { kind: 'invocation-list', active: (o.active as unknown[]).filter(isText) };
}

function agentFrame(text: string, kind: 'agent-output' | 'agent-output-eof', tests: FieldTests): JsonObject | null {
  if (!text.includes('"agent-output')) return null;
  const o = parseObject(text);
  return o && o.kind === kind ? accepted(o, kind + ' frame', tests) : null;
}

export function parseAgentOutput(text: string): AgentOutputFrame | null {
  const o = agentFrame(text, 'agent-output', { adapter_id: isText, invocation_id: isText, data_b64: isText });
  return (
    o && {
      kind: 'agent-output',
      adapter_id: o.adapter_id as string,
      invocation_id: o.invocation_id as string,
      data_b64: o.data_b64 as string,
    }
  );
}

export function parseAgentOutputEof(text: string): AgentOutputEofFrame | null {
  const o = agentFrame(text, 'agent-output-eof', { adapter_id: isText, invocation_id: isText });
  if (!o) return null;
  const frame: AgentOutputEofFrame = {
    kind: 'agent-output-eof',
    adapter_id: o.adapter_id as string,
    invocation_id: o.invocation_id as string,
  };
  const reason = optional(o, 'reason', isText, 'agent-output-eof frame');
  if (reason !== undefined) frame.reason = reason;
  return frame;
}

const ATTACHMENT_FIELDS: FieldTests = {
  kind: (v) => v === 'image' || v === 'audio' || v === 'html',
  name: isText,
  mime: isText,
  dataUrl: (v) => isText(v) && v.startsWith('data:'),
  size: isNumber,
};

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

export function parseChatAttachment(text: string): ChatAttachmentFrame | null {
  const o = objectOfKind(text, 'chat-attachment', 'quoted');
  const attachment = o && readAttachment(o.attachment, 'chat-attachment frame');
  return attachment ? { kind: 'chat-attachment', attachment } : null;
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
