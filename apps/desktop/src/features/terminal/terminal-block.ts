// The logic of one agent terminal block, kept apart from React and from the terminal widget so
// that it runs in tests against a fake widget: what to write, which size to pass on and when,
// which state the cancel is in, what the status line says, and where the input bridge sits.

export const CANCEL_TIMEOUT_MS = 5_000;
export const RESIZE_DEBOUNCE_MS = 60;
export const MIN_COLS = 40;
export const MIN_ROWS = 6;

/** The size range the daemon applies to a terminal resize. */
export const DAEMON_COLS = { min: 20, max: 240 } as const;
export const DAEMON_ROWS = { min: 8, max: 80 } as const;

export const DEL = '\x7f';

/** The widget's scroll-back; with the screen it is all a block can show again. */
export const SCROLLBACK_LINES = 1_000;
/** Lines of output a block keeps for drawing its widget afresh: the scroll-back and a tall screen. */
export const SHOWABLE_LINES = SCROLLBACK_LINES + 200;
/** The kept output is cut back once it passes this many characters ... */
export const KEPT_OUTPUT_TRIM_AT = 1 << 20;
/** ... to its last SHOWABLE_LINES lines, and never more than this many characters. */
export const KEPT_OUTPUT_MAX = 1 << 19;

const ESC = '\x1b';
const CONTROL_SEQUENCE_SEARCH = 4096;

/**
 * The output a block keeps of a run: the end of it that the widget can show again (its
 * scroll-back and screen), never all it received. The text is cut back only once it has grown
 * past KEPT_OUTPUT_TRIM_AT, so the cost stays proportional to what arrives. The cut falls at the
 * start of a line; where those lines pass KEPT_OUTPUT_MAX it falls at the limit, moved on to the
 * next control sequence close by, so that a widget drawn from the kept text seldom begins inside
 * one, and never inside a character.
 */
export function keepShowable(text: string): string {
  if (text.length <= KEPT_OUTPUT_TRIM_AT) return text;
  const floor = text.length - KEPT_OUTPUT_MAX;
  const start = showableStart(text, floor);
  return text.slice(start > floor ? start : startNear(text, floor));
}

/**
 * Where the part of text from `from` on begins to matter to the screen: at the start of its last
 * SHOWABLE_LINES lines. What comes before them would only scroll past the scroll-back at once, and
 * the widget need not parse it.
 */
export function showableStart(text: string, from: number): number {
  let cut = text.length;
  for (let feeds = 0; feeds <= SHOWABLE_LINES; feeds += 1) {
    const feed = text.lastIndexOf('\n', cut - 1);
    if (feed < from) return from;
    cut = feed;
  }
  return cut + 1;
}

/** Where kept text cut at `from` starts: a control sequence that begins soon after, else `from`. */
function startNear(text: string, from: number): number {
  const esc = text.indexOf(ESC, from);
  if (esc >= 0 && esc - from < CONTROL_SEQUENCE_SEARCH) return esc;
  const code = text.charCodeAt(from);
  return code >= 0xdc00 && code <= 0xdfff ? from + 1 : from;
}

export type CancelState = 'idle' | 'cancelling' | 'unresponded';

export interface TerminalSize {
  cols: number;
  rows: number;
}

/** What the block needs of the terminal widget; `fit` throws while the host is not measured. */
export interface TerminalWidget {
  readonly cols: number;
  readonly rows: number;
  write(text: string, written: () => void): void;
  clear(): void;
  scrollToBottom(): void;
  focus(): void;
  resize(cols: number, rows: number): void;
  fit(): void;
}

/** The latest callbacks and completion of the block, read at the moment a widget event acts. */
export interface TerminalLive {
  invocationId: string;
  isComplete: boolean;
  onInput?: (invocationId: string, data: string) => void;
  onResize?: (invocationId: string, cols: number, rows: number) => void;
}

/** How this page's user summoned a run: in an interactive terminal, or as a one-shot run. */
export type SummonMode = 'terminal' | 'one-shot';

/**
 * Whether the widget's input data goes to the program. What the person typed, pasted or did with
 * the mouse in the widget always goes; the widget's own answers to the program's terminal queries
 * (device attributes, cursor position, colours, focus reports) go only from the view of the user
 * who summoned the run, so a run watched by several members gets one answer.
 */
