// Malformed input for the hardening tests: one valid frame of every kind the page receives, the
// table made from them (each field absent, of every other JSON type, deeply nested, very long),
// and seeded random mutations of them.

const PIXEL = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==';
const INVOCATION = 'inv_valid';

/** A valid frame of each received kind, as the relay would send it. */
export const VALID_FRAMES: Record<string, Record<string, unknown>> = {
  presence: { kind: 'presence', event: 'joined', conn_id: 900, device_id: 'anon-peer1' },
  'approval-request': {
    kind: 'approval-request',
    invocation_id: 'inv_card',
    caller_user_id: 'usr_someone',
    room_id: 'r',
    adapter_id: 'claude',
    prompt: 'fix it',
    prompt_sha256: 'ab'.repeat(32),
    expires_at: 4_102_444_800_000,
  },
  system: { kind: 'system', text: '没有在线的 daemon' },
  'approval-response': {
    kind: 'approval-response',
    invocation_id: INVOCATION,
    decision: 'approve',
    payload_b64: 'AA==',
    signature_b64: 'AA==',
    pubkey_b64: 'AA==',
  },
  'terminal-input': { kind: 'terminal-input', invocation_id: INVOCATION, data: 'ls\r' },
  'terminal-resize': { kind: 'terminal-resize', invocation_id: INVOCATION, cols: 80, rows: 24 },
  'cancel-invocation': { kind: 'cancel-invocation', invocation_id: INVOCATION },
  'invocation-list-query': { kind: 'invocation-list-query' },
  'terminal-resize-ack': {
    op: 'terminal_resize_ack',
    kind: 'terminal-resize-ack',
    invocation_id: INVOCATION,
    cols: 100,
    rows: 30,
    applied_at_ms: 1,
  },
  'invocation-list': { op: 'invocation_list', kind: 'invocation-list', active: [INVOCATION] },
  'agent-output': { kind: 'agent-output', adapter_id: 'echo', invocation_id: INVOCATION, data_b64: 'aGVsbG8=' },
  'agent-output-eof': { kind: 'agent-output-eof', adapter_id: 'echo', invocation_id: INVOCATION, reason: 'done' },
  'chat-attachment': {
    kind: 'chat-attachment',
    attachment: {
      kind: 'image',
      name: 'dot.png',
      mime: 'image/png',
      dataUrl: 'data:image/png;base64,' + PIXEL,
      size: 68,
      caption: '一个点',
    },
  },
};

function nested(depth: number): unknown {
  let v: unknown = 'bottom';
  for (let i = 0; i < depth; i++) v = i % 2 ? [v] : { v };
  return v;
}

/** A value of every JSON type, and the two that stress a reader: deep nesting and length. */
export const ODD_VALUES: Record<string, unknown> = {
  absent: undefined,
  null: null,
  number: 42,
  fraction: -1.5,
  text: 'x',
  'empty text': '',
  boolean: false,
  array: [1, 'a', null],
  object: { a: { b: 1 }, toString: 1 },
  deep: nested(1000),
  long: '长'.repeat(20_000),
};

const typeOf = (v: unknown) => (v === null ? 'null' : Array.isArray(v) ? 'array' : typeof v);

function replaced(obj: Record<string, unknown>, field: string, value: unknown): Record<string, unknown> {
  const copy = { ...obj };
  if (value === undefined) delete copy[field];
  else copy[field] = value;
  return copy;
}

export interface Malformed {
  name: string;
  text: string;
}

/**
 * Every field of every valid frame (and of the attachment inside one) replaced by each odd value
 * of another type, plus the frames that break the text itself.
 */
export function malformedFrames(): Malformed[] {
  const out: Malformed[] = [];
  for (const [kind, frame] of Object.entries(VALID_FRAMES)) {
    for (const field of Object.keys(frame)) {
      for (const [name, value] of Object.entries(ODD_VALUES)) {
        if (typeOf(value) === typeOf(frame[field]) && name !== 'deep' && name !== 'long') continue;
        out.push({ name: `${kind}.${field} ${name}`, text: JSON.stringify(replaced(frame, field, value)) });
      }
    }
  }
  const attachmentFrame = VALID_FRAMES['chat-attachment'];
  const attachment = attachmentFrame.attachment as Record<string, unknown>;
  for (const field of [...Object.keys(attachment), 'durationMs']) {
    for (const [name, value] of Object.entries(ODD_VALUES)) {
      if (typeOf(value) === typeOf(attachment[field])) continue;
      out.push({
        name: `chat-attachment.attachment.${field} ${name}`,
        text: JSON.stringify({ ...attachmentFrame, attachment: replaced(attachment, field, value) }),
      });
    }
  }
  const deepText = '['.repeat(50_000) + ']'.repeat(50_000);
  out.push(
    { name: 'system text nested 50,000 deep', text: `{"kind":"system","text":${deepText}}` },
    { name: 'unknown kind nested 50,000 deep', text: `{"kind":"x","v":${deepText}}` },
    {
      name: 'agent output of a megabyte',
      text: JSON.stringify({ ...VALID_FRAMES['agent-output'], data_b64: 'QUFB'.repeat(250_000) }),
    },
    { name: 'broken base64', text: JSON.stringify({ ...VALID_FRAMES['agent-output'], data_b64: '***' }) },
    { name: 'older agent line, long', text: '[echo#inv_line] ' + 'y'.repeat(50_000) },
    { name: 'older agent line, long adapter id', text: '[' + 'e'.repeat(50_000) + '#inv_line] x' },
    { name: 'cut JSON', text: JSON.stringify(VALID_FRAMES['approval-request']).slice(0, 40) },
    { name: 'JSON array', text: '[{"kind":"system","text":"x"}]' },
    { name: 'JSON null', text: 'null' },
  );
  return out;
}

/** mulberry32: a small seeded generator, so a failing run can be repeated from its seed. */
export function seededRandom(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

/** One random change to a valid frame: a field dropped, its type swapped, or a long or nested value. */
export function mutate(random: () => number): string {
  const pick = <T>(list: T[]): T => list[Math.floor(random() * list.length)];
  const frame = structuredClone(pick(Object.values(VALID_FRAMES)));
  // Now and then the change goes one level down, into the attachment.
  const target =
    frame.attachment !== undefined && random() < 0.5 ? (frame.attachment as Record<string, unknown>) : frame;
  const changes = 1 + Math.floor(random() * 3);
  for (let i = 0; i < changes; i++) {
    const field = random() < 0.9 ? pick(Object.keys(target)) : 'extra_' + Math.floor(random() * 10);
    const roll = random();
    if (roll < 0.25) delete target[field];
    else if (roll < 0.5)
      target[field] = pick([null, 0, -7.25, '', 'x', true, [], {}, [target[field]], { v: target[field] }]);
    else if (roll < 0.7) target[field] = 'z'.repeat(1 + Math.floor(random() * 5_000));
    else if (roll < 0.85) target[field] = nested(1 + Math.floor(random() * 300));
    else {
      // A value that belongs to some field of some frame, in the wrong place.
      const other = pick(Object.values(VALID_FRAMES));
      target[field] = other[pick(Object.keys(other))];
    }
  }
  const text = JSON.stringify(frame);
  // A few arrive cut short or with text in front, as a broken relay might send them.
  const shape = random();
  if (shape < 0.03) return text.slice(0, Math.floor(random() * text.length));
  if (shape < 0.05) return ' ' + text;
  return text;
}
