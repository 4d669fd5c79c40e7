// The history store's records and the interface the store offers, and the reading of records
// back from it. The store outlives every version of the page and
// any program on the device may have written to it, so each record is checked as it is read:
// one without its identifying fields is skipped, and a field the page only shows falls back to
// the value a new record has.
import { isBoolean, isNumber, isNumberOrNull, isRecord, isText, isTextOrNull, type JsonObject } from './checks';

/** An attachment as a chat frame carries it and a stored event keeps it. */
export type ChatAttachment =
  | { kind: 'image'; name: string; mime: string; dataUrl: string; size: number; caption?: string }
  | { kind: 'audio'; name: string; mime: string; dataUrl: string; size: number; caption?: string; durationMs?: number }
  | { kind: 'html'; name: string; mime: string; dataUrl: string; size: number; caption?: string };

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

/**
 * An event with the fields the room reads to place and attribute it (seq, blockId, roomId, ts,
 * senderId), or null. Its body is left as stored: the history mapping reads it field by field.
 */
export function readStoredEvent(value: unknown): StoredEvent | null {
  if (!isRecord(value)) return null;
  const e = value as JsonObject;
  if (!isNumber(e.seq) || !isText(e.blockId) || !isText(e.roomId) || !isNumber(e.ts) || !isText(e.senderId))
    return null;
  return {
    seq: e.seq,
    blockId: e.blockId,
    serverSeq: isNumber(e.serverSeq) ? e.serverSeq : null,
    roomId: e.roomId,
    ts: e.ts,
    senderId: e.senderId,
    senderKind: e.senderKind === 'agent' ? 'agent' : 'human',
    type: e.type === 'attachment' ? 'attachment' : 'text',
    body: e.body as StoredEvent['body'],
    sig: isText(e.sig) ? e.sig : null,
  };
}

/** A room with a text id and name, or null; its other fields fall back to a new room's values. */
export function readStoredRoom(value: unknown): StoredRoom | null {
  if (!isRecord(value)) return null;
  const r = value as JsonObject;
  if (!isText(r.id) || !isText(r.name)) return null;
  return {
    id: r.id,
    name: r.name,
    lastMsgId: isTextOrNull(r.lastMsgId) ? r.lastMsgId : null,
    lastMsgText: isTextOrNull(r.lastMsgText) ? r.lastMsgText : null,
    lastMsgTs: isNumberOrNull(r.lastMsgTs) ? r.lastMsgTs : null,
    unread: isNumber(r.unread) && r.unread >= 0 ? Math.floor(r.unread) : 0,
    hasMention: isBoolean(r.hasMention) ? r.hasMention : false,
    readCursor: isNumber(r.readCursor) ? r.readCursor : 0,
    joinedAt: isNumber(r.joinedAt) ? r.joinedAt : 0,
    pinned: isBoolean(r.pinned) ? r.pinned : false,
  };
}
