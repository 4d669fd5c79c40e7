// The conversation: day dividers, bubbles in compact runs, approval cards and terminal blocks.
// Only the newest part of a long history is mounted at first, older parts as the list is scrolled
// up (hooks/use-list-window); entries are memoised, so a render of the list redraws only the
// messages that changed.
import { memo, useMemo } from 'react';
import { cancelInvocationFrame, terminalInputFrame, terminalResizeFrame } from '../lib/frames';
import { layoutMessages } from '../lib/message-layout';
import { useListWindow } from '../hooks/use-list-window';
import { AgentTerminal } from './AgentTerminal';
import { ApprovalCard } from './ApprovalCard';
import { MessageBubble, TimeDivider, type BubbleMessage } from './MessageBubble';

export interface MessageListProps {
  messages: BubbleMessage[];
  currentUserId?: string | null;
  sendRaw?: (text: string) => void;
}

const Terminal = memo(AgentTerminal);

const ApprovalEntry = memo(function ApprovalEntry({ msg, currentUserId, sendRaw }: { msg: BubbleMessage; currentUserId: string | null; sendRaw: (text: string) => void }) {
  return (
    <li className="msg-list__approval">
      <ApprovalCard data={msg.approvalRequest!} currentUserId={currentUserId} sendRaw={sendRaw} />
    </li>
  );
});

export function MessageList({ messages, currentUserId = null, sendRaw }: MessageListProps) {
  const count = messages.length;
  const entries = useMemo(() => layoutMessages(messages, (m) => !!m.approvalRequest && !!sendRaw), [messages, sendRaw]);
  const { ref: list, start, onScroll } = useListWindow(messages[0]?.id, count, entries.length);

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
    <ol ref={list} className="msg-list" onScroll={onScroll}>
      {entries.slice(start).map((entry) => {
        if (entry.kind === 'divider') return <TimeDivider key={'day-' + entry.ts} ts={entry.ts} />;
        const m = entry.item;
        if (m.approvalRequest && sendRaw) {
          return <ApprovalEntry key={m.id} msg={m} currentUserId={currentUserId} sendRaw={sendRaw} />;
        }
        if (m.invocationId !== undefined) {
          return (
            <Terminal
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
