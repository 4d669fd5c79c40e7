import { describe, expect, it, vi } from 'vitest';
import {
  decodeBase64Strict,
  isControlEcho,
  parseAgentOutput,
  parseAgentOutputEof,
  parseApprovalRequest,
  parseChatAttachment,
  parseInvocationList,
  parseLegacyAgentLine,
  parsePresence,
  parseSystem,
  parseTerminalResizeAck,
  readFrame,
  terminalResizeFrame,
} from '../../src/features/room/frames';

const j = (o: unknown) => JSON.stringify(o);
const img = { kind: 'image', name: 'a.png', mime: 'image/png', dataUrl: 'data:image/png;base64,AA==', size: 1 };

describe('received frames', () => {
  it.each<[string, (t: string) => unknown, string, unknown]>([
    [
      'presence',
      parsePresence,
      j({ kind: 'presence', event: 'joined', conn_id: 3, device_id: 'usr_a' }),
      { kind: 'presence', event: 'joined', conn_id: 3, device_id: 'usr_a' },
    ],
    [
      'presence without text device',
      parsePresence,
      j({ kind: 'presence', event: 'joined', conn_id: 3, device_id: 5 }),
      null,
    ],
    [
      'presence after a blank',
      parsePresence,
      ' ' + j({ kind: 'presence', event: 'joined', conn_id: 3, device_id: 'x' }),
      null,
    ],
    ['system', parseSystem, j({ kind: 'system', text: 'no daemon' }), { kind: 'system', text: 'no daemon' }],
    ['system without text', parseSystem, j({ kind: 'system' }), null],
    [
      'resize ack',
      parseTerminalResizeAck,
      j({
        applied_at_ms: 1,
        cols: 80,
        invocation_id: 'i',
        kind: 'terminal-resize-ack',
        op: 'terminal_resize_ack',
        rows: 24,
      }),
      { kind: 'terminal-resize-ack', invocation_id: 'i', cols: 80, rows: 24 },
    ],
    [
      'resize ack with text cols',
      parseTerminalResizeAck,
      j({ kind: 'terminal-resize-ack', invocation_id: 'i', cols: '80', rows: 24 }),
      null,
    ],
    [
      'invocation list drops non-text ids',
      parseInvocationList,
      j({ active: ['a', 2, null, 'b'], kind: 'invocation-list', op: 'invocation_list' }),
      { kind: 'invocation-list', active: ['a', 'b'] },
    ],
    ['invocation list without array', parseInvocationList, j({ kind: 'invocation-list', active: 'a' }), null],
    [
      'agent output',
      parseAgentOutput,
      j({ kind: 'agent-output', adapter_id: 'echo', invocation_id: 'i', data_b64: 'aGk=' }),
      { kind: 'agent-output', adapter_id: 'echo', invocation_id: 'i', data_b64: 'aGk=' },
    ],
    [
      'agent output missing data',
      parseAgentOutput,
      j({ kind: 'agent-output', adapter_id: 'echo', invocation_id: 'i' }),
      null,
    ],
    [
      'agent eof is not output',
      parseAgentOutput,
      j({ kind: 'agent-output-eof', adapter_id: 'e', invocation_id: 'i' }),
      null,
    ],
    [
      'agent eof keeps any reason',
      parseAgentOutputEof,
      j({ kind: 'agent-output-eof', adapter_id: 'e', invocation_id: 'i', reason: 'agent-disconnect' }),
      { kind: 'agent-output-eof', adapter_id: 'e', invocation_id: 'i', reason: 'agent-disconnect' },
    ],
    [
      'agent eof without reason',
      parseAgentOutputEof,
      j({ kind: 'agent-output-eof', adapter_id: 'e', invocation_id: 'i' }),
      { kind: 'agent-output-eof', adapter_id: 'e', invocation_id: 'i' },
    ],
    [
      'attachment',
      parseChatAttachment,
      j({ kind: 'chat-attachment', attachment: img }),
      { kind: 'chat-attachment', attachment: img },
    ],
    [
      'attachment not a data URL',
      parseChatAttachment,
      j({ kind: 'chat-attachment', attachment: { ...img, dataUrl: 'https://x/a.png' } }),
      null,
    ],
    [
      'attachment of unknown kind',
      parseChatAttachment,
      j({ kind: 'chat-attachment', attachment: { ...img, kind: 'video' } }),
      null,
    ],
    ['plain text is no frame', parseSystem, 'hello {', null],
    ['broken JSON is no frame', parseAgentOutput, '{"kind":"agent-output",', null],
  ])('%s', (_name, parse, text, want) => {
    expect(parse(text)).toEqual(want);
  });

  it('takes an approval request with its seven fields as they come', () => {
    const frame = {
      kind: 'approval-request',
      invocation_id: 'inv_1',
      caller_user_id: 'usr_a',
      room_id: 'r',
      adapter_id: 'claude',
      prompt: 'fix it',
      prompt_sha256: 'ab'.repeat(32),
      expires_at: 1735689630000,
    };
    expect(parseApprovalRequest(j(frame))).toEqual(frame);
    expect(parseApprovalRequest(j({ ...frame, invocation_id: 7 }))).toBeNull();
  });

  it.each([
    ['approval-response', true],
    ['terminal-input', true],
    ['terminal-resize', true],
    ['cancel-invocation', true],
    ['invocation-list-query', true],
    ['agent-output', false],
  ])('echo of %s is recognised: %s', (kind, echo) => {
    expect(isControlEcho(j({ kind, invocation_id: 'i' }))).toBe(echo);
  });

  it.each<[string, unknown]>([
    ['[claude#inv_1] hello\nworld', { adapterId: 'claude', invocationId: 'inv_1', text: 'hello\nworld', isEnd: false }],
    ['[claude#inv_1]  <EOF> ', { adapterId: 'claude', invocationId: 'inv_1', text: ' <EOF> ', isEnd: true }],
    ['[cla ude#inv_1] x', null],
    ['[claude#] x', null],
    ['[claude#inv_1]x', null],
    ['x [claude#inv_1] y', null],
  ])('older agent line %j', (text, want) => {
    expect(parseLegacyAgentLine(text)).toEqual(want);
  });

  it('decodes standard base64 only', () => {
    expect(Array.from(decodeBase64Strict('AAEC'))).toEqual([0, 1, 2]);
    expect(decodeBase64Strict('')).toHaveLength(0);
    for (const bad of ['AAE', 'AA-_', 'AA==AA==', 'A A=']) expect(() => decodeBase64Strict(bad)).toThrow();
  });

  it('writes control frames with kind first', () => {
    expect(terminalResizeFrame('i', 80, 24)).toBe('{"kind":"terminal-resize","invocation_id":"i","cols":80,"rows":24}');
  });
});

