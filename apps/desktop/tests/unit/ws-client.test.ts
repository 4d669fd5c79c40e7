import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { WebSocket as NodeWebSocket, WebSocketServer } from 'ws';
import { backoffDelay, buildUrl, WsClient, type WsStatus } from '../../src/features/room/ws-client';

/** A socket the test opens, feeds and drops by hand. */
class FakeSocket {
  static CONNECTING = 0;
  static OPEN = 1;
  static CLOSED = 3;
  static all: FakeSocket[] = [];
  static refuse = false;
  readyState = FakeSocket.CONNECTING;
  sent: string[] = [];
  onopen: (() => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onerror: (() => void) | null = null;
  onclose: (() => void) | null = null;
  constructor(readonly url: string) {
    if (FakeSocket.refuse) throw new SyntaxError('bad url');
    FakeSocket.all.push(this);
  }
  send(text: string) {
    if (this.readyState !== FakeSocket.OPEN) throw new Error('not open');
    this.sent.push(text);
  }
  close() {
    this.readyState = FakeSocket.CLOSED;
  }
  open() {
    this.readyState = FakeSocket.OPEN;
    this.onopen?.();
  }
  drop() {
    this.readyState = FakeSocket.CLOSED;
    this.onerror?.();
    this.onclose?.();
  }
}

const latest = () => FakeSocket.all[FakeSocket.all.length - 1];

function makeClient(extra: Partial<ConstructorParameters<typeof WsClient>[0]> = {}) {
  const statuses: WsStatus[] = [];
  const received: string[] = [];
  const client = new WsClient({
    url: 'ws://relay.test/ws',
    room: 'r',
    device: 'd',
    onMessage: (t) => received.push(t),
    onStatus: (s) => statuses.push(s),
    ...extra,
  });
  return { client, statuses, received };
}

describe('buildUrl', () => {
  it.each([
    [{ since: undefined }, 'ws://h/ws?room=a+b%26c&device=usr_1'],
    [{ since: 0 }, 'ws://h/ws?room=a+b%26c&device=usr_1'],
    [{ since: 42 }, 'ws://h/ws?room=a+b%26c&device=usr_1&since=42'],
  ])('%j', (extra, want) => {
    expect(buildUrl({ url: 'ws://h/ws', room: 'a b&c', device: 'usr_1', ...extra })).toBe(want);
  });
});

describe('backoffDelay', () => {
  it.each([
    [0, 1_000],
    [1, 2_000],
    [4, 16_000],
    [5, 30_000],
    [40, 30_000],
  ])('wait %i has base %i and ±20%% jitter', (retry, base) => {
    expect(backoffDelay(retry, 0)).toBe(base * 0.8);
    expect(backoffDelay(retry, 0.5)).toBe(base);
    expect(backoffDelay(retry, 0.999999)).toBeLessThan(base * 1.2);
    expect(backoffDelay(retry, 0.999999)).toBeGreaterThanOrEqual(base * 1.2 - 1);
  });
});

describe('WsClient', () => {
  beforeEach(() => {
    FakeSocket.all = [];
    FakeSocket.refuse = false;
    vi.stubGlobal('WebSocket', FakeSocket);
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it('queues texts while no socket is open and sends them in order at the next open', () => {
    const { client, statuses } = makeClient();
    client.send('early');
    client.connect();
    expect(latest().url).toBe('ws://relay.test/ws?room=r&device=d');
    latest().open();
    expect(latest().sent).toEqual(['early']);

    latest().drop();
    client.send('one');
    client.send('two');
    vi.advanceTimersByTime(1_200);
    expect(FakeSocket.all).toHaveLength(2);
    latest().open();
    expect(latest().sent).toEqual(['one', 'two']);
    expect(FakeSocket.all[0].sent).toEqual(['early']);
    expect(statuses).toEqual(['connecting', 'open', 'reconnecting', 'open']);
  });

  it('sends what the status handler sends on open ahead of queued texts', () => {
    const { client } = makeClient({ onStatus: (s) => s === 'open' && client.send('query') });
    client.send('queued');
    client.connect();
    latest().open();
    expect(latest().sent).toEqual(['query', 'queued']);
  });

  it('backs off 0.8-1.2 s at first, is capped from the sixth wait, and restarts after an open', () => {
    const random = vi.spyOn(Math, 'random');
    const { client, statuses } = makeClient();
    client.connect();
    const waits: number[] = [];
    for (let i = 0; i < 8; i++) {
      random.mockReturnValueOnce(i % 2 === 0 ? 0 : 0.9999);
      const before = FakeSocket.all.length;
      latest().drop();
      let waited = 0;
      while (FakeSocket.all.length === before) {
        vi.advanceTimersByTime(1);
        waited += 1;
      }
      waits.push(waited);
    }
    expect(statuses).toEqual(['connecting', 'reconnecting']);
    expect(waits[0]).toBeGreaterThanOrEqual(800);
    expect(waits[1]).toBeLessThan(2_400);
    for (const w of waits.slice(5)) {
      expect(w).toBeGreaterThanOrEqual(24_000);
      expect(w).toBeLessThan(36_000);
    }
    latest().open();
    random.mockReturnValueOnce(0.5);
    latest().drop();
    vi.advanceTimersByTime(999);
    const count = FakeSocket.all.length;
    vi.advanceTimersByTime(1);
    expect(FakeSocket.all.length).toBe(count + 1);
    random.mockRestore();
  });

  it('retries after a socket that cannot even be created', () => {
    FakeSocket.refuse = true;
    const { client, statuses } = makeClient();
    client.connect();
    expect(statuses).toEqual(['connecting', 'reconnecting']);
    FakeSocket.refuse = false;
    vi.advanceTimersByTime(1_200);
    expect(FakeSocket.all).toHaveLength(1);
  });

  it('close during a pending retry makes no socket and reports closed once', () => {
    const { client, statuses } = makeClient();
    client.connect();
    latest().drop();
    client.close();
    client.close();
    vi.advanceTimersByTime(60_000);
    expect(FakeSocket.all).toHaveLength(1);
    expect(statuses).toEqual(['connecting', 'reconnecting', 'closed']);
    client.send('late');
    expect(FakeSocket.all[0].sent).toEqual([]);
  });

  it('hands over text frames unchanged and drops binary ones', () => {
    const { client, received } = makeClient();
    client.connect();
    latest().open();
    latest().onmessage!({ data: '  hi \n' });
    latest().onmessage!({ data: new ArrayBuffer(3) });
    expect(received).toEqual(['  hi \n']);
  });
});

describe('WsClient on a real socket', () => {
  it('opens, exchanges text, and reconnects after the server drops it', async () => {
    vi.stubGlobal('WebSocket', NodeWebSocket);
    const wss = new WebSocketServer({ host: '127.0.0.1', port: 0 });
    await new Promise((r) => wss.once('listening', r));
    const port = (wss.address() as { port: number }).port;
    const urls: string[] = [];
    wss.on('connection', (ws, req) => {
      urls.push(req.url ?? '');
      ws.on('message', (data) => ws.send('echo:' + data.toString()));
    });
    const statuses: WsStatus[] = [];
    const received: string[] = [];
    let opened!: () => void;
    let reopened!: () => void;
    const firstOpen = new Promise<void>((r) => (opened = r));
    const secondOpen = new Promise<void>((r) => (reopened = r));
    const client = new WsClient({
      url: `ws://127.0.0.1:${port}/ws`,
      room: 'room 1',
      device: 'usr_x',
      onMessage: (t) => received.push(t),
      onStatus: (s) => {
        statuses.push(s);
        if (s === 'open') (statuses.filter((x) => x === 'open').length === 1 ? opened : reopened)();
      },
    });
    try {
      client.connect();
      await firstOpen;
      client.send('ping');
      await vi.waitFor(() => expect(received).toEqual(['echo:ping']));
      for (const ws of wss.clients) ws.terminate();
      await secondOpen;
      expect(statuses).toEqual(['connecting', 'open', 'reconnecting', 'open']);
      expect(urls).toEqual(['/ws?room=room+1&device=usr_x', '/ws?room=room+1&device=usr_x']);
    } finally {
      client.close();
      wss.close();
      vi.unstubAllGlobals();
    }
  }, 20_000);
});
