// The room session against a real (in-memory IndexedDB) history store and a scripted link:
// frame classification in its fixed order, agent output gathering, history mapping, sending,
// openings and reconnects.
import 'fake-indexeddb/auto';
import { IDBFactory } from 'fake-indexeddb';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { AuthUser } from '../../src/features/account/auth-api';
import type { NotifyInput } from '../../src/features/account/notifications';
import {
  AgentOutputDecoders,
  RoomSession,
  storedToChat,
  type ChatMessage,
  type Peer,
  type RoomLink,
} from '../../src/features/room/room-session';
import { newRoom, type Storage, type StoredEvent } from '../../src/lib/storage';
import { openIndexedDbStorage } from '../../src/lib/storage/indexed-db';
import type { WsClientOptions, WsStatus } from '../../src/features/room/ws-client';

/** A stored text event: a message of mine in the lobby, with what each test changes. */
function storedEvent(fields: Partial<StoredEvent> = {}): StoredEvent {
  return {
    seq: 0,
    blockId: 'local_1',
    serverSeq: null,
    roomId: 'lobby',
    ts: 1,
    senderId: 'usr_me',
    senderKind: 'human',
    type: 'text',
    body: { content: '', mentions: [] },
    sig: null,
    ...fields,
  };
}

class ScriptedLink implements RoomLink {
  sent: string[] = [];
  connected = false;
  closed = false;
  constructor(readonly opts: WsClientOptions) {}
  connect() {
    this.connected = true;
  }
  send(text: string) {
    this.sent.push(text);
  }
  close() {
    this.closed = true;
  }
  status(s: WsStatus) {
    this.opts.onStatus?.(s);
  }
  receive(text: string) {
    this.opts.onMessage(text);
  }
}

const b64 = (bytes: number[] | string) =>
  Buffer.from(typeof bytes === 'string' ? Buffer.from(bytes, 'utf8') : Uint8Array.from(bytes)).toString('base64');
const output = (inv: string, data: string, adapter = 'echo') =>
  JSON.stringify({ kind: 'agent-output', adapter_id: adapter, invocation_id: inv, data_b64: data });
const eof = (inv: string, reason?: string) =>
  JSON.stringify({ kind: 'agent-output-eof', adapter_id: 'echo', invocation_id: inv, ...(reason ? { reason } : {}) });

let storage: Storage;
let links: ScriptedLink[];
let notes: NotifyInput[];
let changes: number;
/** The page's decoders: one set for every opening a test makes. */
let decoders: AgentOutputDecoders;

interface Opened {
  session: RoomSession;
  link: () => ScriptedLink;
  messages: () => ChatMessage[];
  peers: () => Peer[];
  statuses: WsStatus[];
  renders: ChatMessage[][];
}

async function open(
  roomId = 'lobby',
  device = 'usr_me',
  user: AuthUser | null = null,
  getStorage = () => Promise.resolve(storage),
): Promise<Opened> {
  const renders: ChatMessage[][] = [];
  let peers: Peer[] = [];
  const statuses: WsStatus[] = [];
  const session = new RoomSession(
    roomId,
    device,
    () => user,
    { setMessages: (m) => renders.push(m), setPeers: (p) => (peers = p), setStatus: (s) => statuses.push(s) },
    {
      getStorage,
      decoders,
      makeLink: (opts) => {
        const l = new ScriptedLink(opts);
        links.push(l);
        return l;
      },
      relayUrl: () => 'ws://relay.test/ws',
      notify: (n) => notes.push(n),
      mentions: (text, u) => text.includes('@' + u.username),
      roomsChanged: () => changes++,
      now: () => 1_700_000_000_000,
    },
  );
  await session.open();
  const link = links[links.length - 1];
  return {
    session,
    link: () => link,
    messages: () => renders[renders.length - 1] ?? [],
    peers: () => peers,
    statuses,
    renders,
  };
}

beforeEach(async () => {
  storage = await openIndexedDbStorage(new IDBFactory());
  links = [];
  notes = [];
  changes = 0;
  decoders = new AgentOutputDecoders();
});

