// A message list holding one message that cannot be drawn (its text is an object, which no check
// lets through any more), between two that can: the list must show a notice in its place.
import { createRoot } from 'react-dom/client';
import { MessageList } from '../../../src/features/room/MessageList';
import type { BubbleMessage } from '../../../src/features/room/MessageBubble';
import '../../../src/styles/index.css';
import '../../../src/styles/room.css';

export function mountBrokenList(): void {
  const root = document.createElement('div');
  document.body.appendChild(root);
  const at = Date.now();
  const messages: BubbleMessage[] = [
    { id: 'a', device: 'peer', text: 'before', ts: at },
    { id: 'b', device: 'peer', text: { not: 'text' } as unknown as string, ts: at + 1 },
    { id: 'c', device: 'peer', text: 'after', ts: at + 2 },
  ];
  createRoot(root).render(<MessageList messages={messages} />);
}
