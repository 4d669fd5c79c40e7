// The device's local history store: each room's events and the room list, on this device only.
// The database code is a separate chunk, loaded on the first getStorage call.
import type { ChatAttachment } from '../features/room';

export type SenderKind = 'human' | 'agent';

export type StoredEventBody = { content: string; mentions: string[] } | { content: string; attachment: ChatAttachment };

export interface StoredEvent {
  /** Key assigned by the store on insertion; callers pass 0. */
  seq: number;
  blockId: string;
  serverSeq: number | null;
  roomId: string;
  ts: number;
  senderId: string;
  senderKind: SenderKind;
  type: 'text' | 'attachment';
  body: StoredEventBody;
  sig: string | null;
}

export interface StoredRoom {
  id: string;
  name: string;
  lastMsgId: string | null;
  lastMsgText: string | null;
  lastMsgTs: number | null;
  unread: number;
  hasMention: boolean;
  readCursor: number;
  joinedAt: number;
  pinned: boolean;
}

export interface ListEventsOptions {
  since?: number;
  limit?: number;
  descending?: boolean;
}

export interface SearchOptions {
  roomId?: string;
  limit?: number;
}

export interface Storage {
  appendEvent(event: StoredEvent): Promise<void>;
  listEvents(roomId: string, options?: ListEventsOptions): Promise<StoredEvent[]>;
  searchMessages(query: string, options?: SearchOptions): Promise<StoredEvent[]>;
  upsertRoom(room: StoredRoom): Promise<void>;
  listRooms(): Promise<StoredRoom[]>;
  getRoom(id: string): Promise<StoredRoom | null>;
  setReadCursor(roomId: string, seq: number): Promise<void>;
  deleteRoom(id: string): Promise<void>;
  deleteEventsOfRoom(roomId: string): Promise<void>;
  bumpRoomActivity(roomId: string, lastMsg: string, ts: number, deltaUnread: number, mention: boolean): Promise<void>;
  getMeta(key: string): Promise<string | null>;
  setMeta(key: string, value: string): Promise<void>;
  close(): Promise<void>;
}

/** The fields of a room record that say what its history holds, as they are for no history. */
export const EMPTY_HISTORY = {
  lastMsgId: null,
  lastMsgText: null,
  lastMsgTs: null,
  unread: 0,
  hasMention: false,
  readCursor: 0,
} as const satisfies Partial<StoredRoom>;

/** A new room record as the room list makes it. */
export function newRoom(id: string, name: string, now = Date.now()): StoredRoom {
  return { id, name, ...EMPTY_HISTORY, joinedAt: now, pinned: false };
}

let shared: Promise<Storage> | null = null;

/** The page's one store; a failed open stays failed until the page reloads. */
export function getStorage(): Promise<Storage> {
  if (!shared) shared = import('./storage/indexed-db').then((m) => m.openIndexedDbStorage());
  return shared;
}
