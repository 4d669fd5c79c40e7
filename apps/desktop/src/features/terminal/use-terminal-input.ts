// The person's input into a terminal block: where the keyboard focus goes, the bridge textarea
// that takes compositions and pastes, and the touch bar's field. While the block holds a widget,
// terminal-input-watch watches what reaches the widget itself.
import {
  useLayoutEffect,
  useRef,
  type ClipboardEvent,
  type CompositionEvent,
  type FocusEvent,
  type FormEvent,
  type KeyboardEvent,
  type RefObject,
} from 'react';
import { touchDevice } from './AgentTerminalWidget';
import { bridgeInputData, mobileInputKey, takesFocusWhenShown, type SummonMode } from './terminal-block';
import { watchTerminalInput, type InputSeen } from './terminal-input-watch';
import type { TerminalParts } from './use-terminal-widget';

const BRIDGE_HIDDEN = { opacity: '0.01', color: 'transparent' };
const BRIDGE_SHOWN = { opacity: '0.9', color: 'var(--fg, currentColor)' };

function styleBridge(el: HTMLTextAreaElement, look: { opacity: string; color: string }): void {
  el.style.opacity = look.opacity;
  el.style.color = look.color;
}

/** The focus is still where sending a summon leaves it: in the room's composer, emptied. */
function focusLeftAtSummon(el: Element | null): boolean {
  const composer = el?.closest('.composer');
  return !!composer && composer.querySelector('textarea')?.value === '';
}

/** The focus is on nothing in the page or already inside the block: taking it moves nobody's. */
function focusFreeFor(block: HTMLElement | null, el: Element | null): boolean {
  return el === null || el === document.body || el === document.documentElement || (!!block && block.contains(el));
}

type Send = (data: string, scroll?: boolean) => void;

/**
 * The bridge's events. A composition's text is sent when it ends, and the web view's repeat of it
 * as an insertion right after is dropped; other input, pastes included, is sent as it comes. Keys
 * that are not part of a composition hand the focus to the widget's own input.
 */
function useBridgeEvents(send: Send, focusWidgetInput: () => void, bridgeRef: RefObject<HTMLTextAreaElement | null>) {
  /** The text of a composition that has just ended, until the next event turn. */
  const justComposed = useRef<string | null>(null);

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.ctrlKey || e.metaKey) {
      focusWidgetInput();
      return;
    }
    if (e.nativeEvent.isComposing || e.keyCode === 229) {
      e.stopPropagation();
      return;
    }
    focusWidgetInput();
  };
  const onCompositionStart = () => {
    justComposed.current = null;
    if (bridgeRef.current) styleBridge(bridgeRef.current, BRIDGE_SHOWN);
  };
  const onCompositionEnd = (e: CompositionEvent<HTMLTextAreaElement>) => {
    const bridge = e.currentTarget;
    const composed = e.data ?? bridge.value;
    bridge.value = '';
    styleBridge(bridge, BRIDGE_HIDDEN);
    justComposed.current = composed;
    if (composed) send(composed);
    setTimeout(() => {
      focusWidgetInput();
      justComposed.current = null;
    }, 0);
  };
  const onInput = (e: FormEvent<HTMLTextAreaElement>) => {
    const bridge = e.currentTarget;
    const native = e.nativeEvent as InputEvent;
    // The input method's text under composition stays until the composition ends. The event says
    // so itself: a flag of the block's own would miss a composition that ended without its event.
    if (native.isComposing || native.inputType === 'insertCompositionText') return;
    const value = bridge.value;
    bridge.value = '';
    // The web view repeats the composed text as an insertion right after the composition end;
    // anything else inserted in that moment is new text.
    const composed = justComposed.current;
    justComposed.current = null;
    if (composed !== null && (native.data === composed || value === composed)) return;
    const step = bridgeInputData(native.inputType, native.data, value);
    if (step) send(step.send, step.scroll);
  };
  const onPaste = (e: ClipboardEvent<HTMLTextAreaElement>) => {
    const pasted = e.clipboardData.getData('text/plain');
    e.preventDefault();
    if (pasted) send(pasted);
  };
  return { onKeyDown, onCompositionStart, onCompositionEnd, onInput, onPaste };
}

