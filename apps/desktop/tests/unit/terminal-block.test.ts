import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  DEL,
  DARK_TERMINAL_THEME,
  KEPT_OUTPUT_MAX,
  KeyboardCommits,
  LateKeys,
  keyToTerminalData,
  KEPT_OUTPUT_TRIM_AT,
  SHOWABLE_LINES,
  keepShowable,
  takesFocusWhenShown,
  widgetDataPasses,
  LIGHT_TERMINAL_THEME,
  TerminalController,
  WidgetDataGate,
  bridgeInputData,
  bridgePlacement,
  computeStatusLine,
  mobileInputKey,
  nextCancelState,
  statePill,
  themeForRoot,
  type CancelState,
  type TerminalLive,
  type TerminalWidget,
  type ThemeColours,
} from '../../src/features/terminal/terminal-block';
import { cancelInvocationFrame, terminalInputFrame, terminalResizeFrame } from '../../src/features/room/frames';

// The message list wires the block's callbacks to these frames.
function terminalFrameCallbacks(sendRaw: (text: string) => void) {
  return {
    onCancel: (id: string) => sendRaw(cancelInvocationFrame(id)),
    onInput: (id: string, data: string) => sendRaw(terminalInputFrame(id, data)),
    onResize: (id: string, cols: number, rows: number) => sendRaw(terminalResizeFrame(id, cols, rows)),
  };
}

/** A widget that records what the block asked of it; fit sets the size the host would give. */
class FakeWidget implements TerminalWidget {
  cols = 80;
  rows = 24;
  fitTo: { cols: number; rows: number } | null = { cols: 100, rows: 30 };
  calls: string[] = [];
  screen = '';
  pendingWrites: (() => void)[] = [];
  onResize: ((cols: number, rows: number) => void) | null = null;
  /** Ends every pending write, and the writes those lead to, as the widget's parser would. */
  processWrites() {
    while (this.pendingWrites.length > 0) this.pendingWrites.shift()!();
  }
  write(text: string, written: () => void) {
    this.screen += text;
    this.calls.push(`write:${text}`);
    this.pendingWrites.push(written);
  }
  clear() {
    this.screen = '';
    this.calls.push('clear');
  }
  scrollToBottom() {
    this.calls.push('scroll');
  }
  focus() {
    this.calls.push('focus');
  }
  resize(cols: number, rows: number) {
    this.setSize(cols, rows);
  }
  fit() {
    if (!this.fitTo) throw new Error('not measured');
    this.setSize(this.fitTo.cols, this.fitTo.rows);
  }
  /** Like the real widget: a changed size is reported through the resize event. */
  private setSize(cols: number, rows: number) {
    const changed = cols !== this.cols || rows !== this.rows;
    this.cols = cols;
    this.rows = rows;
    if (changed) this.onResize?.(cols, rows);
  }
}

function setup(over: Partial<TerminalLive> = {}) {
  const widget = new FakeWidget();
  const sent: string[] = [];
  const callbacks = terminalFrameCallbacks((t) => sent.push(t));
  const live: TerminalLive = {
    invocationId: 'inv_1',
    isComplete: false,
    onInput: callbacks.onInput,
    onResize: callbacks.onResize,
    ...over,
  };
  const controller = new TerminalController(widget, live);
  widget.onResize = (cols, rows) => controller.passSize(cols, rows);
  const frames = () => sent.map((t) => JSON.parse(t));
  return { widget, controller, sent, frames, live };
}

