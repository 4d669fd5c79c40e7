// The relay link of one room: one socket at a time, reconnecting with capped exponential
// back-off and jitter until closed; texts sent while no socket is open wait in order.

export type WsStatus = 'connecting' | 'open' | 'reconnecting' | 'closed';

export interface WsClientOptions {
  url: string;
  room: string;
  device: string;
  since?: number;
  onMessage: (text: string) => void;
  onStatus?: (status: WsStatus) => void;
}

export const INITIAL_BACKOFF_MS = 1_000;
export const MAX_BACKOFF_MS = 30_000;
export const JITTER = 0.2;

/** The endpoint address: room, device and (when positive) since, form-encoded in that order. */
export function buildUrl(opts: Pick<WsClientOptions, 'url' | 'room' | 'device' | 'since'>): string {
  const query = new URLSearchParams();
  query.set('room', opts.room);
  query.set('device', opts.device);
  if (opts.since !== undefined && opts.since > 0) query.set('since', String(opts.since));
  return opts.url + '?' + query.toString();
}

/** Wait before reconnect attempt number `retry` (0-based), with r uniform in [0, 1). */
export function backoffDelay(retry: number, r: number): number {
  const base = Math.min(INITIAL_BACKOFF_MS * 2 ** retry, MAX_BACKOFF_MS);
  const jitter = base * JITTER * (2 * r - 1);
  return Math.max(0, Math.floor(base + jitter));
}

export class WsClient {
  private ws: WebSocket | null = null;
  private status: WsStatus = 'closed';
  private closed = false;
  private retry = 0;
  private outbox: string[] = [];
  private timer: ReturnType<typeof setTimeout> | null = null;
  private readonly opts: WsClientOptions;

  constructor(opts: WsClientOptions) {
    this.opts = opts;
  }

  getStatus(): WsStatus {
    return this.status;
  }

  connect(): void {
    if (this.closed) return;
    this.setStatus(this.retry === 0 ? 'connecting' : 'reconnecting');
    let ws: WebSocket;
    try {
      ws = new WebSocket(buildUrl(this.opts));
    } catch {
      this.scheduleReconnect();
      return;
    }
    this.ws = ws;
    ws.onopen = () => {
      if (this.ws !== ws) return;
      this.retry = 0;
      this.setStatus('open');
      this.flushOutbox();
    };
    ws.onmessage = (ev: MessageEvent) => {
      if (this.ws !== ws) return;
      if (typeof ev.data === 'string') this.opts.onMessage(ev.data);
    };
    // An error is always followed by a close, which does the work.
    ws.onerror = () => {};
    ws.onclose = () => {
      if (this.ws !== ws) return;
      this.ws = null;
      if (this.closed) this.setStatus('closed');
      else this.scheduleReconnect();
    };
  }

  send(text: string): void {
    if (this.ws && this.ws.readyState === WebSocket.OPEN) this.ws.send(text);
    else this.outbox.push(text);
  }

  close(): void {
    this.closed = true;
    if (this.timer !== null) {
      clearTimeout(this.timer);
      this.timer = null;
    }
    const ws = this.ws;
    this.ws = null;
    if (ws) {
      ws.onopen = ws.onmessage = ws.onerror = ws.onclose = null;
      try {
        ws.close();
      } catch {
        // A socket that is still connecting may refuse; it is forgotten either way.
      }
    }
    this.setStatus('closed');
  }

  private flushOutbox(): void {
    while (this.outbox.length > 0 && this.ws && this.ws.readyState === WebSocket.OPEN) {
      this.ws.send(this.outbox.shift()!);
    }
  }

  private scheduleReconnect(): void {
    this.setStatus('reconnecting');
    const delay = backoffDelay(this.retry, Math.random());
    this.retry += 1;
    this.timer = setTimeout(() => {
      this.timer = null;
      if (!this.closed) this.connect();
    }, delay);
  }

  private setStatus(next: WsStatus): void {
    if (next === this.status) return;
    this.status = next;
    this.opts.onStatus?.(next);
  }
}