export function widgetDataPasses(typed: boolean, summonedHere: boolean): boolean {
  return typed || summonedHere;
}

/**
 * Whether a block takes the keyboard focus when it is first shown: only a run this page's user
 * summoned in an interactive terminal, and only while the focus is still where that summon left
 * it. Another member's run, a one-shot run and arriving output never move the focus.
 */
export function takesFocusWhenShown(summonedHere: SummonMode | undefined, focusLeftAtSummon: boolean): boolean {
  return summonedHere === 'terminal' && focusLeftAtSummon;
}

export function clampToRange(value: number, range: { min: number; max: number }): number {
  return Math.min(range.max, Math.max(range.min, value));
}

/** The size the daemon will apply for a requested size. */
export function daemonAppliedSize(size: TerminalSize): TerminalSize {
  return { cols: clampToRange(size.cols, DAEMON_COLS), rows: clampToRange(size.rows, DAEMON_ROWS) };
}

/** The size a window resize leaves the widget at: never below 40 columns and 6 rows. */
export function withMinimumSize(size: TerminalSize): TerminalSize {
  return { cols: Math.max(size.cols, MIN_COLS), rows: Math.max(size.rows, MIN_ROWS) };
}

/**
 * Drives one widget for one block. The owner calls `setLive` on every render, `syncOutput`
 * whenever the text changes, and forwards widget and window events to the methods below.
 */
export class TerminalController {
  /** How much of the run's output (in the text's units, counted from its start) the widget has. */
  private written = 0;
  /** A write the widget has not processed yet; output arriving meanwhile waits for it. */
  private writing = false;
  private latest = { text: '', end: 0 };
  private disposed = false;
  private lastSent: TerminalSize | null = null;
  private resizeTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly widget: TerminalWidget,
    private live: TerminalLive,
  ) {}

  setLive(live: TerminalLive): void {
    this.live = live;
  }

  get lastSentSize(): TerminalSize | null {
    return this.lastSent;
  }

  /**
   * Writes only what is new since the last call. `text` is the output the block keeps, which ends
   * at `end` characters into the run's whole output (`end` is the text's length while nothing was
   * cut away); an end short of what was written starts the screen afresh. One write is in the
   * widget at a time: what arrives while it is processed goes in the next one, and output the
   * kept text no longer holds by then is skipped, and so are new lines that would scroll past the
   * scroll-back within the same write.
   */
  syncOutput(text: string, end = text.length): void {
    this.latest = { text, end };
    if (end < this.written) {
      this.widget.clear();
      this.written = 0;
    }
    if (!this.writing) this.writeNew();
  }

  private writeNew(): void {
    const { text, end } = this.latest;
    const fresh = end - this.written;
    if (this.disposed || fresh <= 0) return;
    const widget = this.widget;
    this.writing = true;
    this.written = end;
    widget.write(text.slice(showableStart(text, Math.max(0, text.length - fresh))), () => {
      this.writing = false;
      widget.scrollToBottom();
      this.writeNew();
    });
  }

  /** Passes the widget's current size on, recording it as the last sent size. */
  passCurrentSize(): void {
    this.passSize(this.widget.cols, this.widget.rows);
  }

  passSize(cols: number, rows: number): void {
    this.lastSent = { cols, rows };
    this.live.onResize?.(this.live.invocationId, cols, rows);
  }

  /** First animation frame after opening: nothing is passed while the host is unmeasured. */
  fitOnOpen(): void {
    try {
      this.widget.fit();
    } catch {
      return;
    }
    this.passCurrentSize();
  }

  /**
   * After the block is shown and after every expand or collapse. The focus is taken only when the
   * caller says that nobody has moved it elsewhere since the moment was due.
   */
  refitAndFocus(takeFocus = true): void {
    try {
      this.widget.fit();
    } catch {
      // the host is not measured yet; the size as it stands goes out
    }
    this.passCurrentSize();
    if (takeFocus) this.widget.focus();
  }

  /** Window resizes are merged into one fit per 60 ms of quiet. */
  windowResized(): void {
    if (this.resizeTimer !== null) clearTimeout(this.resizeTimer);
    this.resizeTimer = setTimeout(() => {
      this.resizeTimer = null;
      this.fitWithMinimum();
    }, RESIZE_DEBOUNCE_MS);
  }

  /** The widget reports its new size through its own resize event, which passes it on. */
  fitWithMinimum(): void {
    try {
      this.widget.fit();
      const { cols, rows } = this.widget;
      const min = withMinimumSize({ cols, rows });
      if (min.cols !== cols || min.rows !== rows) this.widget.resize(min.cols, min.rows);
    } catch {
      // ignored: the next window resize tries again
    }
  }

  /**
   * A resize acknowledgement. The daemon answers with the size it applied, clamped to its range,
   * so an answer is compared with what the daemon makes of the last sent size: a widget outside
   * that range would otherwise get an answer that differs every time and resend without end.
   */
  acknowledged(ack: TerminalSize | undefined): void {
    if (!ack || !this.lastSent) return;
    const expected = daemonAppliedSize(this.lastSent);
    if (ack.cols !== expected.cols || ack.rows !== expected.rows) this.passCurrentSize();
  }

  /** Sends typed text unless the run has ended. */
  sendInput(data: string, scroll = true): void {
    if (this.live.isComplete || !this.live.onInput) return;
    this.live.onInput(this.live.invocationId, data);
    if (scroll) this.widget.scrollToBottom();
  }

  dispose(): void {
    if (this.resizeTimer !== null) clearTimeout(this.resizeTimer);
    this.resizeTimer = null;
    this.written = 0;
    this.disposed = true;
  }
}