describe('terminal output', () => {
  it('writes only the new end of the text, one write at a time, scrolls once the widget has processed it, and restarts on a shorter text', () => {
    const { widget, controller } = setup();
    controller.syncOutput('');
    controller.syncOutput('\x1b[32mhello');
    controller.syncOutput('\x1b[32mhello');
    controller.syncOutput('\x1b[32mhello wörld\r\n');
    expect(widget.calls).toEqual(['write:\x1b[32mhello']);
    widget.processWrites();
    expect(widget.calls).toEqual(['write:\x1b[32mhello', 'scroll', 'write: wörld\r\n', 'scroll']);

    controller.syncOutput('new');
    expect(widget.calls.slice(-2)).toEqual(['clear', 'write:new']);
    expect(widget.screen).toBe('new');
  });

  it('skips output that the kept text no longer holds while the widget was busy, and writes what it holds', () => {
    const { widget, controller } = setup();
    controller.syncOutput('first\n', 6);
    // 1,000 characters arrive while the first write is processed; the kept text holds the last 8.
    controller.syncOutput('tail-end', 1006);
    controller.syncOutput('tail-end!', 1007);
    widget.processWrites();
    expect(widget.calls).toEqual(['write:first\n', 'scroll', 'write:tail-end!', 'scroll']);
    // What arrives later is only the new end, counted from the run's start.
    controller.syncOutput('l-end!++', 1009);
    widget.processWrites();
    expect(widget.screen).toBe('first\ntail-end!++');
  });

  it('writes of many new lines at once only those that the screen and the scroll-back can show', () => {
    const { widget, controller } = setup();
    const lines = Array.from({ length: 5000 }, (_, i) => `${i + 1}\n`).join('');
    controller.syncOutput('$ ' + lines + 'DONE');
    const written = widget.screen.split('\n');
    expect(written).toHaveLength(SHOWABLE_LINES + 1);
    expect(written[0]).toBe(String(5000 - SHOWABLE_LINES + 1));
    expect(written[written.length - 1]).toBe('DONE');
  });

  it('writes the whole text again after being disposed and made anew', () => {
    const first = setup();
    first.controller.syncOutput('abc');
    first.controller.dispose();
    const again = setup();
    again.controller.syncOutput('abcdef');
    expect(again.widget.screen).toBe('abcdef');
  });
});

describe('the output a block keeps', () => {
  it('keeps a short output whole, and of a long one the last lines that can be shown again', () => {
    expect(keepShowable('abc\n')).toBe('abc\n');
    const lines = Array.from({ length: 200_000 }, (_, i) => `line ${i}`).join('\n') + '\n';
    const kept = keepShowable(lines);
    expect(kept.split('\n').slice(0, -1)).toEqual(
      Array.from({ length: SHOWABLE_LINES }, (_, i) => `line ${200_000 - SHOWABLE_LINES + i}`),
    );
  });

  it('cuts output without line feeds at most to its limit, at a control sequence, never inside a character', () => {
    const cases: [string, string, (kept: string) => boolean][] = [
      ['screen redraws', '\x1b[H\x1b[2J' + 'x'.repeat(3000), (k) => k.startsWith('\x1b[H')],
      ['emoji', '😀'.repeat(KEPT_OUTPUT_TRIM_AT), (k) => k.startsWith('😀')],
      ['a line feed near the end only', 'a'.repeat(KEPT_OUTPUT_TRIM_AT + 10) + '\nlast', (k) => k.startsWith('a')],
    ];
    for (const [what, unit, starts] of cases) {
      const text = unit.repeat(Math.ceil((KEPT_OUTPUT_TRIM_AT + 1) / unit.length));
      const kept = keepShowable(text);
      expect(kept.length, what).toBeLessThanOrEqual(KEPT_OUTPUT_MAX);
      expect(text.endsWith(kept), what).toBe(true);
      expect(starts(kept), what).toBe(true);
    }
  });
});

