// One agent run in the conversation: its output in a terminal widget, and while it lasts its
// remote terminal (typed input, the widget's size, cancel). The decisions live in
// terminal-block; this component wires the widget, the DOM events and the timers to them.
import {
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type ClipboardEvent,
  type CompositionEvent,
  type FocusEvent,
  type FormEvent,
  type KeyboardEvent,
  type MouseEvent,
} from 'react';
import { useNearView } from './use-near-view';
import { Avatar } from '../../components/Avatar';
import {
  makeTerminal,
  currentTerminalTheme,
  mobileViewport,
  touchDevice,
  type MadeTerminal,
} from './AgentTerminalWidget';
import {
  CANCEL_TIMEOUT_MS,
  bridgeInputData,
  bridgePlacement,
  computeStatusLine,
  formatTime,
  KeyboardCommits,
  keyToTerminalData,
  LateKeys,
  mobileInputKey,
  nextCancelState,
  statePill,
  takesFocusWhenShown,
  TerminalController,
  WidgetDataGate,
  widgetDataPasses,
  type CancelEvent,
  type CancelState,
  type SummonMode,
  type TerminalLive,
} from './terminal-block';
import './terminal.css';

export interface AgentTerminalProps {
  adapter: string;
  invocationId: string;
  /** The output the block keeps: the end of the run's output, which is `outputLength` long in all. */
  text: string;
  outputLength?: number;
  /** Set when this page's user summoned the run, and how. */
  summonedHere?: SummonMode;
  isComplete: boolean;
  ts: number;
  compact?: boolean;
  eofReason?: string;
  stale?: boolean;
  resizeAck?: { cols: number; rows: number };
  onCancel?: (invocationId: string) => void;
  onInput?: (invocationId: string, data: string) => void;
  onResize?: (invocationId: string, cols: number, rows: number) => void;
}

const BRIDGE_HIDDEN = { opacity: '0.01', color: 'transparent' };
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

