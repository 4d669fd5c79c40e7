// How the message list scrolls, as React state: to the bottom whenever the number of messages
// changes (also on the first showing), and up into older entries, which join the mounted part a
// step at a time (list-window) while what was on screen stays where it was.
import { useCallback, useLayoutEffect, useRef, useState } from 'react';
import { currentWindow, firstWindow, olderWindow, type ListWindow } from './list-window';

/** key names the list (its first message); count is its number of messages, total its number of entries. */
export function useListWindow(key: string | undefined, count: number, total: number) {
  const ref = useRef<HTMLOListElement>(null);
  const [held, setHeld] = useState<ListWindow>(() => firstWindow(key, total));
  const shown = currentWindow(held, key, total);
  if (shown !== held) setHeld(shown);
  // The distance from the content's end to the top of the view, kept across a step up.
  const fromEnd = useRef<number | null>(null);

  // Only a change in the number of messages scrolls; a terminal block growing in place does not.
  useLayoutEffect(() => {
    const el = ref.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [count]);

  const mountOlder = useCallback(() => {
    const el = ref.current;
    const next = el ? olderWindow(shown, el.scrollTop) : null;
    if (!el || !next) return;
    fromEnd.current = el.scrollHeight - el.scrollTop;
    setHeld(next);
  }, [shown]);

  useLayoutEffect(() => {
    const el = ref.current;
    if (el && fromEnd.current !== null) el.scrollTop = el.scrollHeight - fromEnd.current;
    fromEnd.current = null;
    // A view that the mounted part does not fill gives no scroll to step up with: look again once drawn.
    const look = requestAnimationFrame(mountOlder);
    return () => cancelAnimationFrame(look);
  }, [shown.start, total, mountOlder]);

  return { ref, start: shown.start, onScroll: mountOlder };
}