describe('text the web view commits without a composition', () => {
  type Step = ['key', number] | ['start'] | ['insert', string, string | null] | ['end'];
  /** What the block sends for the steps, and which steps it keeps from the widget. */
  function play(steps: Step[]) {
    const commits = new KeyboardCommits();
    const sent: string[] = [];
    const kept: number[] = [];
    steps.forEach((step, i) => {
      let keep = false;
      if (step[0] === 'key') keep = commits.keyDown(step[1]);
      if (step[0] === 'start') commits.compositionStarted();
      if (step[0] === 'insert') {
        const text = commits.inserted(step[1], step[2]);
        keep = text !== null;
        if (text) sent.push(text);
      }
      if (step[0] === 'end') keep = commits.compositionEnded();
      if (keep) kept.push(i);
    });
    return { sent, kept };
  }

  it("sends an emoji typed at the keyboard once and keeps its events from the widget; other keys and compositions are the widget's", () => {
    // As WebKitGTK reports "字 👍🏽": a character key, a blank, then two commits without a start.
    expect(
      play([
        ['key', 0],
        ['insert', 'insertText', '字'],
        ['key', 32],
        ['insert', 'insertText', ' '],
        ['key', 229],
        ['insert', 'insertFromComposition', '👍'],
        ['end'],
        ['key', 229],
        ['insert', 'insertFromComposition', '🏽'],
        ['end'],
        ['key', 13],
      ]),
    ).toEqual({ sent: ['👍', '🏽'], kept: [4, 5, 6, 7, 8, 9] });
    // An input method's composition with its preedit: all of it is the widget's.
    expect(
      play([
        ['key', 229],
        ['start'],
        ['key', 229],
        ['insert', 'insertCompositionText', 'zh'],
        ['key', 229],
        ['insert', 'insertCompositionText', '中'],
        ['end'],
        ['insert', 'insertFromComposition', '中'],
      ]),
    ).toEqual({ sent: [], kept: [0] });
  });
});

describe('keys pressed before a click took the focus away', () => {
  it("are the block's when made before the press, until the first key made after it arrives", () => {
    const late = new LateKeys();
    expect(late.keyIsOurs(5)).toBe(false);
    late.focusTakenByPress(100);
    // "ail" typed before the click arrives after it; "h" was typed after it, and so is all that follows.
    expect([99, 99.5, 100, 100.5, 99].map((at) => late.keyIsOurs(at))).toEqual([true, true, false, false, false]);
    late.focusTakenByPress(200);
    late.focusBack();
    expect(late.keyIsOurs(150)).toBe(false);
  });

  it('are typed as a terminal would send them, or left where they arrived', () => {
    const none = { ctrl: false, alt: false, meta: false };
    const cases: [string, Partial<typeof none>, string | null][] = [
      ['a', {}, 'a'],
      ['字', {}, '字'],
      ['😀', {}, '😀'],
      [' ', {}, ' '],
      ['Enter', {}, '\r'],
      ['Backspace', {}, DEL],
      ['Tab', {}, '\t'],
      ['Escape', {}, '\x1b'],
      ['c', { ctrl: true }, '\x03'],
      ['C', { ctrl: true }, '\x03'],
      ['ArrowUp', {}, null],
      ['Shift', {}, null],
      ['1', { ctrl: true }, null],
      ['a', { alt: true }, null],
      ['v', { meta: true }, null],
    ];
    for (const [key, mods, data] of cases) expect(keyToTerminalData(key, { ...none, ...mods }), key).toBe(data);
  });
});

describe('who the block answers and focuses for', () => {
  it("sends the person's input from every view and the widget's own answers only from the summoner's", () => {
    expect(widgetDataPasses(true, false)).toBe(true);
    expect(widgetDataPasses(true, true)).toBe(true);
    expect(widgetDataPasses(false, true)).toBe(true);
    expect(widgetDataPasses(false, false)).toBe(false);
  });

  it('takes the focus when first shown only for a terminal summoned here with the focus left in the composer', () => {
    expect(takesFocusWhenShown('terminal', true)).toBe(true);
    expect(takesFocusWhenShown('terminal', false)).toBe(false);
    expect(takesFocusWhenShown('one-shot', true)).toBe(false);
    expect(takesFocusWhenShown(undefined, true)).toBe(false);
  });
});

