// The keyboard of a modal dialog: the dialog takes the focus when it opens (unless something in
// it already has it), Tab and Shift+Tab go round its own controls, Escape closes it when a close
// action is given, and the focus goes back to what had it before once the dialog goes away.
// Only the topmost open modal (the last one in the document) answers the keys, so a confirm box
// over the settings panel keeps them to itself.
import { useEffect, useRef, type RefObject } from 'react';

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), ' +
  'summary, iframe, [tabindex]:not([tabindex="-1"]), [contenteditable]:not([contenteditable="false"])';

function focusables(box: HTMLElement): HTMLElement[] {
  return [...box.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => el.getClientRects().length > 0);
}

function isTopmost(box: HTMLElement): boolean {
  const open = document.querySelectorAll('[aria-modal="true"]');
  return open[open.length - 1] === box;
}

/** The next control for Tab inside box, or null when the browser's own move stays inside. */
function wrapTarget(box: HTMLElement, backwards: boolean): HTMLElement | null {
  const items = focusables(box);
  if (items.length === 0) return box;
  const current = document.activeElement;
  const inside = current instanceof HTMLElement && box.contains(current) && current !== box;
  if (backwards) return !inside || current === items[0] ? items[items.length - 1] : null;
  return !inside || current === items[items.length - 1] ? items[0] : null;
}

export function useModalFocus(box: RefObject<HTMLElement | null>, open: boolean, onEscape?: () => void): void {
  const escape = useRef(onEscape);
  useEffect(() => {
    escape.current = onEscape;
  }, [onEscape]);

  useEffect(() => {
    const el = box.current;
    if (!open || !el) return;
    const opener = document.activeElement;
    if (!el.contains(opener)) el.focus({ preventScroll: true });
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || !isTopmost(el)) return;
      if (e.key === 'Escape' && escape.current) {
        e.preventDefault();
        escape.current();
      } else if (e.key === 'Tab') {
        const target = wrapTarget(el, e.shiftKey);
        if (!target) return;
        e.preventDefault();
        target.focus();
      }
    };
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('keydown', onKey);
      if (opener instanceof HTMLElement && opener.isConnected && !el.contains(opener)) {
        opener.focus({ preventScroll: true });
      }
    };
  }, [box, open]);
}
