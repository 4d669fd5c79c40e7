// One agent run in the conversation: its output in a terminal widget, and while it lasts its
// remote terminal (typed input, the widget's size, cancel). The widget's life, the person's input
// and the cancel live in their own hooks, the decisions in terminal-block; this component draws.
import { useState, type MouseEvent } from 'react';
import { Avatar } from '../../components/Avatar';
import { computeStatusLine, formatTime, statePill, type SummonMode } from './terminal-block';
import { useCancelRequest } from './use-cancel-request';
import { useTerminalInput } from './use-terminal-input';
import { useTerminalWidget } from './use-terminal-widget';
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

export function AgentTerminal(props: AgentTerminalProps) {
  const { adapter, invocationId, text, isComplete, ts, compact, eofReason, stale, resizeAck, onInput, onResize } =
    props;
  const [expanded, setExpanded] = useState(false);
  const { frameRef, bridgeRef, frameEvents, bridgeEvents, onTouchBarKeyDown, watch, takesFocus, focusBeforeSizing } =
    useTerminalInput(props.summonedHere, isComplete);
  const { itemRef, hostRef } = useTerminalWidget({
    live: { invocationId, isComplete, onInput, onResize },
    text,
    outputLength: props.outputLength ?? text.length,
    expanded,
    resizeAck,
    watch,
    takesFocus,
  });
  const { cancelState, cancelOffered, onCancelClick, onForceCleanup } = useCancelRequest(
    invocationId,
    isComplete,
    props.onCancel,
  );

  const onZoomClick = (e: MouseEvent) => {
    e.stopPropagation();
    focusBeforeSizing();
    setExpanded((x) => !x);
  };
  const stopPress = (e: MouseEvent) => e.stopPropagation();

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
            {...frameEvents}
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
              {...bridgeEvents}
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
                  onKeyDown={onTouchBarKeyDown}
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