/**
 * Which of the widget's input data goes to the program. The widget reports the keys typed into it
 * and the answers it makes by itself to the program's terminal queries (device attributes, cursor
 * position, colours) through one event, and every viewer's widget of a run makes those answers.
 * So data passes while the person at this block acts on it (keys, pastes, compositions, clicks,
 * the wheel: those events are still being handled), and otherwise only while the block holds the
 * keyboard focus and has been acted on since it took it: a block that merely shows the run, even
 * one that took the focus when it was first shown, never answers for it.
 */
export class WidgetDataGate {
  private focused = false;
  private engaged = false;
  private acting = false;

  /** A key, paste, composition, click or wheel event on the block begins. */
  userActs(): void {
    this.engaged = true;
    this.acting = true;
  }

  /** The turn of that event is over. */
  actDone(): void {
    this.acting = false;
  }

  focusEntered(): void {
    this.focused = true;
  }

  /** The keyboard focus went to something outside the block. */
  focusLeft(): void {
    this.focused = false;
    this.engaged = false;
  }

  passes(): boolean {
    return this.acting || (this.focused && this.engaged);
  }
}

/** The key code of a key down that an input method or the web view's text input handles. */
export const COMPOSITION_KEY_CODE = 229;

/**
 * Text that the web view commits into the widget's input element without a composition. WebKitGTK
 * reports a character that no key of the keyboard carries (an emoji, an input method's commit
 * without preedit) as a key down with key code 229, an insertion "insertFromComposition" and a
 * composition end, with no composition start before them. The widget reads such text twice: by
 * comparing its input element's content before and after the key, and again at the composition
 * end from where a composition last started; and once the web view has rewritten a blank in that
 * content, the comparison yields the whole content again. So the block keeps these three events
 * from the widget and sends the inserted text itself, once. A composition with a start (an input
 * method showing its preedit) is the widget's own, as are all other keys.
 */
export class KeyboardCommits {
  private composing = false;
  private committing = false;

  /** A key down in the widget's input element; true: the widget must not see it. */
  keyDown(keyCode: number): boolean {
    this.committing = keyCode === COMPOSITION_KEY_CODE && !this.composing;
    return this.committing;
  }

  compositionStarted(): void {
    this.composing = true;
    this.committing = false;
  }

  /** An insertion: the text to send for it, or null when it is the widget's to handle. */
  inserted(inputType: string, data: string | null): string | null {
    if (!this.committing || this.composing) return null;
    if (inputType !== 'insertFromComposition' && inputType !== 'insertText') return null;
    return data ?? '';
  }

  /** A composition end; true: it ends no composition the widget saw start, so it must not see it. */
  compositionEnded(): boolean {
    const withoutStart = !this.composing;
    this.composing = false;
    this.committing = false;
    return withoutStart;
  }
}

