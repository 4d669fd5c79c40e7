// Whether an arrival in a room rings or raises a system notification: each room's mode is kept
// on the device; with the page in view only the sound plays, a hidden page also notifies.
import { readLocal, writeLocal } from '../../lib/local-settings';
import { getSoundPref, playSound } from '../sounds';

export type RoomNotifyMode = 'all' | 'mentions' | 'muted';
export type NotifyPermission = 'granted' | 'denied' | 'default';

export interface NotifyInput {
  roomId: string;
  title: string;
  body: string;
  mentionedMe?: boolean;
}

export interface MentionNames {
  username?: string | null;
  display_name?: string | null;
  id?: string | null;
}

const ROOM_PREFS_KEY = 'velmora.notify.room-prefs';
const ICON = '/favicon.png?v=2';
export const NOTIFY_BODY_MAX = 80;

function readRoomPrefs(): Record<string, unknown> {
  const text = readLocal(ROOM_PREFS_KEY);
  if (text === null) return {};
  try {
    const value: unknown = JSON.parse(text);
    return value !== null && typeof value === 'object' && !Array.isArray(value)
      ? (value as Record<string, unknown>)
      : {};
  } catch {
    return {};
  }
}

export function getRoomNotifyMode(roomId: string): RoomNotifyMode {
  const mode = readRoomPrefs()[roomId];
  return mode === 'mentions' || mode === 'muted' ? mode : 'all';
}

export function setRoomNotifyMode(roomId: string, mode: RoomNotifyMode): void {
  const prefs = readRoomPrefs();
  if (mode === 'all') delete prefs[roomId];
  else prefs[roomId] = mode;
  writeLocal(ROOM_PREFS_KEY, JSON.stringify(prefs));
}

/** A plain substring test on "@" + each known name, in any letter case. */
export function textMentions(text: string, names: MentionNames): boolean {
  const lower = text.toLowerCase();
  for (const name of [names.username, names.display_name, names.id]) {
    if (name && lower.includes('@' + name.toLowerCase())) return true;
  }
  return false;
}

/** A chat text as a notification body: at most 80 UTF-16 code units, then "…". */
export function notifyBody(text: string): string {
  return text.length > NOTIFY_BODY_MAX ? text.slice(0, NOTIFY_BODY_MAX) + '…' : text;
}

export async function requestNotifyPermission(): Promise<NotifyPermission> {
  if (typeof Notification === 'undefined') return 'denied';
  if (Notification.permission === 'granted' || Notification.permission === 'denied') return Notification.permission;
  try {
    return await Notification.requestPermission();
  } catch {
    return 'denied';
  }
}

function pageVisible(): boolean {
  return typeof document !== 'undefined' && document.visibilityState === 'visible';
}

function raiseNotification(input: NotifyInput): void {
  if (typeof Notification === 'undefined' || Notification.permission !== 'granted') return;
  try {
    const n = new Notification(input.title, { body: input.body, icon: ICON, tag: 'velmora-' + input.roomId });
    n.onclick = () => {
      try {
        window.focus();
      } catch {
        // the platform may refuse the focus
      }
      n.close();
    };
  } catch {
    // a notification the platform refuses to create is skipped; the sound still plays
  }
}

/** Decides and acts for one arrival; completes once the sound has been started. */
export async function maybeNotify(input: NotifyInput): Promise<void> {
  const mode = getRoomNotifyMode(input.roomId);
  if (mode === 'muted') return;
  if (mode === 'mentions' && input.mentionedMe !== true) return;
  if (!pageVisible()) raiseNotification(input);
  await playSound(getSoundPref());
}