describe('classifying received frames', () => {
  it('keeps peers by connection, ignores its own device, and drops echoes without a trace', async () => {
    const r = await open();
    const presence = (event: string, conn: number, device: string) =>
      JSON.stringify({ kind: 'presence', event, conn_id: conn, device_id: device });
    r.link().receive(presence('joined', 4, 'usr_a'));
    r.link().receive(presence('joined', 4, 'usr_a'));
    r.link().receive(presence('joined', 5, 'usr_me'));
    r.link().receive(presence('joined', 6, 'anon-x'));
    expect(r.peers()).toEqual([
      { conn_id: 4, device_id: 'usr_a' },
      { conn_id: 6, device_id: 'anon-x' },
    ]);
    r.link().receive(presence('left', 4, 'usr_a'));
    expect(r.peers()).toEqual([{ conn_id: 6, device_id: 'anon-x' }]);
    for (const kind of [
      'approval-response',
      'terminal-input',
      'terminal-resize',
      'cancel-invocation',
      'invocation-list-query',
    ]) {
      r.link().receive(JSON.stringify({ kind, invocation_id: 'i' }));
    }
    expect(r.messages()).toEqual([]);
    await r.session.historyWritten();
    expect(await storage.listEvents('lobby')).toEqual([]);
  });

  it('shows approval requests and notices without storing them; a blank before "{" makes plain chat', async () => {
    const r = await open();
    const request = {
      invocation_id: 'inv1',
      caller_user_id: 'usr_me',
      room_id: 'lobby',
      adapter_id: 'claude',
      prompt: 'fix it',
      prompt_sha256: 'ab',
      expires_at: 5,
    };
    r.link().receive(JSON.stringify({ kind: 'approval-request', ...request }));
    r.link().receive(JSON.stringify({ kind: 'system', text: '没有 daemon' }));
    r.link().receive(' {"kind":"system","text":"x"}');
    const [card, notice, chat] = r.messages();
    expect(card).toMatchObject({ id: 'appr_inv1', device: 'claude', text: 'fix it', approvalRequest: request });
    expect(notice).toMatchObject({ device: 'system', text: '没有 daemon', isSystem: true });
    expect(chat).toMatchObject({ device: 'peer', text: ' {"kind":"system","text":"x"}' });
    expect(chat.id).toMatch(/^remote_[0-9a-z]+_[0-9a-z]{6}$/);
    await r.session.historyWritten();
    expect((await storage.listEvents('lobby')).map((e) => e.blockId)).toEqual([chat.id]);
    expect(notes).toEqual([
      { roomId: 'lobby', title: '# lobby', body: ' {"kind":"system","text":"x"}', mentionedMe: false },
    ]);
  });

  it('stores a member text and attachment with previews, notifications and the mention test', async () => {
    await storage.upsertRoom(newRoom('lobby', 'Lobby'));
    const user = { id: 'usr_me', email: 'me@x', display_name: null, username: 'meme', avatar_url: null };
    const r = await open('lobby', 'usr_me', user);
    const long = 'hey @meme ' + 'x'.repeat(140);
    r.link().receive(long);
    const attachment = {
      kind: 'image',
      name: 'cat.png',
      mime: 'image/png',
      dataUrl: 'data:image/png;base64,AA==',
      size: 1,
    };
    r.link().receive(JSON.stringify({ kind: 'chat-attachment', attachment }));
    r.link().receive(
      JSON.stringify({ kind: 'chat-attachment', attachment: { ...attachment, dataUrl: 'http://x/cat.png' } }),
    );
    await r.session.historyWritten();
    expect(notes.map((n) => [n.body.length, n.mentionedMe])).toEqual([
      [81, true],
      ['发送了一张图片: cat.png'.length, false],
      [expect.any(Number), false],
    ]);
    expect(notes[0].body.endsWith('…')).toBe(true);
    const events = await storage.listEvents('lobby');
    expect(events.map((e) => [e.type, e.senderId])).toEqual([
      ['text', 'peer'],
      ['attachment', 'peer'],
      ['text', 'peer'],
    ]);
    expect(r.messages()[1].attachment).toEqual(attachment);
    expect(r.messages()[2].attachment).toBeUndefined();
    const room = (await storage.getRoom('lobby'))!;
    expect(room.lastMsgText!.startsWith('{"kind":"chat-attachment"')).toBe(true);
    expect(room.lastMsgText!.length).toBe(120);
  });

  it('gathers output per invocation through one streaming decoder, ends it, and notes resize acks', async () => {
    const r = await open();
    const euro = [0xe2, 0x82, 0xac];
    r.link().receive(output('inv1', b64([0x61, euro[0]])));
    r.link().receive(output('inv2', b64('other')));
    r.link().receive(output('inv1', b64(euro.slice(1))));
    r.link().receive(
      JSON.stringify({ kind: 'terminal-resize-ack', invocation_id: 'inv1', cols: 100, rows: 30, op: 'x' }),
    );
    r.link().receive(eof('inv1', 'done'));
    r.link().receive(output('inv1', b64('late')));
    r.link().receive(eof('inv3', 'timeout_kill'));
    r.link().receive(output('inv4', '***'));
    const list = r.messages();
    expect(list.map((m) => [m.id, m.text, m.isComplete, m.eofReason])).toEqual([
      ['agent_inv1', 'a€late', true, 'done'],
      ['agent_inv2', 'other', false, undefined],
      ['agent_inv3', '', true, 'timeout_kill'],
      [expect.stringMatching(/^remote_/), output('inv4', '***'), undefined, undefined],
    ]);
    expect(list[0]).toMatchObject({
      device: 'echo',
      isAgent: true,
      invocationId: 'inv1',
      resizeAck: { cols: 100, rows: 30 },
    });
    expect(notes.filter((n) => n.title === '@echo 完成')).toEqual([
      { roomId: 'lobby', title: '@echo 完成', body: '# lobby', mentionedMe: true },
      { roomId: 'lobby', title: '@echo 完成', body: '# lobby', mentionedMe: true },
    ]);
  });

  it('marks the runs this page summoned, oldest summon first and by its prompt, and no other run', async () => {
    const r = await open();
    r.session.send('@bash terminal');
    r.session.send('  @bash ls -la ');
    r.session.send('@echo hello');
    r.session.send('@bash   --interactive  top');
    r.session.send('hello @bash interactive');
    r.link().receive(output('own-term', b64('$ '), 'bash'));
    r.link().receive(output('own-once', b64('total 0'), 'bash'));
    r.link().receive(output('own-echo', b64('hello'), 'echo'));
    r.link().receive(output('own-third', b64('x'), 'bash'));
    r.link().receive(output('theirs', b64('$ '), 'bash'));
    r.link().receive(output('theirs-echo', b64('hi'), 'echo'));
    const marks = r
      .messages()
      .filter((m) => m.invocationId !== undefined)
      .map((m) => [m.invocationId, m.summonedHere]);
    expect(marks).toEqual([
      ['own-term', 'terminal'],
      ['own-once', 'one-shot'],
      ['own-echo', 'one-shot'],
      ['own-third', 'terminal'],
      ['theirs', undefined],
      ['theirs-echo', undefined],
    ]);
  });

  it('keeps only the end of a long output that its block can show again, and counts all of it', async () => {
    const r = await open();
    const line = 'y\n';
    const chunk = line.repeat(32 * 1024);
    for (let i = 0; i < 64; i += 1) r.link().receive(output('flood', b64(chunk), 'bash'));
    r.link().receive(output('flood', b64('DONE\n'), 'bash'));
    const [m] = r.messages();
    expect(m.outputLength).toBe(64 * chunk.length + 5);
    expect(m.text.length).toBeLessThanOrEqual(1 << 20);
    expect(m.text.endsWith(line.repeat(1000) + 'DONE\n')).toBe(true);
  });

  it('decodes a character split across leaving the room and entering it again', async () => {
    const zhong = [0xe4, 0xb8, 0xad];
    const first = await open();
    first.link().receive(output('inv1', b64(zhong.slice(0, 2))));
    first.session.close();
    const again = await open();
    again.link().receive(output('inv1', b64([...zhong.slice(2), 0x62])));
    expect(again.messages().map((m) => m.text)).toEqual(['中b']);
  });

  it('gathers older agent lines and drops their end lines on reload', async () => {
    const r = await open();
    r.link().receive('[echo#i9] hello ');
    r.link().receive('[echo#i9] world');
    r.link().receive('[echo#i9]  <EOF> ');
    expect(r.messages()).toEqual([
      expect.objectContaining({ id: 'agent_i9', text: 'hello world', isComplete: true, invocationId: 'i9' }),
    ]);
  });
});

