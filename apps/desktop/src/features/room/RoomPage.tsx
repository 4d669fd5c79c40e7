// One room: header, conversation above the composer, and the members column.
import { useMemo, useRef, useState } from 'react';
import { useParams, useSearchParams } from 'react-router';
import { Composer, type ComposerHandle } from './Composer';
import { ViewBoundary } from '../../components/ErrorBoundary';
import { InviteModal } from '../invitations';
import { MessageList } from './MessageList';
import type { BubbleMessage } from './MessageBubble';
import { RoomHeader } from './RoomHeader';
import { RoomMembersPanel } from './RoomMembersPanel';
import { mapKeepingIdentity } from './identity-map';
import { chooseDevice, mentionSuggestions } from './room-members';
import type { ChatMessage } from './room-session';
import { useRoom } from './use-room';
import { useRoomAdapters } from './use-room-adapters';
import { useAuth } from '../account';

export function toBubble(m: ChatMessage): BubbleMessage {
  const { receivedAt, isAgent, ...rest } = m;
  return { ...rest, ts: receivedAt, isAgent: isAgent ?? (m.device === 'ai' || m.device.endsWith('-agent')) };
}

export function RoomPage() {
  const roomId = useParams().roomId || 'default';
  const [query] = useSearchParams();
  const { user } = useAuth();
  const queryDevice = query.get('device');
  const device = useMemo(() => chooseDevice(queryDevice, user?.id), [queryDevice, user?.id]);
  const { messages, peers, status, send, sendAttachment, sendRaw } = useRoom(roomId, device, user);
  const adapters = useRoomAdapters(roomId);
  const composer = useRef<ComposerHandle>(null);
  // An unchanged message keeps its bubble, so the list draws only what changed.
  const [toBubbles] = useState(() => mapKeepingIdentity(toBubble));
  const bubbles = useMemo(() => toBubbles(messages), [messages, toBubbles]);
  const suggestions = useMemo(() => mentionSuggestions(messages), [messages]);
  const [inviting, setInviting] = useState(false);

  return (
    <div className="room">
      {/* Keyed by the room: its notification mode and menu belong to the room shown. */}
      <ViewBoundary where="room header" resetKey={roomId}>
        <RoomHeader key={roomId} roomId={roomId} status={status} onInvite={() => setInviting(true)} />
      </ViewBoundary>
      <div className="room__body">
        <section className="room__conversation">
          <ViewBoundary where="message list" resetKey={roomId}>
            <MessageList messages={bubbles} currentUserId={user?.id ?? null} sendRaw={sendRaw} />
          </ViewBoundary>
          <ViewBoundary where="composer" resetKey={roomId}>
            <Composer
              ref={composer}
              disabled={status !== 'open'}
              onSend={send}
              onSendAttachment={sendAttachment}
              adapters={adapters}
              mentionSuggestions={suggestions}
            />
          </ViewBoundary>
        </section>
        <ViewBoundary where="members panel" resetKey={roomId}>
          <RoomMembersPanel
            peers={peers}
            selfDevice={device}
            user={user}
            adapters={adapters}
            onSelectAgent={(id) => composer.current?.focusAgent(id)}
          />
        </ViewBoundary>
      </div>
      {inviting && (
        <ViewBoundary where="invite dialog">
          <InviteModal roomId={roomId} onClose={() => setInviting(false)} />
        </ViewBoundary>
      )}
    </div>
  );
}
