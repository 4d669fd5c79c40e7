// The conversation: day dividers, bubbles in compact runs, approval cards and terminal blocks.
import { useLayoutEffect, useMemo, useRef } from 'react';
import { cancelInvocationFrame, terminalInputFrame, terminalResizeFrame } from '../lib/frames';
import { layoutMessages } from '../lib/message-layout';
import { AgentTerminal } from './AgentTerminal';
import { ApprovalCard } from './ApprovalCard';
import { MessageBubble, TimeDivider, type BubbleMessage } from './MessageBubble';

export interface MessageListProps {
  messages: BubbleMessage[];
  currentUserId?: string | null;
  sendRaw?: (text: string) => void;
}

export function MessageList({ messages, currentUserId = null, sendRaw }: MessageListProps) {
  const list = useRef<HTMLOListElement>(null);
  const count = messages.length;

  // Only a change in the number of messages scrolls; a terminal block growing in place does not.
  useLayoutEffect(() => {
    const el = list.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [count]);

  const entries = useMemo(
    () => layoutMessages(messages.map((m) => ({ ...m, isCard: !!m.approvalRequest && !!sendRaw }))),
    [messages, sendRaw],
  );

  const actions = useMemo(
    () =>
      sendRaw
        ? {
            onCancel: (id: string) => sendRaw(cancelInvocationFrame(id)),
            onInput: (id: string, data: string) => sendRaw(terminalInputFrame(id, data)),
            onResize: (id: string, cols: number, rows: number) => sendRaw(terminalResizeFrame(id, cols, rows)),
          }
        : {},
    [sendRaw],
  );

  if (count === 0) {
    return (
      <ol ref={list} className="msg-list msg-list--empty">
        <li className="msg-list__hint">
          （这里还很安静。打开另一个 tab，URL 加 <code>?device=plenk</code> 模拟另一个人。）
        </li>
      </ol>
    );
  }

  return (
    <ol ref={list} className="msg-list">
      {entries.map((entry) => {
        if (entry.kind === 'divider') return <TimeDivider key={'day-' + entry.ts} ts={entry.ts} />;
        const m = entry.item;
        if (m.approvalRequest && sendRaw) {
          return (
            <li key={m.id} className="msg-list__approval">
              <ApprovalCard data={m.approvalRequest} currentUserId={currentUserId} sendRaw={sendRaw} />
            </li>
          );
        }
        if (m.invocationId !== undefined) {
          return (
            <AgentTerminal
              key={m.id}
              adapter={m.device}
              invocationId={m.invocationId}
              text={m.text}
              isComplete={m.isComplete ?? false}
              eofReason={m.eofReason}
              stale={m.stale}
              resizeAck={m.resizeAck}
              ts={m.ts}
              compact={entry.compact}
              {...actions}
            />
          );
        }
        return <MessageBubble key={m.id} msg={m} compact={entry.compact} />;
      })}
    </ol>
  );
}