describe('terminal size', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('passes the fitted size on open, nothing while the host is unmeasured, and the size again on every expand', () => {
    const { widget, controller, frames } = setup();
    widget.fitTo = null;
    controller.fitOnOpen();
    expect(frames()).toEqual([]);
    controller.refitAndFocus(); // an unmeasured host still passes the size as it stands
    expect(frames()).toEqual([{ kind: 'terminal-resize', invocation_id: 'inv_1', cols: 80, rows: 24 }]);
    widget.fitTo = { cols: 30, rows: 4 };
    // the open fit is used as it comes, below the minimum too: reported by the widget's resize
    // event and then passed by the open step itself
    controller.fitOnOpen();
    controller.refitAndFocus(); // unchanged size: passed once more all the same
    expect(
      frames()
        .slice(1)
        .map((f) => [f.cols, f.rows]),
    ).toEqual([
      [30, 4],
      [30, 4],
      [30, 4],
    ]);
    expect(widget.calls.filter((c) => c === 'focus')).toHaveLength(2);
    expect(Object.keys(frames()[0])).toEqual(['kind', 'invocation_id', 'cols', 'rows']);
    // the person moved the focus elsewhere before the moment came: the size goes, the focus stays
    controller.refitAndFocus(false);
    expect(frames()).toHaveLength(5);
    expect(widget.calls.filter((c) => c === 'focus')).toHaveLength(2);
  });

  it('merges window resizes into one fit after 60 ms and keeps at least 40 x 6', () => {
    const { widget, controller, frames } = setup();
    widget.fitTo = { cols: 30, rows: 4 };
    controller.windowResized();
    vi.advanceTimersByTime(40);
    controller.windowResized();
    vi.advanceTimersByTime(59);
    expect(frames()).toEqual([]);
    vi.advanceTimersByTime(1);
    // the fit reports 30 x 4 and the minimum then 40 x 6, each through the widget's resize event
    expect(frames().map((f) => [f.cols, f.rows])).toEqual([
      [30, 4],
      [40, 6],
    ]);
    expect(controller.lastSentSize).toEqual({ cols: 40, rows: 6 });
  });

  it.each([
    ['an equal acknowledgement', { cols: 100, rows: 30 }, { cols: 100, rows: 30 }, 0],
    ['a stale acknowledgement of another size', { cols: 100, rows: 30 }, { cols: 90, rows: 30 }, 1],
    ['the daemon clamping a wide overlay', { cols: 300, rows: 30 }, { cols: 240, rows: 30 }, 0],
    ['the daemon clamping six rows to eight', { cols: 40, rows: 6 }, { cols: 40, rows: 8 }, 0],
    ['a clamped answer that is not the clamp of what was sent', { cols: 300, rows: 6 }, { cols: 200, rows: 8 }, 1],
  ])('%s', (_name, size, ack, resent) => {
    const { widget, controller, frames } = setup();
    widget.fitTo = size;
    controller.fitOnOpen();
    const before = frames().length;
    controller.acknowledged(ack);
    controller.acknowledged(ack);
    // a resend happens at most once per differing answer and carries the widget's current size
    expect(frames().length - before).toBe(resent * 2);
    if (resent) expect(frames().at(-1)).toMatchObject({ cols: size.cols, rows: size.rows });
  });

  it('ignores an acknowledgement before any size was sent', () => {
    const { controller, frames } = setup();
    controller.acknowledged({ cols: 10, rows: 10 });
    expect(frames()).toEqual([]);
  });
});

