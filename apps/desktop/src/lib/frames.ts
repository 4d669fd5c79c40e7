// The relay's client frames: every text frame the page sends or receives on /ws.
// A received frame is plain chat text or a JSON object keyed by "kind". Each parser below
// applies the checks the page requires of one kind and gives null when the frame is not
// that kind (the room session then tries the next kind, and plain chat text is the rest).

export type ChatAttachment =
  | { kind: 'image'; name: string; mime: string; dataUrl: string; size: number; caption?: string }
  | { kind: 'audio'; name: string; mime: string; dataUrl: string; size: number; caption?: string; durationMs?: number }
  | { kind: 'html'; name: string; mime: string; dataUrl: string; size: number; caption?: string };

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

type JsonObject = Record<string, unknown>;

function parseObject(text: string): JsonObject | null {
  try {
    const value: unknown = JSON.parse(text);
    return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as JsonObject) : null;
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

const isText = (v: unknown): v is string => typeof v === 'string';
const isNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

export function parsePresence(text: string): PresenceFrame | null {
  const o = objectOfKind(text, 'presence', 'brace');
  if (!o || !isText(o.device_id)) return null;
  return { kind: 'presence', event: String(o.event), conn_id: o.conn_id as number, device_id: o.device_id };
}

export function parseApprovalRequest(text: string): ApprovalRequestFrame | null {
  const o = objectOfKind(text, 'approval-request', 'quoted');
  if (!o || !isText(o.invocation_id)) return null;
  return {
    kind: 'approval-request',
    invocation_id: o.invocation_id,
    caller_user_id: o.caller_user_id as string,
    room_id: o.room_id as string,
    adapter_id: o.adapter_id as string,
    prompt: o.prompt as string,
    prompt_sha256: o.prompt_sha256 as string,
    expires_at: o.expires_at as number,
  };
}

export function parseSystem(text: string): SystemFrame | null {
  const o = objectOfKind(text, 'system', 'brace');
  return o && isText(o.text) ? { kind: 'system', text: o.text } : null;
}

export function isControlEcho(text: string): boolean {
  if (!text.startsWith('{')) return false;
  const o = parseObject(text);
  return !!o && (CONTROL_KINDS as readonly unknown[]).includes(o.kind);
}

export function parseTerminalResizeAck(text: string): TerminalResizeAckFrame | null {
  const o = objectOfKind(text, 'terminal-resize-ack', 'quoted');
  if (!o || !isText(o.invocation_id) || !isNumber(o.cols) || !isNumber(o.rows)) return null;
  return { kind: 'terminal-resize-ack', invocation_id: o.invocation_id, cols: o.cols, rows: o.rows };
}

export function parseInvocationList(text: string): InvocationListFrame | null {
  const o = objectOfKind(text, 'invocation-list', 'quoted');
  if (!o || !Array.isArray(o.active)) return null;
  return { kind: 'invocation-list', active: o.active.filter(isText) };
}

export function parseAgentOutput(text: string): AgentOutputFrame | null {
  if (!text.includes('"agent-output')) return null;
  const o = parseObject(text);
  if (!o || o.kind !== 'agent-output') return null;
  if (!isText(o.adapter_id) || !isText(o.invocation_id) || !isText(o.data_b64)) return null;
  return { kind: 'agent-output', adapter_id: o.adapter_id, invocation_id: o.invocation_id, data_b64: o.data_b64 };
}

export function parseAgentOutputEof(text: string): AgentOutputEofFrame | null {
  if (!text.includes('"agent-output')) return null;
  const o = parseObject(text);
  if (!o || o.kind !== 'agent-output-eof') return null;
  if (!isText(o.adapter_id) || !isText(o.invocation_id)) return null;
  const frame: AgentOutputEofFrame = { kind: 'agent-output-eof', adapter_id: o.adapter_id, invocation_id: o.invocation_id };
  if (isText(o.reason)) frame.reason = o.reason;
  return frame;
}

export function isChatAttachment(value: unknown): value is ChatAttachment {
  if (value === null || typeof value !== 'object') return false;
  const a = value as JsonObject;
  return (
    (a.kind === 'image' || a.kind === 'audio' || a.kind === 'html') &&
    isText(a.name) &&
    isText(a.mime) &&
    isText(a.dataUrl) &&
    isNumber(a.size) &&
    a.dataUrl.startsWith('data:')
  );
}

export function parseChatAttachment(text: string): ChatAttachmentFrame | null {
  const o = objectOfKind(text, 'chat-attachment', 'quoted');
  return o && isChatAttachment(o.attachment) ? { kind: 'chat-attachment', attachment: o.attachment } : null;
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
