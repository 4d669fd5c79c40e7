// IndexedDbStorage: the history store over the database "velmora".
import { readEach, warnUnreadable } from '../checks';
import {
  readStoredEvent,
  readStoredRoom,
  type ListEventsOptions,
  type SearchOptions,
  type Storage,
  type StoredEvent,
  type StoredRoom,
} from '../stored-records';
import { openDatabase, requestToPromise, runTx } from './idb';

export const DB_NAME = 'velmora';
const DB_VERSION = 1;
const EVENTS = 'events';
const ROOMS = 'rooms';
const META = 'meta';
const MAX_SEQ = Number.MAX_SAFE_INTEGER; // 2^53 - 1

function upgrade(db: IDBDatabase): void {
  if (!db.objectStoreNames.contains(EVENTS)) {
    const events = db.createObjectStore(EVENTS, { keyPath: 'seq', autoIncrement: true });
    events.createIndex('by_block_id', 'blockId', { unique: true });
    events.createIndex('by_ts', 'ts');
    events.createIndex('by_room_seq', ['roomId', 'seq']);
  }
  if (!db.objectStoreNames.contains(ROOMS)) db.createObjectStore(ROOMS, { keyPath: 'id' });
  if (!db.objectStoreNames.contains(META)) db.createObjectStore(META, { keyPath: 'key' });
}

/** Text an event is searched by: a text's content, else the body's JSON. */
function searchableText(event: StoredEvent): string {
  const body = event.body as unknown;
  if (event.type === 'text' && body !== null && typeof body === 'object') {
    const content = (body as { content?: unknown }).content;
    if (typeof content === 'string') return content;
  }
  try {
    return JSON.stringify(body) ?? '';
  } catch {
    return '';
  }
}

/** Walks a cursor, calling `visit` per value until it returns false or the range ends. */
function walk(
  req: IDBRequest<IDBCursorWithValue | null>,
  visit: (cursor: IDBCursorWithValue) => boolean,
): Promise<void> {
  return new Promise((resolve, reject) => {
    req.onerror = () => reject(req.error);
    req.onsuccess = () => {
      const cursor = req.result;
      if (!cursor) return resolve();
      if (visit(cursor)) cursor.continue();
      else resolve();
    };
  });
}

/** A stored room as read back; an unreadable record counts as no room. */
function roomOf(value: unknown): StoredRoom | null {
  if (value === undefined) return null;
  const room = readStoredRoom(value);
  if (!room) warnUnreadable('history', 'unreadable stored room skipped');
  return room;
}

export class IndexedDbStorage implements Storage {
  constructor(private readonly db: IDBDatabase) {}

  appendEvent(event: StoredEvent): Promise<void> {
    return runTx(this.db, EVENTS, 'readwrite', async (tx) => {
      const store = tx.objectStore(EVENTS);
      const existing = await requestToPromise(store.index('by_block_id').getKey(event.blockId));
      if (existing !== undefined) return;
      // The caller's seq is a placeholder: the store assigns the next key.
      const record: Partial<StoredEvent> = { ...event };
      delete record.seq;
      await requestToPromise(store.add(record));
    });
  }

  listEvents(roomId: string, options: ListEventsOptions = {}): Promise<StoredEvent[]> {
    const lower = options.since !== undefined ? options.since + 1 : 0;
    const limit = options.limit ?? 0;
    return runTx(this.db, EVENTS, 'readonly', async (tx) => {
      const out: unknown[] = [];
      const range = IDBKeyRange.bound([roomId, lower], [roomId, MAX_SEQ]);
      const index = tx.objectStore(EVENTS).index('by_room_seq');
      // A room's whole history in one request: a cursor costs a turn of the page's thread per event.
      if (!options.descending) {
        const all = (await requestToPromise(index.getAll(range, limit === 0 ? undefined : limit))) as unknown[];
        return readEach('history', 'stored events', all, readStoredEvent);
      }
      const req = index.openCursor(range, 'prev');
      await walk(req, (cursor) => {
        out.push(cursor.value);
        return limit === 0 || out.length < limit;
      });
      return readEach('history', 'stored events', out, readStoredEvent);
    });
  }