describe('terminal input', () => {
  it('sends typed text as terminal-input frames until the run is complete, reading the latest state', () => {
    const { widget, controller, frames, live } = setup();
    controller.sendInput('ls -la\r');
    controller.sendInput(DEL, false);
    expect(frames()).toEqual([
      { kind: 'terminal-input', invocation_id: 'inv_1', data: 'ls -la\r' },
      { kind: 'terminal-input', invocation_id: 'inv_1', data: '\x7f' },
    ]);
    expect(widget.calls).toEqual(['scroll']);
    controller.setLive({ ...live, isComplete: true });
    controller.sendInput('more');
    expect(frames()).toHaveLength(2);
  });

  it.each([
    ['Enter with text', 'Enter', 'ls', false, { send: 'ls\r', scroll: true }],
    ['Enter on an empty field', 'Enter', '', false, { send: '\r', scroll: false }],
    ['Enter while composing', 'Enter', '你', true, null],
    ['Backspace on an empty field', 'Backspace', '', false, { send: DEL, scroll: false }],
    ['Backspace with text', 'Backspace', 'l', false, null],
    ['another key', 'a', '', false, null],
  ])('touch field: %s', (_n, key, value, composing, expected) => {
    expect(mobileInputKey(key, value, composing)).toEqual(expected);
  });

  it.each([
    ['insertText', '你好', '你好', { send: '你好', scroll: true }],
    // text left in the bridge by an earlier path never goes out again with a later insertion
    ['insertText', '😀', '中文字 é ü ñ 行 😀', { send: '😀', scroll: true }],
    ['insertText', null, 'y', { send: 'y', scroll: true }],
    ['insertText', null, '', null],
    ['insertText', '', '', null],
    ['insertLineBreak', null, '', { send: '\r', scroll: true }],
    ['insertParagraph', null, 'x', { send: '\r', scroll: true }],
    ['deleteContentBackward', null, '', { send: DEL, scroll: false }],
    ['insertFromDrop', 'x', 'x', null],
  ])('input bridge: %s %j over %j', (type, data, value, expected) => {
    expect(bridgeInputData(type, data, value)).toEqual(expected);
  });

  // Every viewer's widget answers a program's terminal queries by itself, through the same event
  // as keys; only the block its person acts on passes such data on.
  it.each([
    ['shown, never focused', [], false],
    ['focused when first shown, nobody acting on it', ['focus'], false],
    ['focused, then typed into', ['focus', 'act', 'done'], true],
    ['typed into, then the focus went elsewhere', ['focus', 'act', 'done', 'leave'], false],
    ['back in focus after leaving, not yet typed into again', ['focus', 'act', 'done', 'leave', 'focus'], false],
    ['clicked or scrolled without the focus: while that event lasts', ['act'], true],
    ['clicked or scrolled without the focus: after that event', ['act', 'done'], false],
  ] as const)('widget data from a block %s: passes %s', (_n, steps, passes) => {
    const gate = new WidgetDataGate();
    for (const step of steps) {
      if (step === 'focus') gate.focusEntered();
      if (step === 'act') gate.userActs();
      if (step === 'done') gate.actDone();
      if (step === 'leave') gate.focusLeft();
    }
    expect(gate.passes()).toBe(passes);
  });

  it('places the bridge over the cursor cell, from the measurement or else the first row', () => {
    expect(bridgePlacement({ x: 3, y: 2 }, { width: 8, height: 17 }, null)).toEqual({
      left: 24,
      top: 34,
      width: 8,
      height: 17,
    });
    expect(bridgePlacement({ x: 2, y: 1 }, { width: 0, height: 0 }, { width: 800, height: 16, cols: 100 })).toEqual({
      left: 16,
      top: 16,
      width: 8,
      height: 16,
    });
    expect(bridgePlacement({ x: 0, y: 0 }, null, { width: 0.5, height: 0.5, cols: 1 })).toEqual({
      left: 0,
      top: 0,
      width: 1,
      height: 1,
    });
    expect(bridgePlacement({ x: 1, y: 1 }, null, { width: 800, height: 0, cols: 100 })).toBeNull();
    expect(bridgePlacement({ x: 1, y: 1 }, null, null)).toBeNull();
  });
});

