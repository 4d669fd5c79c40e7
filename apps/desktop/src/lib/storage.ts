// The device's local history store: each room's events and the room list, on this device only.
// The database code is a separate chunk, loaded on the first getStorage call.
import type { StoredRoom, Storage } from './stored-records';

export type {
  ChatAttachment,
  ListEventsOptions,
  SearchOptions,
  SenderKind,
  Storage,
  StoredEvent,
  StoredEventBody,
  StoredRoom,
} from './stored-records';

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
