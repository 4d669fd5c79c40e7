// The room list's rules: order by activity, the card's time label, the id made from a name.
import type { StoredRoom } from '../../lib/storage';

export interface RoomSummary {
  id: string;
  name: string;
  lastMessage: string;
  lastTs: string;
  unread: number;
  hasMention: boolean;
}

const DAY_MS = 86_400_000;

/** Newest activity first; a stable sort keeps the store's id order among equal times. */
export function sortRooms(rooms: StoredRoom[]): StoredRoom[] {
  return [...rooms].sort((a, b) => (b.lastMsgTs ?? 0) - (a.lastMsgTs ?? 0));
}

export function roomTimeLabel(ts: number, now: Date = new Date()): string {
  const t = new Date(ts);
  if (t.getFullYear() === now.getFullYear() && t.getMonth() === now.getMonth() && t.getDate() === now.getDate()) {
    return String(t.getHours()).padStart(2, '0') + ':' + String(t.getMinutes()).padStart(2, '0');
  }
  const d = Math.floor((now.getTime() - ts) / DAY_MS);
  if (d < 7) return d + '天前';
  return t.getMonth() + 1 + '/' + t.getDate();
}

export function toSummary(room: StoredRoom, now: Date = new Date()): RoomSummary {
  return {
    id: room.id,
    name: room.name,
    lastMessage: room.lastMsgText ?? '（暂无消息）',
    lastTs: room.lastMsgTs === null || room.lastMsgTs === 0 ? '—' : roomTimeLabel(room.lastMsgTs, now),
    unread: room.unread ?? 0,
    hasMention: room.hasMention,
  };
}

/** The id of a new room: a slug of its name, or "room-" + the time when nothing is left. */
export function slugify(name: string, now: number = Date.now()): string {
  const slug = name
    .toLowerCase()
    .replace(/[^A-Za-z0-9_\u4e00-\u9fa5]+/g, '-')
    .replace(/^-+|-+$/g, '')
    .slice(0, 32);
  return slug === '' ? 'room-' + now.toString(36) : slug;
}

/** The suffix that keeps a taken id from being replaced. */
export function suffixedId(id: string, now: number = Date.now()): string {
  return id + '-' + now.toString(36).slice(-4);
}

export function unreadText(count: number, mention: boolean): string | null {
  if (count <= 0 && !mention) return null;
  if (count > 99) return '99+';
  return count > 0 ? String(count) : '@';
}

/** Top-left corner of the room menu, kept 4px inside the viewport. */
export function menuPosition(x: number, y: number, width: number, height: number): { left: number; top: number } {
  return { left: Math.min(x, width - 184), top: Math.min(y, height - 134) };
}