  searchMessages(query: string, options: SearchOptions = {}): Promise<StoredEvent[]> {
    const needle = query.trim().toLowerCase();
    if (needle === '') return Promise.resolve([]);
    const limit = options.limit ?? 0;
    return runTx(this.db, EVENTS, 'readonly', async (tx) => {
      const out: StoredEvent[] = [];
      await walk(tx.objectStore(EVENTS).openCursor(), (cursor) => {
        const event = readStoredEvent(cursor.value);
        if (!event) return true;
        if (options.roomId !== undefined && event.roomId !== options.roomId) return true;
        if (searchableText(event).toLowerCase().includes(needle)) out.push(event);
        return limit === 0 || out.length < limit;
      });
      return out;
    });
  }

  upsertRoom(room: StoredRoom): Promise<void> {
    return runTx(this.db, ROOMS, 'readwrite', async (tx) => {
      await requestToPromise(tx.objectStore(ROOMS).put(room));
    });
  }

  listRooms(): Promise<StoredRoom[]> {
    return runTx(this.db, ROOMS, 'readonly', async (tx) => {
      const all = (await requestToPromise(tx.objectStore(ROOMS).getAll())) as unknown[];
      return readEach('history', 'stored rooms', all, readStoredRoom);
    });
  }

  getRoom(id: string): Promise<StoredRoom | null> {
    return runTx(this.db, ROOMS, 'readonly', async (tx) =>
      roomOf(await requestToPromise(tx.objectStore(ROOMS).get(id))),
    );
  }

  /** Reads and rewrites one room inside one read-write transaction, so updates never interleave. */
  private updateRoom(roomId: string, change: (room: StoredRoom) => StoredRoom): Promise<void> {
    return runTx(this.db, ROOMS, 'readwrite', async (tx) => {
      const store = tx.objectStore(ROOMS);
      const room = roomOf(await requestToPromise(store.get(roomId)));
      if (!room) return;
      await requestToPromise(store.put(change(room)));
    });
  }

  setReadCursor(roomId: string, seq: number): Promise<void> {
    return this.updateRoom(roomId, (room) => ({
      ...room,
      readCursor: Math.max(room.readCursor, seq),
      unread: 0,
      hasMention: false,
    }));
  }

  bumpRoomActivity(roomId: string, lastMsg: string, ts: number, deltaUnread: number, mention: boolean): Promise<void> {
    return this.updateRoom(roomId, (room) => ({
      ...room,
      lastMsgText: lastMsg,
      lastMsgTs: ts,
      unread: Math.max(0, room.unread + deltaUnread),
      hasMention: mention || room.hasMention,
    }));
  }

  deleteRoom(id: string): Promise<void> {
    return runTx(this.db, ROOMS, 'readwrite', async (tx) => {
      await requestToPromise(tx.objectStore(ROOMS).delete(id));
    });
  }

  deleteEventsOfRoom(roomId: string): Promise<void> {
    return runTx(this.db, EVENTS, 'readwrite', async (tx) => {
      const range = IDBKeyRange.bound([roomId, 0], [roomId, MAX_SEQ]);
      await walk(tx.objectStore(EVENTS).index('by_room_seq').openCursor(range), (cursor) => {
        cursor.delete();
        return true;
      });
    });
  }

  getMeta(key: string): Promise<string | null> {
    return runTx(this.db, META, 'readonly', async (tx) => {
      const rec = (await requestToPromise(tx.objectStore(META).get(key))) as { key: string; value: string } | undefined;
      return rec ? rec.value : null;
    });
  }

  setMeta(key: string, value: string): Promise<void> {
    return runTx(this.db, META, 'readwrite', async (tx) => {
      await requestToPromise(tx.objectStore(META).put({ key, value }));
    });
  }

  async close(): Promise<void> {
    this.db.close();
  }
}

export async function openIndexedDbStorage(factory: IDBFactory = indexedDB): Promise<Storage> {
  const db = await openDatabase(factory, DB_NAME, DB_VERSION, upgrade);
  return new IndexedDbStorage(db);
}