describe('reconnects', () => {
  it('asks for the active runs at every reopening, ahead of queued texts, and marks the missing ones stale', async () => {
    const r = await open();
    r.link().status('connecting');
    r.link().status('open');
    expect(r.link().sent).toEqual([]);
    r.link().receive(output('run', b64('x')));
    r.link().receive(output('kept', b64('y')));
    r.link().receive(output('done', b64('z')));
    r.link().receive(eof('done'));
    r.link().status('reconnecting');
    r.link().status('open');
    expect(r.link().sent).toEqual(['{"kind":"invocation-list-query"}']);
    expect(r.statuses).toEqual(['connecting', 'open', 'reconnecting', 'open']);

    const before = r.messages();
    r.link().receive(JSON.stringify({ kind: 'invocation-list', active: ['run', 'kept', 7], op: 'invocation_list' }));
    expect(r.messages()).toBe(before);
    r.link().receive(JSON.stringify({ kind: 'invocation-list', active: ['kept'] }));
    expect(r.messages().map((m) => [m.invocationId, !!m.stale])).toEqual([
      ['run', true],
      ['kept', false],
      ['done', false],
    ]);
    r.link().receive(eof('run', 'agent-disconnect'));
    expect(r.messages()[0]).toMatchObject({ stale: false, isComplete: true, eofReason: 'agent-disconnect' });
  });
});

