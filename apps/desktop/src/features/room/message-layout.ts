// The message list's layout: day dividers and compact runs of one sender.

export const RUN_GAP_MS = 180_000;
const DAY_MS = 86_400_000;
const WEEKDAYS: Record<number, string> = { 0: '周日', 2: '周二', 3: '周三', 4: '周四', 5: '周五', 6: '周六' };

function dayStart(ts: number): number {
  const d = new Date(ts);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

/** The local day holding ts, as [start, end): its own length, so a daylight-saving change is kept. */
function dayAround(ts: number): { start: number; end: number } {
  const d = new Date(ts);
  return {
    start: new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime(),
    end: new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1).getTime(),
  };
}

export function sameDay(a: number, b: number): boolean {
  return dayStart(a) === dayStart(b);
}

export function formatDivider(ts: number, now: number = Date.now()): string {
  const diff = Math.round((dayStart(now) - dayStart(ts)) / DAY_MS);
  if (diff === 0) return '今天';
  if (diff === 1) return '昨天';
  const day = new Date(ts);
  if (diff < 7 && WEEKDAYS[day.getDay()] !== undefined) return WEEKDAYS[day.getDay()];
  return `${day.getMonth() + 1}月${day.getDate()}日`;
}

export function formatClock(ts: number): string {
  const d = new Date(ts);
  return String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0');
}

export interface LayoutInput {
  device: string;
  ts: number;
}

/** An entry keeps the very item it was made from, so an unchanged message stays the same object. */
export type LayoutEntry<T> = { kind: 'divider'; ts: number } | { kind: 'item'; item: T; compact: boolean };

/** Day dividers and compact runs over items in order; isCard names the approval cards, which end every run. */
export function layoutMessages<T extends LayoutInput>(
  items: T[],
  isCard: (item: T) => boolean = () => false,
): LayoutEntry<T>[] {
  const out: LayoutEntry<T>[] = [];
  let lastTs: number | null = null;
  let day: { start: number; end: number } | null = null;
  let lastSender: string | null = null;
  // The calendar is asked once per day, not once per item: a long history's items share few days.
  for (const item of items) {
    if (day === null || item.ts < day.start || item.ts >= day.end) {
      day = dayAround(item.ts);
      out.push({ kind: 'divider', ts: item.ts });
      lastSender = null;
    }
    if (isCard(item)) {
      out.push({ kind: 'item', item, compact: false });
      lastSender = null;
    } else {
      const compact = lastSender === item.device && lastTs !== null && item.ts - lastTs < RUN_GAP_MS;
      out.push({ kind: 'item', item, compact });
      lastSender = item.device;
    }
    lastTs = item.ts;
  }
  return out;
}

/**
 * The React key of a list entry: its id, with a count after it when an earlier entry of the same
 * render had that id (an approval request sent twice, two notices within one millisecond), so
 * that no two siblings share a key and no entry is mixed up with another.
 */
export function uniqueKey(seen: Map<string, number>, id: string): string {
  const n = seen.get(id) ?? 0;
  seen.set(id, n + 1);
  return n === 0 ? id : `${id}#${n}`;
}
