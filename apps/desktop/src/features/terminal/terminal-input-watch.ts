// What watches the person's input while a terminal block holds a widget: which of the widget's
// data is theirs (WidgetDataGate), text the web view commits without a composition
// (KeyboardCommits), keys that arrive after a click elsewhere took the focus (LateKeys), the
// bridge textarea kept over the widget's cursor, and a touch on the widget opening the keyboard.
import type { RefObject } from 'react';
import { mobileViewport, type MadeTerminal } from './AgentTerminalWidget';
import {
  bridgePlacement,
  KeyboardCommits,
  keyToTerminalData,
  LateKeys,
  WidgetDataGate,
  widgetDataPasses,
  type SummonMode,
} from './terminal-block';
import type { TerminalParts } from './use-terminal-widget';

/** What the block's latest render says about the run, read when an event comes. */
export interface InputSeen {
  summonedHere: SummonMode | undefined;
  isComplete: boolean;
}

/** Events by which the person at a block acts on it (the widget's data during them is theirs). */
const ACTING_EVENTS = [
  'keydown',
  'paste',
  'beforeinput',
  'input',
  'compositionend',
  'mousedown',
  'wheel',
  'touchstart',
] as const;

/**
 * Tells the gate when the person acts on the block and when the focus enters or leaves it.
 * Capturing, so that the block knows before the widget handles the event and reports its data.
 * Returns the function that stops watching.
 */
function watchActing(frame: HTMLElement, gate: WidgetDataGate): () => void {
  let actTimer: ReturnType<typeof setTimeout> | null = null;
  const onActing = () => {
    gate.userActs();
    actTimer ??= setTimeout(() => {
      actTimer = null;
      gate.actDone();
    }, 0);
  };
  const onFocusIn = () => gate.focusEntered();
  const onFocusOut = (e: globalThis.FocusEvent) => {
    if (!(e.relatedTarget instanceof Node && frame.contains(e.relatedTarget))) gate.focusLeft();
  };
  for (const type of ACTING_EVENTS) frame.addEventListener(type, onActing, { capture: true, passive: true });
  frame.addEventListener('focusin', onFocusIn);
  frame.addEventListener('focusout', onFocusOut);
  return () => {
    if (actTimer !== null) clearTimeout(actTimer);
    for (const type of ACTING_EVENTS) frame.removeEventListener(type, onActing, { capture: true });
    frame.removeEventListener('focusin', onFocusIn);
    frame.removeEventListener('focusout', onFocusOut);
  };
}

/**
 * Sends text that the web view commits into the widget's input element without a composition,
 * once, in place of the widget (see KeyboardCommits). Caught while capturing, before the widget's
 * own handlers on its input element; returns the function that stops watching.
 */
function watchKeyboardCommits(frame: HTMLElement, made: MadeTerminal, send: (text: string) => void): () => void {
  const commits = new KeyboardCommits();
  const inWidget = (e: Event) => e.target === made.term.textarea;
  const keep = (e: Event) => e.stopPropagation();
  const listeners: [string, (e: Event) => void][] = [
    ['keydown', (e) => inWidget(e) && commits.keyDown((e as globalThis.KeyboardEvent).keyCode) && keep(e)],
    ['compositionstart', (e) => inWidget(e) && commits.compositionStarted()],
    [
      'input',
      (e) => {
        if (!inWidget(e)) return;
        const { inputType, data } = e as InputEvent;
        const text = commits.inserted(inputType, data);
        if (text === null) return;
        keep(e);
        if (text !== '') send(text);
      },
    ],
    ['compositionend', (e) => inWidget(e) && commits.compositionEnded() && keep(e)],
  ];
  for (const [type, listener] of listeners) frame.addEventListener(type, listener, { capture: true });
  return () => {
    for (const [type, listener] of listeners) frame.removeEventListener(type, listener, { capture: true });
  };
}

/**
 * Types into the block the keys pressed while it held the focus that arrive after a click
 * elsewhere took it (see LateKeys); they are kept from where they arrived. Returns the function
 * that stops watching.
 */