/**
 * Returns the refs of the block's frame and bridge, the events of the frame, the bridge and the
 * touch bar's field, `watch` for each widget the block makes, and the focus rules of its sizing:
 * `takesFocus` at the frame after a show, expand or collapse, and `focusBeforeSizing` to call as
 * an expand or collapse is asked for.
 */
export function useTerminalInput(summonedHere: SummonMode | undefined, isComplete: boolean) {
  const frameRef = useRef<HTMLDivElement>(null);
  const bridgeRef = useRef<HTMLTextAreaElement>(null);
  const parts = useRef<TerminalParts | null>(null);
  const seen = useRef<InputSeen>({ summonedHere, isComplete });
  /** Where the keyboard focus was when the block was shown, or expanded or collapsed last. */
  const focusAtSizing = useRef<Element | null>(typeof document === 'undefined' ? null : document.activeElement);

  // Widget events read these, so they never act on an earlier render's values.
  useLayoutEffect(() => {
    seen.current = { summonedHere, isComplete };
  });

  const watch = (made: TerminalParts) => {
    parts.current = made;
    const frame = frameRef.current;
    const stop = frame ? watchTerminalInput(made, frame, bridgeRef, seen) : () => {};
    return () => {
      stop();
      parts.current = null;
    };
  };
  const send: Send = (data, scroll = true) => parts.current?.controller.sendInput(data, scroll);

  // An expand or collapse takes the focus unless the person has put it somewhere else before the
  // frame came; the first show takes it only for a run summoned here in a terminal, from the composer.
  const takesFocus = (first: boolean) => {
    const now = document.activeElement;
    return first
      ? takesFocusWhenShown(seen.current.summonedHere, focusLeftAtSummon(now))
      : now === focusAtSizing.current || focusFreeFor(frameRef.current, now);
  };
  const focusBeforeSizing = () => {
    focusAtSizing.current = document.activeElement;
  };

  // A press or a focus inside the block hands the focus to the widget on the next frame, unless
  // the person has moved it out of the block by then.
  const focusWidgetSoon = () =>
    requestAnimationFrame(() => {
      if (focusFreeFor(frameRef.current, document.activeElement)) parts.current?.made.widget.focus();
    });
  const focusWidgetInput = () => {
    const made = parts.current?.made;
    if (made?.term.textarea) made.term.textarea.focus();
    else made?.widget.focus();
  };
  // The bridge and the touch field keep their own focus: taking it back into the widget would
  // end a composition or close the on-screen keyboard. A focus already in the widget needs
  // nothing more; answering it would make two blocks shown in one frame take the focus from each
  // other at every frame, and from the composer with it.
  const onFrameFocus = (e: FocusEvent) => {
    const target = e.target as HTMLElement;
    if (target === bridgeRef.current || target.classList.contains('term-mobile-input')) return;
    if (target === parts.current?.made.term.textarea) return;
    focusWidgetSoon();
  };
  const onFrameTouch = () => {
    if (touchDevice()) bridgeRef.current?.focus();
  };
  const onTouchBarKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    const field = e.currentTarget;
    const step = mobileInputKey(e.key, field.value, e.nativeEvent.isComposing);
    if (!step) return;
    e.preventDefault();
    send(step.send, step.scroll);
    if (e.key === 'Enter') field.value = '';
  };
  const bridgeEvents = useBridgeEvents(send, focusWidgetInput, bridgeRef);

  return {
    frameRef,
    bridgeRef,
    frameEvents: { onMouseDown: focusWidgetSoon, onFocus: onFrameFocus, onTouchStart: onFrameTouch },
    bridgeEvents,
    onTouchBarKeyDown,
    watch,
    takesFocus,
    focusBeforeSizing,
  };
}
