// Which part of a long message list is mounted. A room opens on its newest entries; older ones are
// mounted a step at a time as the list is scrolled near its top, and stay mounted for the rest of
// the opening, so nothing on screen (a playing voice message, an enlarged picture, a terminal) is
// ever taken away. Arrivals join at the bottom. The cost of opening a room, typing and receiving so
// depends on what is mounted, not on the length of the history.

/** Entries mounted when a list first shows: several screens of the newest. */
export const FIRST_ENTRIES = 60;
/** Entries mounted above at each step up. */
export const OLDER_STEP = 100;
/** Older entries are mounted once the list is scrolled to within this distance of its top. */
export const NEAR_TOP_PX = 800;

/** A list's mounted part: every entry from start on. key names the list (its first message), so a new one starts afresh. */
export interface ListWindow {
  key: string | undefined;
  start: number;
}

export function firstWindow(key: string | undefined, total: number): ListWindow {
  return { key, start: Math.max(0, total - FIRST_ENTRIES) };
}

/** The window for the list now shown: the same one while it is the same list, else its first window. */
export function currentWindow(held: ListWindow, key: string | undefined, total: number): ListWindow {
  if (held.key !== key) return firstWindow(key, total);
  return held.start > total ? { key, start: total } : held;
}

/** One step up, when entries above are still unmounted and the list is near its top; else null. */
export function olderWindow(held: ListWindow, scrollTop: number): ListWindow | null {
  if (held.start === 0 || scrollTop >= NEAR_TOP_PX) return null;
  return { key: held.key, start: Math.max(0, held.start - OLDER_STEP) };
}