/**
 * What a key sends to the program when the block types it itself (a late key, below): printable
 * characters, Enter, Backspace, Tab, Escape and Ctrl with a letter; null for any other key.
 */
export function keyToTerminalData(key: string, mods: { ctrl: boolean; alt: boolean; meta: boolean }): string | null {
  if (mods.meta || mods.alt) return null;
  if (mods.ctrl) return /^[a-z]$/i.test(key) ? String.fromCharCode(key.toUpperCase().charCodeAt(0) - 64) : null;
  if ([...key].length === 1) return key;
  const named: Record<string, string> = { Enter: '\r', Backspace: DEL, Tab: '\t', Escape: '\x1b' };
  return named[key] ?? null;
}

/**
 * Keys pressed while the block held the keyboard focus that reach the page only after a press
 * elsewhere has taken the focus away. The window's web view hands keys and pointer presses to the
 * page in two queues of their own, so while the page is busy with a flood of output a click can
 * overtake the keys typed just before it. Each event carries the time it was made, so a key made
 * before the press that took the focus is the block's, wherever it arrives; keys arrive in the
 * order typed, so the first key made after that press ends the watch.
 */
export class LateKeys {
  private lostAt: number | null = null;

  /** A pointer press outside the block, made at `at`, while the block held the focus. */
  focusTakenByPress(at: number): void {
    this.lostAt = at;
  }

  focusBack(): void {
    this.lostAt = null;
  }

  /** A key made at `at` arrives outside the block: true when it is the block's. */
  keyIsOurs(at: number): boolean {
    if (this.lostAt === null) return false;
    if (at < this.lostAt) return true;
    this.lostAt = null;
    return false;
  }
}

export type CancelEvent = 'click' | 'timeout' | 'complete' | 'force-cleanup';

/** Cancel states; `send` tells the caller to call onCancel and (re)start the 5 s timer. */
export function nextCancelState(state: CancelState, event: CancelEvent): { state: CancelState; send: boolean } {
  switch (event) {
    case 'click':
      return state === 'idle' ? { state: 'cancelling', send: true } : { state, send: false };
    case 'timeout':
      return { state: state === 'cancelling' ? 'unresponded' : state, send: false };
    case 'complete':
    case 'force-cleanup':
      return { state: 'idle', send: false };
  }
}

export type StatusTone = 'info' | 'warn' | 'bad';

export function computeStatusLine(opts: {
  isComplete: boolean;
  eofReason?: string;
  stale?: boolean;
  cancelState: CancelState;
}): { text: string; tone: StatusTone } | null {
  if (opts.isComplete) {
    const reason = opts.eofReason;
    if (reason === 'cancelled') return { text: '已取消', tone: 'warn' };
    if (reason === 'timeout_kill') return { text: '已取消（强制结束）', tone: 'warn' };
    if (reason === 'agent-disconnect') return { text: 'Agent 已断开', tone: 'bad' };
    if (reason === undefined || reason === '' || reason === 'done') return { text: '已完成', tone: 'info' };
    return { text: `已结束（${reason}）`, tone: 'info' };
  }
  if (opts.stale) return { text: 'Agent 已断开 —— 可重新发起', tone: 'bad' };
  if (opts.cancelState === 'cancelling') return { text: '正在取消…', tone: 'warn' };
  if (opts.cancelState === 'unresponded') return { text: '取消请求未响应，可点上方按钮强制清理本地状态', tone: 'bad' };
  return null;
}

export function statePill(
  isComplete: boolean,
  stale: boolean | undefined,
): { text: string; variant: 'done' | 'stale' | 'running' } {
  if (isComplete) return { text: '✓ 完成', variant: 'done' };
  if (stale) return { text: '已断开', variant: 'stale' };
  return { text: '运行中…', variant: 'running' };
}

/** Local hours and minutes, two digits each. */
export function formatTime(ts: number): string {
  const d = new Date(ts);
  return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
}

/**
 * Where the input bridge goes: over the cursor's cell. The cell size comes from the widget's
 * measurement, else from its first rendered row; without either the bridge stays put (null).
 */