// Each JSON type a field can hold; a field is tried with every one its kind does not take.
const JSON_TYPES: Record<string, unknown> = {
  absent: undefined,
  null: null,
  number: 7,
  text: 'x',
  boolean: true,
  array: [],
  object: { a: 1 },
};
const withField = (frame: Record<string, unknown>, field: string, value: unknown) => {
  const copy = { ...frame };
  if (value === undefined) delete copy[field];
  else copy[field] = value;
  return JSON.stringify(copy);
};

describe('received frames with a field of the wrong type', () => {
  const frames: [
    string,
    (t: string) => unknown,
    Record<string, unknown>,
    Record<string, 'text' | 'number' | 'array'>,
  ][] = [
    [
      'presence',
      parsePresence,
      { kind: 'presence', event: 'joined', conn_id: 3, device_id: 'usr_a' },
      { event: 'text', conn_id: 'number', device_id: 'text' },
    ],
    [
      'approval-request',
      parseApprovalRequest,
      {
        kind: 'approval-request',
        invocation_id: 'i',
        caller_user_id: 'u',
        room_id: 'r',
        adapter_id: 'a',
        prompt: 'p',
        prompt_sha256: 'h',
        expires_at: 5,
      },
      {
        invocation_id: 'text',
        caller_user_id: 'text',
        room_id: 'text',
        adapter_id: 'text',
        prompt: 'text',
        prompt_sha256: 'text',
        expires_at: 'number',
      },
    ],
    ['system', parseSystem, { kind: 'system', text: 'n' }, { text: 'text' }],
    [
      'terminal-resize-ack',
      parseTerminalResizeAck,
      { kind: 'terminal-resize-ack', invocation_id: 'i', cols: 80, rows: 24 },
      { invocation_id: 'text', cols: 'number', rows: 'number' },
    ],
    ['invocation-list', parseInvocationList, { kind: 'invocation-list', active: [] }, { active: 'array' }],
    [
      'agent-output',
      parseAgentOutput,
      { kind: 'agent-output', adapter_id: 'a', invocation_id: 'i', data_b64: 'aGk=' },
      { adapter_id: 'text', invocation_id: 'text', data_b64: 'text' },
    ],
    [
      'agent-output-eof',
      parseAgentOutputEof,
      { kind: 'agent-output-eof', adapter_id: 'a', invocation_id: 'i' },
      { adapter_id: 'text', invocation_id: 'text' },
    ],
  ];
  const cases = frames.flatMap(([kind, parse, frame, fields]) =>
    Object.entries(fields).flatMap(([field, type]) =>
      Object.entries(JSON_TYPES)
        .filter(([name]) => name !== type)
        .map(([name, value]) => [`${kind} with ${field} ${name}`, parse, withField(frame, field, value)] as const),
    ),
  );

  it.each(cases)('%s is not that kind', (_name, parse, text) => {
    expect(parse(text)).toBeNull();
  });

  it('reads an attachment field by field: required ones decide, optional ones of another type are left out', () => {
    const audio = { kind: 'audio', name: 'v.ogg', mime: 'audio/ogg', dataUrl: 'data:audio/ogg;base64,AA==', size: 1 };
    for (const [field, value] of [
      ['name', 5],
      ['mime', null],
      ['size', '1'],
      ['dataUrl', { a: 1 }],
      ['kind', ['image']],
    ] as const) {
      expect(parseChatAttachment(j({ kind: 'chat-attachment', attachment: { ...audio, [field]: value } }))).toBeNull();
    }
    expect(parseChatAttachment(j({ kind: 'chat-attachment', attachment: 'x' }))).toBeNull();
    const odd = { ...audio, caption: { text: 'hi' }, durationMs: '3', extra: { deep: [1] } };
    expect(parseChatAttachment(j({ kind: 'chat-attachment', attachment: odd }))).toEqual({
      kind: 'chat-attachment',
      attachment: audio,
    });
    const fine = { ...audio, caption: 'hi', durationMs: 3 };
    expect(parseChatAttachment(j({ kind: 'chat-attachment', attachment: fine }))).toEqual({
      kind: 'chat-attachment',
      attachment: fine,
    });
    expect(
      parseAgentOutputEof(j({ kind: 'agent-output-eof', adapter_id: 'a', invocation_id: 'i', reason: 7 })),
    ).toEqual({ kind: 'agent-output-eof', adapter_id: 'a', invocation_id: 'i' });
  });

  it('takes a frame whose fields have their types however deep its other members go', () => {
    const deep = '['.repeat(100_000) + ']'.repeat(100_000);
    const text = `{"kind":"system","text":"n","junk":${deep},"long":"${'x'.repeat(1 << 20)}"}`;
    expect(parseSystem(text)).toEqual({ kind: 'system', text: 'n' });
  });
});