export function AgentTerminal(props: AgentTerminalProps) {
  const { adapter, invocationId, text, isComplete, ts, compact, eofReason, stale, resizeAck, onCancel } = props;
  const outputLength = props.outputLength ?? text.length;
  const summonedHere = props.summonedHere;
  const [expanded, setExpanded] = useState(false);
  const [cancelState, setCancelState] = useState<CancelState>('idle');

  const itemRef = useRef<HTMLLIElement>(null);
  const frameRef = useRef<HTMLDivElement>(null);
  const hostRef = useRef<HTMLDivElement>(null);
  const bridgeRef = useRef<HTMLTextAreaElement>(null);
  const madeRef = useRef<MadeTerminal | null>(null);
  const controllerRef = useRef<TerminalController | null>(null);
  const textRef = useRef({ text, outputLength });
  const summonedHereRef = useRef(summonedHere);
  /** The block's first sizing has not come yet: it decides the focus by the summon. */
  const firstSizing = useRef(true);
  const liveRef = useRef<TerminalLive>({ invocationId, isComplete, onInput: props.onInput, onResize: props.onResize });
  const cancelTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  /** The text of a composition that has just ended, until the next event turn. */
  const justComposed = useRef<string | null>(null);
  /** Where the keyboard focus was when the block was shown, or expanded or collapsed last. */
  const focusAtSizing = useRef<Element | null>(typeof document === 'undefined' ? null : document.activeElement);

  // Widget events and timers read these, so they never act on an earlier render's values.
  useLayoutEffect(() => {
    textRef.current = { text, outputLength };
    summonedHereRef.current = summonedHere;
    liveRef.current = { invocationId, isComplete, onInput: props.onInput, onResize: props.onResize };
    controllerRef.current?.setLive(liveRef.current);
  });

  // A finished run's widget exists only near the view: its text is written afresh when it comes back.
  const holdsWidget = useNearView(itemRef, !isComplete || expanded);

  useEffect(() => {
    const host = hostRef.current;
    const frame = frameRef.current;
    if (!host || !frame || !holdsWidget) return;
    const made = makeTerminal(host);
    const controller = new TerminalController(made.widget, liveRef.current);
    madeRef.current = made;
    controllerRef.current = controller;

    let placeFrame: number | null = null;
    const placeBridge = () => {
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

    const gate = new WidgetDataGate();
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
    // Capturing, so that the block knows before the widget handles the event and reports its data.
    for (const type of ACTING_EVENTS) frame.addEventListener(type, onActing, { capture: true, passive: true });
    frame.addEventListener('focusin', onFocusIn);
    frame.addEventListener('focusout', onFocusOut);
    const commits = watchKeyboardCommits(frame, made, (text) => controller.sendInput(text));
    const lateKeys = watchLateKeys(frame, (text) => controller.sendInput(text));
    if (frame.contains(document.activeElement)) gate.focusEntered();

    const subscriptions = [
      made.onInputData((data, typed) => {
        if (widgetDataPasses(typed ?? gate.passes(), summonedHereRef.current !== undefined)) controller.sendInput(data);
      }),
      made.term.onResize(({ cols, rows }) => controller.passSize(cols, rows)),
      made.term.onCursorMove(placeBridge),
      made.term.onRender(placeBridge),
    ];
    const onWindowResize = () => controller.windowResized();
    window.addEventListener('resize', onWindowResize);
    // Caught before the widget sees it, without blocking scrolling: the on-screen keyboard only
    // opens for a focus made inside the touch gesture.
    const onHostTouch = () => {
      if (mobileViewport() && !liveRef.current.isComplete) bridgeRef.current?.focus();
    };
    host.addEventListener('touchstart', onHostTouch, { capture: true, passive: true });
    const themeWatch = new MutationObserver(() => {
      made.term.options.theme = currentTerminalTheme();
    });
    themeWatch.observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme'] });

    controller.syncOutput(textRef.current.text, textRef.current.outputLength);
    placeBridge();
    const openFrame = requestAnimationFrame(() => controller.fitOnOpen());

    return () => {
      cancelAnimationFrame(openFrame);
      if (placeFrame !== null) cancelAnimationFrame(placeFrame);
      if (actTimer !== null) clearTimeout(actTimer);
      for (const type of ACTING_EVENTS) frame.removeEventListener(type, onActing, { capture: true });
      frame.removeEventListener('focusin', onFocusIn);
      frame.removeEventListener('focusout', onFocusOut);
      commits();
      lateKeys();
      for (const s of subscriptions) s.dispose();
      window.removeEventListener('resize', onWindowResize);
      host.removeEventListener('touchstart', onHostTouch, { capture: true });
      themeWatch.disconnect();
      controller.dispose();
      made.term.dispose();
      madeRef.current = null;
      controllerRef.current = null;
    };
  }, [holdsWidget]);

  useEffect(() => {
    controllerRef.current?.syncOutput(text, outputLength);
  }, [text, outputLength]);

  // First show and every expand or collapse: fit and pass the size once more. An expand or
  // collapse takes the focus unless the person has put it somewhere else before the frame came;
  // the first show takes it only for a run summoned here in a terminal, from the composer.
  useEffect(() => {
    const id = requestAnimationFrame(() => {
      const now = document.activeElement;
      const first = firstSizing.current;
      firstSizing.current = false;
      const take = first
        ? takesFocusWhenShown(summonedHereRef.current, focusLeftAtSummon(now))
        : now === focusAtSizing.current || focusFreeFor(frameRef.current, now);
      controllerRef.current?.refitAndFocus(take);
    });
    return () => cancelAnimationFrame(id);
  }, [expanded]);

  useEffect(() => {
    controllerRef.current?.acknowledged(resizeAck);
  }, [resizeAck]);

  const stopCancelTimer = () => {
    if (cancelTimer.current !== null) clearTimeout(cancelTimer.current);
    cancelTimer.current = null;
  };
  const cancelEvent = (event: CancelEvent) => setCancelState((s) => nextCancelState(s, event).state);

  // A finished run offers no cancelling, so its cancel state is read no more; only its timer must go.
  useEffect(() => {
    if (isComplete) stopCancelTimer();
  }, [isComplete]);
  useEffect(() => stopCancelTimer, []);

  const cancelOffered = !isComplete && !!onCancel;

  const onCancelClick = (e: MouseEvent) => {
    e.stopPropagation();
    const step = nextCancelState(cancelState, 'click');
    if (!step.send) return;
    setCancelState(step.state);
    onCancel?.(invocationId);
    stopCancelTimer();
    cancelTimer.current = setTimeout(() => {
      cancelTimer.current = null;
      cancelEvent('timeout');
    }, CANCEL_TIMEOUT_MS);
  };
  const onForceCleanup = () => {
    stopCancelTimer();
    cancelEvent('force-cleanup');
  };
  const onZoomClick = (e: MouseEvent) => {
    e.stopPropagation();
    focusAtSizing.current = document.activeElement;
    setExpanded((x) => !x);
  };
  const stopPress = (e: MouseEvent) => e.stopPropagation();

  // A press or a focus inside the block hands the focus to the widget on the next frame, unless
  // the person has moved it out of the block by then.
  const focusWidgetSoon = () =>
    requestAnimationFrame(() => {
      if (focusFreeFor(frameRef.current, document.activeElement)) madeRef.current?.widget.focus();
    });
  const focusWidgetInput = () => {
    const made = madeRef.current;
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
    if (target === madeRef.current?.term.textarea) return;
    focusWidgetSoon();
  };
  const onFrameTouch = () => {
    if (touchDevice()) bridgeRef.current?.focus();
  };

  const send = (data: string, scroll = true) => controllerRef.current?.sendInput(data, scroll);

  const onBridgeKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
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
  const onBridgeInput = (e: FormEvent<HTMLTextAreaElement>) => {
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
  const onBridgePaste = (e: ClipboardEvent<HTMLTextAreaElement>) => {
    const pasted = e.clipboardData.getData('text/plain');
    e.preventDefault();
    if (pasted) send(pasted);
  };
  const onMobileKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    const field = e.currentTarget;
    const step = mobileInputKey(e.key, field.value, e.nativeEvent.isComposing);
    if (!step) return;
    e.preventDefault();
    send(step.send, step.scroll);
    if (e.key === 'Enter') field.value = '';
  };

  const pill = statePill(isComplete, stale);
  const status = computeStatusLine({ isComplete, eofReason, stale, cancelState });
  const itemClass =
    'bubble bubble--peer bubble--term' +
    (compact ? ' bubble--compact' : '') +
    (expanded ? ' bubble--term-expanded' : '');
  const zoomLabel = expanded ? '收起终端' : '放大终端';

  return (
    <li ref={itemRef} className={itemClass} data-invocation={invocationId}>
      {compact ? <span className="bubble__avatar-spacer" /> : <Avatar seed={adapter} label={adapter} size={32} />}
      <div className="bubble__col bubble__col--wide">
        {!compact && (
          <div className="bubble__meta">
            <span className="bubble__sender bubble__sender--agent">{adapter}</span>
            <span className={`term-state term-state--${pill.variant}`}>{pill.text}</span>
            <span className="bubble__ts">{formatTime(ts)}</span>
            <span className="bubble__inv-id">{invocationId.slice(0, 10)}</span>
            {cancelOffered && cancelState === 'unresponded' && (
              <button
                type="button"
                className="term-cancel term-cancel--force"
                title="取消请求未响应 —— 仅清理本地状态"
                aria-label="强制清理本地状态"
                onClick={onForceCleanup}
              >
                强制清理
              </button>
            )}
          </div>
        )}
        <div className="bubble__body bubble__body--term">
          <div
            ref={frameRef}
            className="term-frame"
            tabIndex={0}
            role="textbox"
            aria-label={`${adapter} 交互终端`}
            onMouseDown={focusWidgetSoon}
            onFocus={onFrameFocus}
            onTouchStart={onFrameTouch}
          >
            <div className="term-titlebar">
              {cancelOffered && cancelState === 'idle' && (
                <button
                  type="button"
                  className="term-dot term-dot--close"
                  title="取消此次调用"
                  aria-label="取消"
                  onClick={onCancelClick}
                  onMouseDown={stopPress}
                />
              )}
              {cancelOffered && cancelState === 'cancelling' && (
                <button
                  type="button"
                  className="term-dot term-dot--pending"
                  title="取消请求已发出，等待响应"
                  aria-label="正在取消"
                  disabled
                />
              )}
              {!cancelOffered && <span className="term-dot term-dot--placeholder" aria-hidden="true" />}
              <button
                type="button"
                className="term-dot term-dot--zoom"
                title={zoomLabel}
                aria-label={zoomLabel}
                onClick={onZoomClick}
                onMouseDown={stopPress}
              />
            </div>
            <div ref={hostRef} className="term-host" />
            <textarea
              ref={bridgeRef}
              className="ime-bridge"
              tabIndex={-1}
              aria-hidden="true"
              autoCapitalize="off"
              autoCorrect="off"
              autoComplete="off"
              spellCheck={false}
              onKeyDown={onBridgeKeyDown}
              onCompositionStart={onCompositionStart}
              onCompositionEnd={onCompositionEnd}
              onInput={onBridgeInput}
              onPaste={onBridgePaste}
            />
            {!isComplete && (
              <div className="term-mobile-input-bar">
                <input
                  type="text"
                  className="term-mobile-input"
                  placeholder="在此输入...（回车=Enter，长按看历史）"
                  autoCapitalize="off"
                  autoCorrect="off"
                  autoComplete="off"
                  spellCheck={false}
                  onKeyDown={onMobileKeyDown}
                />
              </div>
            )}
          </div>
          {status && <div className={`term-status-line term-status-line--${status.tone}`}>{status.text}</div>}
        </div>
      </div>
    </li>
  );
}
