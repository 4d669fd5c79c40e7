// The terminal emulator widget of the agent terminal block: created with the block's fixed
// settings and seen by the block's logic only through the small TerminalWidget interface.
import { Terminal, type IDisposable } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import '@xterm/xterm/css/xterm.css';
import { isMobileViewport, SCROLLBACK_LINES, themeForRoot, TOUCH_QUERY, type TerminalWidget } from './terminal-block';
import { DARK_QUERY } from '../../lib/theme';

const FONT_FAMILY = 'Menlo, Monaco, "SF Mono", "JetBrains Mono", "PingFang SC", "Microsoft YaHei", Consolas, monospace';

function matches(query: string): boolean {
  return typeof matchMedia === 'function' && matchMedia(query).matches;
}

export function touchDevice(): boolean {
  return matches(TOUCH_QUERY);
}

export function mobileViewport(): boolean {
  return isMobileViewport(touchDevice(), window.innerWidth);
}

export function currentTerminalTheme() {
  return themeForRoot(document.documentElement.getAttribute('data-theme'), matches(DARK_QUERY));
}

export interface MadeTerminal {
  term: Terminal;
  widget: TerminalWidget;
  /** The cell size the renderer measured, when it has measured one. */
  measuredCell(): { width: number; height: number } | null;
  /** The first rendered row of the screen, for a cell size when no measurement exists. */
  firstRow(): { width: number; height: number; cols: number } | null;
  /**
   * The widget's input data, each with whether it is the person's input (keys, pastes, mouse
   * reports) or an answer the widget made by itself to the program (false); null when the widget
   * cannot tell.
   */
  onInputData(listener: (data: string, typed: boolean | null) => void): IDisposable;
}

/** The widget reports the person's input just before the data itself, in the same call. */
function userInputEvent(term: Terminal): ((listener: () => void) => IDisposable) | null {
  // Not public API: without it every datum is reported as undecided.
  const core = (term as unknown as { _core?: { coreService?: { onUserInput?: unknown } } })._core;
  const event = core?.coreService?.onUserInput;
  return typeof event === 'function' ? (event as (listener: () => void) => IDisposable) : null;
}

export function makeTerminal(host: HTMLElement): MadeTerminal {
  const term = new Terminal({
    fontFamily: FONT_FAMILY,
    fontSize: mobileViewport() ? 10 : 13,
    lineHeight: 1.0,
    convertEol: true,
    cursorBlink: true,
    cursorStyle: 'bar',
    scrollback: SCROLLBACK_LINES,
    theme: currentTerminalTheme(),
  });
  const fitAddon = new FitAddon();
  term.loadAddon(fitAddon);
  term.open(host);

  const widget: TerminalWidget = {
    get cols() {
      return term.cols;
    },
    get rows() {
      return term.rows;
    },
    write: (text, written) => term.write(text, written),
    clear: () => term.reset(),
    scrollToBottom: () => term.scrollToBottom(),
    focus: () => term.focus(),
    resize: (cols, rows) => term.resize(cols, rows),
    fit: () => {
      // The add-on quietly does nothing for an unmeasured host; the block needs to know.
      const dims = fitAddon.proposeDimensions();
      if (!dims || !Number.isFinite(dims.cols) || !Number.isFinite(dims.rows) || dims.cols <= 0 || dims.rows <= 0) {
        throw new Error('terminal host not measured yet');
      }
      fitAddon.fit();
    },
  };

  return {
    term,
    widget,
    measuredCell: () => {
      // The renderer's measurement is not public API; a missing one falls back to the first row.
      const core = (
        term as unknown as {
          _core?: { _renderService?: { dimensions?: { css?: { cell?: { width: number; height: number } } } } };
        }
      )._core;
      const cell = core?._renderService?.dimensions?.css?.cell;
      return cell && cell.width > 0 ? { width: cell.width, height: cell.height } : null;
    },
    firstRow: () => {
      const row = host.querySelector('.xterm-rows > div');
      if (!row) return null;
      const rect = row.getBoundingClientRect();
      return { width: rect.width, height: rect.height, cols: term.cols };
    },
    onInputData: (listener) => {
      const userInput = userInputEvent(term);
      if (!userInput) return term.onData((data) => listener(data, null));
      let typed = false;
      const marks = userInput(() => {
        typed = true;
      });
      const data = term.onData((text) => {
        const wasTyped = typed;
        typed = false;
        listener(text, wasTyped);
      });
      return {
        dispose: () => {
          marks.dispose();
          data.dispose();
        },
      };
    },
  };
}