export function bridgePlacement(
  cursor: { x: number; y: number },
  measured: { width: number; height: number } | null,
  firstRow: { width: number; height: number; cols: number } | null,
): { left: number; top: number; width: number; height: number } | null {
  let cell: { width: number; height: number } | null = null;
  if (measured && measured.width > 0) cell = measured;
  else if (firstRow && firstRow.height > 0 && firstRow.cols > 0)
    cell = { width: firstRow.width / firstRow.cols, height: firstRow.height };
  if (!cell) return null;
  return {
    left: cursor.x * cell.width,
    top: cursor.y * cell.height,
    width: Math.max(1, cell.width),
    height: Math.max(1, cell.height),
  };
}

/** What a key in the touch input bar's field does. */
export function mobileInputKey(
  key: string,
  value: string,
  composing: boolean,
): { send: string; scroll: boolean } | null {
  if (key === 'Enter' && !composing)
    return value === '' ? { send: '\r', scroll: false } : { send: value + '\r', scroll: true };
  if (key === 'Backspace' && value === '') return { send: DEL, scroll: false };
  return null;
}

/**
 * What an input event of the bridge sends, by its input type (null: nothing). An insertion sends
 * the characters it inserted (the event's data); the bridge's whole value stands in only when the
 * event carries none, and the bridge is emptied after every event, so no text goes out twice.
 */
export function bridgeInputData(
  inputType: string,
  data: string | null,
  value: string,
): { send: string; scroll: boolean } | null {
  if (inputType === 'insertText') {
    const inserted = data ?? value;
    return inserted !== '' ? { send: inserted, scroll: true } : null;
  }
  if (inputType === 'insertLineBreak' || inputType === 'insertParagraph') return { send: '\r', scroll: true };
  if (inputType === 'deleteContentBackward') return { send: DEL, scroll: false };
  return null;
}

export type ThemeColours = Record<
  | 'background'
  | 'foreground'
  | 'cursor'
  | 'selectionBackground'
  | 'black'
  | 'red'
  | 'green'
  | 'yellow'
  | 'blue'
  | 'magenta'
  | 'cyan'
  | 'white'
  | 'brightBlack'
  | 'brightRed'
  | 'brightGreen'
  | 'brightYellow'
  | 'brightBlue'
  | 'brightMagenta'
  | 'brightCyan'
  | 'brightWhite',
  string
>;

export const DARK_TERMINAL_THEME: ThemeColours = {
  background: '#0f1216',
  foreground: '#e8eaed',
  cursor: '#e8eaed',
  selectionBackground: '#475063',
  black: '#000000',
  red: '#f87171',
  green: '#86efac',
  yellow: '#fde68a',
  blue: '#93c5fd',
  magenta: '#f0abfc',
  cyan: '#67e8f9',
  white: '#e2e8f0',
  brightBlack: '#475569',
  brightRed: '#fca5a5',
  brightGreen: '#bbf7d0',
  brightYellow: '#fef3c7',
  brightBlue: '#bfdbfe',
  brightMagenta: '#f5d0fe',
  brightCyan: '#cffafe',
  brightWhite: '#f8fafc',
};

export const LIGHT_TERMINAL_THEME: ThemeColours = {
  background: '#fafafa',
  foreground: '#111',
  cursor: '#111',
  selectionBackground: '#c8ccd4',
  black: '#000000',
  red: '#dc2626',
  green: '#16a34a',
  yellow: '#ca8a04',
  blue: '#2563eb',
  magenta: '#c026d3',
  cyan: '#0891b2',
  white: '#374151',
  brightBlack: '#6b7280',
  // The dark theme's pale bright colours vanish on a light background: here the bright colours
  // are deeper shades of the normal ones, each still readable as text on the background.
  brightRed: '#b91c1c',
  brightGreen: '#15803d',
  brightYellow: '#a16207',
  brightBlue: '#1d4ed8',
  brightMagenta: '#a21caf',
  brightCyan: '#0e7490',
  brightWhite: '#1f2937',
};

/** The root's data-theme decides; without one, the system preference. */
export function themeForRoot(dataTheme: string | null, systemDark: boolean): ThemeColours {
  const dark = dataTheme === 'dark' ? true : dataTheme === 'light' ? false : systemDark;
  return dark ? DARK_TERMINAL_THEME : LIGHT_TERMINAL_THEME;
}

export const TOUCH_QUERY = '(hover: none) and (pointer: coarse)';

export function isMobileViewport(touch: boolean, windowWidth: number): boolean {
  return touch || windowWidth < 600;
}
