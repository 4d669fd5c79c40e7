// Whether an entry of the message list is on screen or close to it, as React state. A terminal
// block of a finished run holds its terminal widget only while it is, so a room with many finished
// runs keeps as many widgets as fit around the view, not one per run.
import { useEffect, useState, type RefObject } from 'react';

/** How far beyond the list's visible part an entry still counts as near: about one terminal block. */
export const NEAR_VIEW_MARGIN = '400px 0px';

/**
 * True while keep holds, and after it while the entry is within its scrolling list's view or close
 * to it (the closest `.msg-list`, else the window), or holds the keyboard focus. An entry first
 * shown without keep waits for the browser to place it. Where the browser cannot tell, every entry
 * is near.
 */
export function useNearView(ref: RefObject<HTMLElement | null>, keep: boolean): boolean {
  const [near, setNear] = useState(() => keep || typeof IntersectionObserver === 'undefined');

  // Near until the watch that follows keep gives its first report, so that letting go never blinks.
  if (keep && !near) setNear(true);

  useEffect(() => {
    const el = ref.current;
    if (keep || !el || typeof IntersectionObserver === 'undefined') return;
    const watch = new IntersectionObserver(
      (entries) => {
        const seen = entries[entries.length - 1];
        if (seen) setNear(seen.isIntersecting || el.contains(document.activeElement));
      },
      { root: el.closest('.msg-list'), rootMargin: NEAR_VIEW_MARGIN },
    );
    watch.observe(el);
    return () => watch.disconnect();
  }, [ref, keep]);

  return near || keep;
}
