// The conversation: day dividers, bubbles in compact runs, approval cards and terminal blocks.
// Only the newest part of a long history is mounted at first, older parts as the list is scrolled
// up (use-list-window); entries are memoised, so a render of the list redraws only the
// messages that changed.
import { memo, useMemo, type ReactNode } from 'react';
import { cancelInvocationFrame, terminalInputFrame, terminalResizeFrame } from './frames';
import { layoutMessages, uniqueKey, type LayoutEntry } from './message-layout';
import { useListWindow } from './use-list-window';
import { AgentTerminal } from '../terminal';
import { ApprovalCard } from './ApprovalCard';
import { MessageBoundary } from '../../components/ErrorBoundary';
import { MessageBubble, TimeDivider, type BubbleMessage } from './MessageBubble';

export interface MessageListProps {
  messages: BubbleMessage[];
  currentUserId?: string | null;
  sendRaw?: (text: string) => void;
}

const Terminal = memo(AgentTerminal);

const ApprovalEntry = memo(function ApprovalEntry({
  msg,
  currentUserId,
  sendRaw,
}: {
  msg: BubbleMessage;
  currentUserId: string | null;
  sendRaw: (text: string) => void;
}) {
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
  // Keys over the whole history, so that a repeated id from outside stays unique and mounting older
  // entries never changes the key of one already shown.
  const keys = useMemo(() => entryKeys(entries), [entries]);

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
      {entries.slice(start).map((entry, i) => {
        const key = keys[start + i];
        if (entry.kind === 'divider') return <TimeDivider key={key} ts={entry.ts} />;
        const m = entry.item;
        let item: ReactNode;
        if (m.approvalRequest && sendRaw) {
          item = <ApprovalEntry msg={m} currentUserId={currentUserId} sendRaw={sendRaw} />;
        } else if (m.invocationId !== undefined) {
          item = (
            <Terminal
              adapter={m.device}
              invocationId={m.invocationId}
              text={m.text}
              outputLength={m.outputLength}
              summonedHere={m.summonedHere}
              isComplete={m.isComplete ?? false}
              eofReason={m.eofReason}
              stale={m.stale}
              resizeAck={m.resizeAck}
              ts={m.ts}
              compact={entry.compact}
              {...actions}
            />
          );
        } else {
          item = <MessageBubble msg={m} compact={entry.compact} />;
        }
        // A message that cannot be drawn shows a notice in its place; the others go on.
        return <MessageBoundary key={key}>{item}</MessageBoundary>;
      })}
    </ol>
  );
}

function entryKeys(entries: LayoutEntry<BubbleMessage>[]): string[] {
  const seen = new Map<string, number>();
  return entries.map((entry) => uniqueKey(seen, entry.kind === 'divider' ? 'day-' + entry.ts : entry.item.id));
}