describe('sending and history', () => {
  it('sends trimmed texts and attachments, stores them, and shows them again after a reopening', async () => {
    await storage.upsertRoom(newRoom('lobby', 'Lobby'));
    const first = await open();
    first.session.send('   ');
    first.session.send('  hi  ');
    const attachment = {
      kind: 'audio' as const,
      name: 'v.webm',
      mime: 'audio/webm',
      dataUrl: 'data:audio/webm;base64,AA==',
      size: 1,
    };
    first.session.sendAttachment(attachment);
    expect(first.link().sent).toEqual(['hi', JSON.stringify({ kind: 'chat-attachment', attachment })]);
    expect(first.messages().map((m) => [m.text, m.fromSelf])).toEqual([
      ['hi', true],
      ['', true],
    ]);
    await first.session.historyWritten();
    expect((await storage.getRoom('lobby'))!.lastMsgText).toBe('[语音]');
    first.session.close();
    expect(first.link().closed).toBe(true);

    const again = await open();
    expect(again.messages().map((m) => [m.id.startsWith('local_'), m.text, m.fromSelf, m.attachment?.name])).toEqual([
      [true, 'hi', true, undefined],
      [true, '', true, 'v.webm'],
    ]);
    // The same events seen by another device of the room are not its own.
    const elsewhere = await open('lobby', 'usr_other');
    expect(elsewhere.messages().map((m) => m.fromSelf)).toEqual([false, false]);
    expect(again.link().opts).not.toHaveProperty('since');
    await Promise.all([again.session.historyWritten(), elsewhere.session.historyWritten()]);
    expect((await storage.getRoom('lobby'))!.readCursor).toBe(2);
    expect(changes).toBeGreaterThanOrEqual(4);
  });

  it('sends nothing before the link exists, and a closed opening never makes one', async () => {
    let release!: (s: Storage) => void;
    const pending = new Promise<Storage>((r) => (release = r));
    const opened = open('lobby', 'usr_me', null, () => pending);
    await Promise.resolve();
    expect(links).toHaveLength(0);
    release(storage);
    const r = await opened;
    expect(links).toHaveLength(1);

    let releaseSlow!: (s: Storage) => void;
    const slow = new RoomSession(
      'slow',
      'usr_me',
      () => null,
      { setMessages: vi.fn(), setPeers: vi.fn(), setStatus: vi.fn() },
      {
        getStorage: () => new Promise<Storage>((res) => (releaseSlow = res)),
        decoders,
        makeLink: () => {
          throw new Error('a closed opening made a link');
        },
        relayUrl: () => '',
        notify: vi.fn(),
        mentions: () => false,
        roomsChanged: vi.fn(),
      },
    );
    slow.send('too early');
    const done = slow.open();
    slow.close();
    releaseSlow(storage);
    await done;
    r.session.close();
    r.link().receive('after close');
    expect(r.messages()).toEqual([]);
  });

  it('shows the newest screen of a long history first, then all of it in order, before the link is made', async () => {
    const text = (i: number) => storedEvent({ blockId: `local_${i}`, ts: i, body: { content: `t${i}`, mentions: [] } });
    for (let i = 0; i < 100; i++) await storage.appendEvent(text(i));
    const r = await open();
    expect(r.renders.map((list) => [list.length, list[0].text, list[list.length - 1].text])).toEqual([
      [60, 't40', 't99'],
      [100, 't0', 't99'],
    ]);
    // The same messages both times, so the list keeps their entries (keyed by id) as they are.
    expect(r.renders[1].slice(40)).toEqual(r.renders[0]);
    expect(links).toHaveLength(1);

    // A history shorter than a screen is shown once.
    await storage.appendEvent({ ...text(0), blockId: 'local_other', roomId: 'other' });
    expect((await open('other')).renders.map((list) => list.length)).toEqual([1]);
  });

  it('reports failed history writes as warnings and keeps the room going', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.spyOn(storage, 'setReadCursor').mockRejectedValueOnce(new Error('locked'));
    const r = await open();
    vi.spyOn(storage, 'appendEvent').mockRejectedValue(new Error('disk full'));
    r.session.send('hi');
    r.link().receive('hello');
    await r.session.historyWritten();
    expect(warn.mock.calls).toEqual([
      ['[useRoom] read cursor write failed', new Error('locked')],
      ['[useRoom] history write failed', new Error('disk full')],
      ['[useRoom] history write failed', new Error('disk full')],
    ]);
    expect(r.messages().map((m) => m.text)).toEqual(['hi', 'hello']);
    expect(r.link().sent).toEqual(['hi']);
    expect(await storage.listEvents('lobby')).toEqual([]);
    warn.mockRestore();
  });

  it('logs a store failure and gets no link', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    const r = await open('lobby', 'usr_me', null, () => Promise.reject(new Error('no db')));
    expect(log).toHaveBeenCalledWith('[useRoom] init failed', expect.any(Error));
    expect(links).toHaveLength(0);
    r.session.send('hi');
    log.mockRestore();
  });

  it.each<[string, StoredEvent['body'], StoredEvent['type'], Partial<ChatMessage> | null]>([
    [
      'control echo',
      { content: '{"kind":"terminal-input","invocation_id":"i","data":"x"}', mentions: [] },
      'text',
      null,
    ],
    [
      'relay notice',
      { content: '{"kind":"system","text":"n"}', mentions: [] },
      'text',
      { device: 'system', text: 'n', isSystem: true },
    ],
    [
      'older agent line',
      { content: '[echo#i1] out', mentions: [] },
      'text',
      { device: 'echo', text: 'out', isAgent: true },
    ],
    ['older end line', { content: '[echo#i1] <EOF>', mentions: [] }, 'text', null],
    [
      'attachment frame text',
      {
        content:
          '{"kind":"chat-attachment","attachment":{"kind":"html","name":"a.html","mime":"text/html","dataUrl":"data:text/html,x","size":1,"caption":"c"}}',
        mentions: [],
      },
      'text',
      { text: 'c', fromSelf: false },
    ],
    ['plain text', { content: 'hello', mentions: [] }, 'text', { device: 'peer', text: 'hello', fromSelf: false }],
  ])('maps a stored %s', (_name, body, type, want) => {
    const ev = storedEvent({ seq: 1, blockId: 'remote_1_a', roomId: 'r', ts: 5, senderId: 'peer', type, body });
    const got = storedToChat(ev, 'usr_me');
    if (want === null) expect(got).toBeNull();
    else expect(got).toMatchObject({ id: 'remote_1_a', receivedAt: 5, ...want });
    if (got) expect(got.invocationId).toBeUndefined();
  });
});