describe('readFrame', () => {
  const approval = {
    kind: 'approval-request',
    invocation_id: 'inv_1',
    caller_user_id: 'usr_a',
    room_id: 'r',
    adapter_id: 'claude',
    prompt: 'fix it',
    prompt_sha256: 'ab',
    expires_at: 5,
  };
  const output = { kind: 'agent-output', adapter_id: 'echo', invocation_id: 'i', data_b64: 'aGk=' };

  it.each<[string, string, string]>([
    ['presence', j({ kind: 'presence', event: 'joined', conn_id: 3, device_id: 'usr_a' }), 'presence'],
    [
      'a presence after a blank (the brace comes first)',
      ' ' + j({ kind: 'presence', event: 'left', conn_id: 3, device_id: 'd' }),
      'chat',
    ],
    ['approval request', j(approval), 'approval-request'],
    ['an approval request after a blank', ' ' + j(approval), 'approval-request'],
    ['an approval request without its prompt', j({ ...approval, prompt: undefined }), 'chat'],
    ['system', j({ kind: 'system', text: 'x' }), 'system'],
    ['a system notice after a blank', ' ' + j({ kind: 'system', text: 'x' }), 'chat'],
    ['control echo', j({ kind: 'terminal-input', invocation_id: 'i', data: 'x' }), 'control-echo'],
    ['a control echo after a blank', ' ' + j({ kind: 'cancel-invocation', invocation_id: 'i' }), 'chat'],
    ['resize ack', j({ kind: 'terminal-resize-ack', invocation_id: 'i', cols: 80, rows: 24 }), 'terminal-resize-ack'],
    ['invocation list', j({ kind: 'invocation-list', active: ['i'] }), 'invocation-list'],
    ['agent output', j(output), 'agent-output'],
    ['agent output whose data is not base64', j({ ...output, data_b64: '***' }), 'chat'],
    ['end of output', j({ kind: 'agent-output-eof', adapter_id: 'e', invocation_id: 'i' }), 'agent-output-eof'],
    ['attachment', j({ kind: 'chat-attachment', attachment: img }), 'chat-attachment'],
    ['an attachment without its data', j({ kind: 'chat-attachment', attachment: { ...img, dataUrl: 7 } }), 'chat'],
    ['older agent line', '[claude#inv_1] hello', 'legacy-agent-line'],
    ['unknown kind', j({ kind: 'x' }), 'chat'],
    ['cut JSON', j(approval).slice(0, 40), 'chat'],
    ['JSON array', '[{"kind":"system","text":"x"}]', 'chat'],
    ['plain text', 'hello', 'chat'],
  ])('%s', (_name, text, kind) => {
    expect(readFrame(text).kind).toBe(kind);
  });

  it('gives each kind what its own parser gives, agent output with its bytes, the rest as the text', () => {
    expect(readFrame(j(approval))).toEqual(parseApprovalRequest(j(approval)));
    expect(readFrame(j(output))).toEqual({ ...output, bytes: new Uint8Array([104, 105]) });
    expect(readFrame('[claude#inv_1]  <EOF> ')).toEqual({
      kind: 'legacy-agent-line',
      line: { adapterId: 'claude', invocationId: 'inv_1', text: ' <EOF> ', isEnd: true },
    });
    expect(readFrame(' {"kind":"system","text":"x"}')).toEqual({ kind: 'chat', text: ' {"kind":"system","text":"x"}' });
  });

  it('parses a frame once, and plain text not at all', () => {
    const parse = vi.spyOn(JSON, 'parse');
    try {
      readFrame(j({ kind: 'chat-attachment', attachment: img }));
      readFrame(j({ kind: 'x' }));
      expect(parse).toHaveBeenCalledTimes(2);
      readFrame('hello');
      readFrame('[claude#inv_1] hello');
      expect(parse).toHaveBeenCalledTimes(2);
    } finally {
      parse.mockRestore();
    }
  });
});