function watchLateKeys(frame: HTMLElement, send: (text: string) => void): () => void {
  const late = new LateKeys();
  const inBlock = (node: EventTarget | null) => node instanceof Node && frame.contains(node);
  const onPress = (e: Event) => {
    if (inBlock(document.activeElement) && !inBlock(e.target)) late.focusTakenByPress(e.timeStamp);
  };
  const onFocusIn = (e: Event) => {
    if (inBlock(e.target)) late.focusBack();
  };
  const onKey = (e: Event) => {
    const key = e as globalThis.KeyboardEvent;
    if (inBlock(key.target) || !late.keyIsOurs(key.timeStamp)) return;
    const data = keyToTerminalData(key.key, { ctrl: key.ctrlKey, alt: key.altKey, meta: key.metaKey });
    if (data === null) return;
    key.preventDefault();
    key.stopImmediatePropagation();
    send(data);
  };
  document.addEventListener('mousedown', onPress, true);
  document.addEventListener('focusin', onFocusIn, true);
  document.addEventListener('keydown', onKey, true);
  return () => {
    document.removeEventListener('mousedown', onPress, true);
    document.removeEventListener('focusin', onFocusIn, true);
    document.removeEventListener('keydown', onKey, true);
  };
}

/**
 * Keeps the bridge textarea over the widget's cursor, so that an input method's window opens
 * there: `place` asks for a placing at the next frame (one per frame), `stop` drops a pending one.
 */
function bridgeFollower(made: MadeTerminal, host: HTMLElement, bridgeRef: RefObject<HTMLTextAreaElement | null>) {
  let placeFrame: number | null = null;
  const place = () => {
    if (placeFrame !== null) return;
    placeFrame = requestAnimationFrame(() => {
      placeFrame = null;
      const bridge = bridgeRef.current;
      const buffer = made.term.buffer.active;
      const at = bridgePlacement({ x: buffer.cursorX, y: buffer.cursorY }, made.measuredCell(), made.firstRow());
      if (!bridge || !at) return;
      bridge.style.left = `${host.offsetLeft + at.left}px`;
      bridge.style.top = `${host.offsetTop + at.top}px`;
      bridge.style.width = `${at.width}px`;
      bridge.style.height = `${at.height}px`;
    });
  };
  const stop = () => {
    if (placeFrame !== null) cancelAnimationFrame(placeFrame);
  };
  return { place, stop };
}

/**
 * Watches the input of one widget in the block's frame until the returned function is called.
 * The widget's data goes to the program when it is the person's own (as the widget tells, or else
 * the gate), and its answers to terminal queries only from the view of the user who summoned.
 */
export function watchTerminalInput(
  { made, controller, host }: TerminalParts,
  frame: HTMLElement,
  bridgeRef: RefObject<HTMLTextAreaElement | null>,
  seen: RefObject<InputSeen>,
): () => void {
  const send = (text: string) => controller.sendInput(text);
  const bridge = bridgeFollower(made, host, bridgeRef);
  const gate = new WidgetDataGate();
  const stopActing = watchActing(frame, gate);
  const stopCommits = watchKeyboardCommits(frame, made, send);
  const stopLateKeys = watchLateKeys(frame, send);
  if (frame.contains(document.activeElement)) gate.focusEntered();

  const subscriptions = [
    made.onInputData((data, typed) => {
      if (widgetDataPasses(typed ?? gate.passes(), seen.current.summonedHere !== undefined)) send(data);
    }),
    made.term.onCursorMove(bridge.place),
    made.term.onRender(bridge.place),
  ];
  // Caught before the widget sees it, without blocking scrolling: the on-screen keyboard only
  // opens for a focus made inside the touch gesture.
  const onHostTouch = () => {
    if (mobileViewport() && !seen.current.isComplete) bridgeRef.current?.focus();
  };
  host.addEventListener('touchstart', onHostTouch, { capture: true, passive: true });
  bridge.place();

  return () => {
    bridge.stop();
    stopActing();
    stopCommits();
    stopLateKeys();
    for (const s of subscriptions) s.dispose();
    host.removeEventListener('touchstart', onHostTouch, { capture: true });
  };
}
