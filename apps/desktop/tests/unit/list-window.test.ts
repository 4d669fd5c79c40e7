// The message list's mounted part and the data it is drawn from: a long history opens on its
// newest entries and mounts older ones a step at a time near the top; an unchanged message keeps
// its objects from the session through the layout, so memoised bubbles are not drawn again.
import { describe, expect, it } from 'vitest';
import { mapKeepingIdentity } from '../../src/features/room/identity-map';
import {
  currentWindow,
  firstWindow,
  FIRST_ENTRIES,
  NEAR_TOP_PX,
  OLDER_STEP,
  olderWindow,
} from '../../src/features/room/list-window';
import { layoutMessages } from '../../src/features/room/message-layout';

describe('list window', () => {
  it('opens on the newest entries, all of a short list', () => {
    expect(firstWindow('a', 10_000)).toEqual({ key: 'a', start: 10_000 - FIRST_ENTRIES });
    expect(firstWindow('a', 5)).toEqual({ key: 'a', start: 0 });
  });

  it('keeps its start while arrivals join the same list, and starts afresh for another list', () => {
    const held = firstWindow('a', 1_000);
    expect(currentWindow(held, 'a', 1_001)).toBe(held);
    expect(currentWindow(held, 'b', 300)).toEqual({ key: 'b', start: 300 - FIRST_ENTRIES });
    expect(currentWindow(firstWindow(undefined, 0), 'a', 1_000)).toEqual({ key: 'a', start: 1_000 - FIRST_ENTRIES });
    expect(currentWindow({ key: 'a', start: 500 }, 'a', 200)).toEqual({ key: 'a', start: 200 });
  });

  it.each<[string, number, number, number | null]>([
    ['near the top with older entries', 1_000, 0, 1_000 - OLDER_STEP],
    ['just inside the distance', 1_000, NEAR_TOP_PX - 1, 1_000 - OLDER_STEP],
    ['at the distance', 1_000, NEAR_TOP_PX, null],
    ['the last step, short of a whole one', 40, 0, 0],
    ['everything mounted', 0, 0, null],
  ])('steps up %s', (_, start, scrollTop, want) => {
    const next = olderWindow({ key: 'a', start }, scrollTop);
    expect(next && next.start).toBe(want);
  });
});

describe('the list data keeps unchanged messages as they were', () => {
  it('converts each message once and gives an unchanged one the same bubble', () => {
    let calls = 0;
    const toBubbles = mapKeepingIdentity((m: { id: string; text: string }) => {
      calls++;
      return { ...m, shown: true };
    });
    const a = { id: 'a', text: 'x' };
    const b = { id: 'b', text: 'y' };
    const first = toBubbles([a, b]);
    const changedB = { ...b, text: 'y2' };
    const second = toBubbles([a, changedB, { id: 'c', text: 'z' }]);
    expect(second[0]).toBe(first[0]);
    expect(second[1]).not.toBe(first[1]);
    expect(second[1].text).toBe('y2');
    expect(calls).toBe(4);
  });

  it('lays out the very items it was given', () => {
    const items = [
      { device: 'peer', ts: new Date(2026, 4, 20, 10, 0).getTime() },
      { device: 'peer', ts: new Date(2026, 4, 20, 10, 1).getTime() },
    ];
    const shown = layoutMessages(items).flatMap((e) => (e.kind === 'item' ? [e.item] : []));
    expect(shown[0]).toBe(items[0]);
    expect(shown[1]).toBe(items[1]);
  });
});
