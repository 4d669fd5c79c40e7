// useRoom: the room session of the room on screen, as React state. A new opening is made for
// every change of room or device; the signed-in user is read at each arrival.
import { useCallback, useEffect, useRef, useState } from 'react';
import { inferRelayUrl } from '../../lib/endpoints';
import { maybeNotify, textMentions, type AuthUser } from '../account';
import { notifyRoomsChanged } from '../../lib/room-bus';
import {
  AgentOutputDecoders,
  RoomSession,
  type ChatAttachment,
  type ChatMessage,
  type Peer,
  type RoomSessionDeps,
  type UseRoomResult,
} from './room-session';
import { getStorage } from '../../lib/storage';
import { WsClient, type WsStatus } from './ws-client';

// A run's output may be split across leaving a room and entering it again: its decoder
// belongs to the page, not to one opening.
const pageDeps: RoomSessionDeps = {
  getStorage,
  decoders: new AgentOutputDecoders(),
  makeLink: (opts) => new WsClient(opts),
  relayUrl: () => inferRelayUrl().wsUrl,
  notify: (input) => {
    maybeNotify(input).catch(() => {});
  },
  mentions: (text, user) =>
    textMentions(text, { username: user.username, display_name: user.display_name, id: user.id }),
  roomsChanged: notifyRoomsChanged,
};

export function useRoom(roomId: string, device: string, currentUser?: AuthUser | null): UseRoomResult {
  const [messages, setMessages] = useState<ChatMessage[]>([]);
  const [peers, setPeers] = useState<Peer[]>([]);
  const [status, setStatus] = useState<WsStatus>('closed');
  const session = useRef<RoomSession | null>(null);
  const user = useRef<AuthUser | null>(currentUser ?? null);
  useEffect(() => {
    user.current = currentUser ?? null;
  }, [currentUser]);

  useEffect(() => {
    const opening = new RoomSession(roomId, device, () => user.current, { setMessages, setPeers, setStatus }, pageDeps);
    session.current = opening;
    void opening.open();
    return () => {
      opening.close();
      if (session.current === opening) session.current = null;
    };
  }, [roomId, device]);

  const send = useCallback((text: string) => session.current?.send(text), []);
  const sendAttachment = useCallback((a: ChatAttachment) => session.current?.sendAttachment(a), []);
  const sendRaw = useCallback((text: string) => session.current?.sendRaw(text), []);
  return { messages, peers, status, send, sendAttachment, sendRaw };
}