describe('terminal state', () => {
  it('walks the cancel states', () => {
    const walk = (events: Parameters<typeof nextCancelState>[1][]) => {
      let state: CancelState = 'idle';
      const sends: boolean[] = [];
      for (const e of events) {
        const step = nextCancelState(state, e);
        state = step.state;
        sends.push(step.send);
      }
      return { state, sends };
    };
    expect(walk(['click'])).toEqual({ state: 'cancelling', sends: [true] });
    expect(walk(['click', 'click'])).toEqual({ state: 'cancelling', sends: [true, false] });
    expect(walk(['click', 'timeout']).state).toBe('unresponded');
    expect(walk(['click', 'timeout', 'click']).sends).toEqual([true, false, false]);
    expect(walk(['click', 'complete']).state).toBe('idle');
    expect(walk(['click', 'timeout', 'force-cleanup', 'click'])).toEqual({
      state: 'cancelling',
      sends: [true, false, false, true],
    });
    expect(walk(['timeout']).state).toBe('idle');
  });

  it.each([
    [{ isComplete: true, eofReason: 'cancelled' }, '已取消', 'warn'],
    [{ isComplete: true, eofReason: 'timeout_kill' }, '已取消（强制结束）', 'warn'],
    [{ isComplete: true, eofReason: 'agent-disconnect' }, 'Agent 已断开', 'bad'],
    [{ isComplete: true, eofReason: 'done' }, '已完成', 'info'],
    [{ isComplete: true, eofReason: '' }, '已完成', 'info'],
    [{ isComplete: true }, '已完成', 'info'],
    [{ isComplete: true, eofReason: 'oom' }, '已结束（oom）', 'info'],
    [{ isComplete: true, stale: true, cancelState: 'unresponded' }, '已完成', 'info'],
    [{ isComplete: false, stale: true, cancelState: 'cancelling' }, 'Agent 已断开 —— 可重新发起', 'bad'],
    [{ isComplete: false, cancelState: 'cancelling' }, '正在取消…', 'warn'],
    [{ isComplete: false, cancelState: 'unresponded' }, '取消请求未响应，可点上方按钮强制清理本地状态', 'bad'],
  ] as const)('status line %j', (opts, text, tone) => {
    expect(computeStatusLine({ cancelState: 'idle', ...opts })).toEqual({ text, tone });
  });

  it('shows no status line for a running run, and the pill by completion, then staleness', () => {
    expect(computeStatusLine({ isComplete: false, cancelState: 'idle' })).toBeNull();
    expect(statePill(true, true).text).toBe('✓ 完成');
    expect(statePill(false, true).text).toBe('已断开');
    expect(statePill(false, undefined).text).toBe('运行中…');
  });

  it('takes the theme from data-theme, else from the system preference', () => {
    expect(themeForRoot('dark', false).background).toBe('#0f1216');
    expect(themeForRoot('light', true).background).toBe('#fafafa');
    expect(themeForRoot(null, true).foreground).toBe('#e8eaed');
    expect(themeForRoot(null, false).foreground).toBe('#111');
  });

  // WCAG's relative luminance and contrast ratio.
  const luminance = (hex: string) => {
    const full = hex.length === 4 ? '#' + [...hex.slice(1)].map((c) => c + c).join('') : hex;
    const [r, g, b] = [1, 3, 5]
      .map((at) => parseInt(full.slice(at, at + 2), 16) / 255)
      .map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const contrast = (a: string, b: string) => {
    const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  };
  const ANSI = ['black', 'red', 'green', 'yellow', 'blue', 'magenta', 'cyan', 'white'] as const;
  const bright = (name: (typeof ANSI)[number]) =>
    `bright${name[0].toUpperCase()}${name.slice(1)}` as keyof ThemeColours;

  it('gives the light theme sixteen colours that read on its background, the bright ones apart from the normal ones', () => {
    const light = LIGHT_TERMINAL_THEME;
    for (const name of ANSI) {
      // the weakest normal colour, the yellow, stands at 2.8:1; the bright ones read as body text
      expect(contrast(light[name], light.background), name).toBeGreaterThanOrEqual(2.5);
      const brightName = bright(name);
      expect(contrast(light[brightName], light.background), brightName).toBeGreaterThanOrEqual(4.5);
      expect(light[brightName], brightName).not.toBe(light[name]);
    }
    expect(contrast(light.foreground, light.background)).toBeGreaterThanOrEqual(7);
    // the colours the light theme shares with the dark one's table stay as they were
    expect([light.background, light.foreground, light.yellow, light.white, light.brightBlack]).toEqual([
      '#fafafa',
      '#111',
      '#ca8a04',
      '#374151',
      '#6b7280',
    ]);
    expect(DARK_TERMINAL_THEME.brightWhite).toBe('#f8fafc');
  });

  it('sends a cancel as a cancel-invocation frame', () => {
    const sent: string[] = [];
    terminalFrameCallbacks((t) => sent.push(t)).onCancel('inv_9');
    expect(sent).toEqual(['{"kind":"cancel-invocation","invocation_id":"inv_9"}']);
  });
});
