// The life of a terminal block's widget: made while the block holds one (a live run, an expanded
// block, a finished run's block near the view), given the run's output, fitted and its size
// passed on at its opening, at every expand or collapse and with the window, and recoloured with
// the page's theme. What watches the person's input learns of each widget made and of its end.
import { useEffect, useLayoutEffect, useRef } from 'react';
import { makeTerminal, currentTerminalTheme, type MadeTerminal } from './AgentTerminalWidget';
import { TerminalController, type TerminalLive, type TerminalSize } from './terminal-block';
import { useNearView } from './use-near-view';

/** One widget the block holds, with the controller that drives it and the element it is in. */
export interface TerminalParts {
  made: MadeTerminal;
  controller: TerminalController;
  host: HTMLElement;
}

export interface TerminalWidgetOptions {
  live: TerminalLive;
  /** The output the block keeps, which ends `outputLength` characters into the run's output. */
  text: string;
  outputLength: number;
  expanded: boolean;
  resizeAck?: TerminalSize;
  /** Told of each widget made, before its output is written; returns what stops the watching. */
  watch: (parts: TerminalParts) => () => void;
  /** Whether the sizing at the block's first show (`first`), or after an expand or collapse, takes the focus. */
  takesFocus: (first: boolean) => boolean;
}

/** Returns the refs of the block's list entry (watched for nearness to the view) and of the widget's host. */
export function useTerminalWidget(options: TerminalWidgetOptions) {
  const { live, text, outputLength, expanded, resizeAck } = options;
  const itemRef = useRef<HTMLLIElement>(null);
  const hostRef = useRef<HTMLDivElement>(null);
  const controllerRef = useRef<TerminalController | null>(null);
  const latest = useRef({ text, outputLength, watch: options.watch, takesFocus: options.takesFocus });
  const liveRef = useRef(live);
  /** The block's first sizing has not come yet: it decides the focus by the summon. */
  const firstSizing = useRef(true);

  // Widget events and timers read these, so they never act on an earlier render's values.
  useLayoutEffect(() => {
    latest.current = { text, outputLength, watch: options.watch, takesFocus: options.takesFocus };
    liveRef.current = live;
    controllerRef.current?.setLive(live);
  });

  // A finished run's widget exists only near the view: its text is written afresh when it comes back.
  const holdsWidget = useNearView(itemRef, !live.isComplete || expanded);

  useEffect(() => {
    const host = hostRef.current;
    if (!host || !holdsWidget) return;
    const made = makeTerminal(host);
    const controller = new TerminalController(made.widget, liveRef.current);
    controllerRef.current = controller;
    const stopWatching = latest.current.watch({ made, controller, host });

    const sizes = made.term.onResize(({ cols, rows }) => controller.passSize(cols, rows));
    const onWindowResize = () => controller.windowResized();
    window.addEventListener('resize', onWindowResize);
    const themeWatch = new MutationObserver(() => {
      made.term.options.theme = currentTerminalTheme();
    });
    themeWatch.observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme'] });

    controller.syncOutput(latest.current.text, latest.current.outputLength);
    const openFrame = requestAnimationFrame(() => controller.fitOnOpen());

    return () => {
      cancelAnimationFrame(openFrame);
      stopWatching();
      sizes.dispose();
      window.removeEventListener('resize', onWindowResize);
      themeWatch.disconnect();
      controller.dispose();
      made.term.dispose();
      controllerRef.current = null;
    };
  }, [holdsWidget]);

  useEffect(() => {
    controllerRef.current?.syncOutput(text, outputLength);
  }, [text, outputLength]);

  // First show and every expand or collapse: fit and pass the size once more, and take the
  // focus when the block's focus rules say so at the frame.
  useEffect(() => {
    const id = requestAnimationFrame(() => {
      const take = latest.current.takesFocus(firstSizing.current);
      firstSizing.current = false;
      controllerRef.current?.refitAndFocus(take);
    });
    return () => cancelAnimationFrame(id);
  }, [expanded]);

  useEffect(() => {
    controllerRef.current?.acknowledged(resizeAck);
  }, [resizeAck]);

  return { itemRef, hostRef };
}