describe('malformed input from members and the store', () => {
  const image = { kind: 'image', name: 'cat.png', mime: 'image/png', dataUrl: 'data:image/png;base64,AA==', size: 1 };
  let warn: ReturnType<typeof vi.spyOn>;
  beforeEach(() => {
    warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    return () => warn.mockRestore();
  });

  it('takes an approval request without a text adapter id as plain chat, stored as it came', async () => {
    const r = await open();
    const typed = '{"kind":"approval-request","invocation_id":"x"}';
    r.link().receive(typed);
    r.link().receive(
      JSON.stringify({
        kind: 'approval-request',
        invocation_id: 'y',
        caller_user_id: 'u',
        room_id: 'r',
        adapter_id: { a: 1 },
        prompt: 'p',
        prompt_sha256: 'h',
        expires_at: 1,
      }),
    );
    r.link().receive('after');
    expect(r.messages().map((m) => [m.device, m.approvalRequest])).toEqual([
      ['peer', undefined],
      ['peer', undefined],
      ['peer', undefined],
    ]);
    expect(r.messages()[0].text).toBe(typed);
    await r.session.historyWritten();
    expect(await storage.listEvents('lobby')).toHaveLength(3);
    expect(warn).toHaveBeenCalledWith('[frames] approval-request frame not taken: caller_user_id is absent');
  });

  it('keeps an attachment whose caption is not text without its caption, now and after a reload', async () => {
    const r = await open();
    r.link().receive(JSON.stringify({ kind: 'chat-attachment', attachment: { ...image, caption: { evil: true } } }));
    expect(r.messages()[0]).toMatchObject({ device: 'peer', text: '', attachment: image });
    await r.session.historyWritten();
    r.session.close();
    const again = await open();
    expect(again.messages()).toEqual([expect.objectContaining({ text: '', attachment: image })]);
    expect(again.messages()[0].attachment).not.toHaveProperty('caption');
  });

  it('maps history written by an older page, with an object caption in the stored attachment, without it', () => {
    const body = {
      content: '{"kind":"chat-attachment"}',
      attachment: { ...image, caption: { evil: true } },
    } as unknown as StoredEvent['body'];
    const ev = storedEvent({
      seq: 1,
      blockId: 'remote_1_a',
      roomId: 'r',
      ts: 5,
      senderId: 'peer',
      type: 'attachment',
      body,
    });
    expect(storedToChat(ev, 'usr_me')).toEqual({
      id: 'remote_1_a',
      device: 'peer',
      text: '',
      receivedAt: 5,
      fromSelf: false,
      attachment: image,
    });
    for (const odd of [null, 5, 'text', [1], { content: { a: 1 } }]) {
      expect(storedToChat({ ...ev, body: odd as unknown as StoredEvent['body'] }, 'usr_me')).toMatchObject({
        text: '',
        device: 'peer',
      });
    }
  });

  it('shows the rest of a history that holds unreadable records, and still makes its link', async () => {
    await storage.appendEvent(storedEvent({ body: { content: 'first', mentions: [] } }));
    for (const odd of [{ senderId: 7 }, { ts: 'now' }, { blockId: 5 }, { serverSeq: 'x' }]) {
      const ev = {
        ...storedEvent({
          blockId: 'local_odd' + JSON.stringify(odd),
          ts: 2,
          senderId: 'peer',
          body: { content: 'odd', mentions: [] },
        }),
        ...odd,
      };
      await storage.appendEvent(ev as unknown as StoredEvent);
    }
    await storage.appendEvent(storedEvent({ blockId: 'local_2', ts: 3, body: { content: 'last', mentions: [] } }));
    const r = await open();
    expect(r.messages().map((m) => m.text)).toEqual(['first', 'odd', 'last']);
    expect(r.link().opts.since).toBeUndefined();
    expect(warn).toHaveBeenCalledWith('[history] 3 unreadable stored events skipped');
  });
});
