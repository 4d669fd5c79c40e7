// The daemon configuration being put together: adapters, device id, agent token and the rooms
// the daemon joins, restored from the protected draft and written back after every change.
import { useEffect, useMemo, useState } from 'react';
import { DEFAULT_AGENT_TOKEN, DEFAULT_DEVICE_ID } from './adapter-templates';
import {
  DRAFT_KEY,
  draftText,
  effectiveRooms,
  fullConfigText,
  maskedFullText,
  parseDraft,
  toggleRoom,
  type ConfigChoices,
  type ConfiguredAdapter,
} from './adapter-config';
import { readProtected, writeProtected } from '../account';
import { onRoomsChanged } from '../../lib/room-bus';
import { getStorage } from '../../lib/storage';

export interface RoomChoice {
  id: string;
  name: string;
}

export interface ConfigDraft {
  adapters: ConfiguredAdapter[];
  setAdapters(list: ConfiguredAdapter[]): void;
  deviceId: string;
  setDeviceId(id: string): void;
  authToken: string;
  setAuthToken(token: string): void;
  /** Every room of the local store. */
  rooms: RoomChoice[];
  isTicked(roomId: string): boolean;
  tickRoom(roomId: string, ticked: boolean): void;
  choices: ConfigChoices;
  /** The configuration as saved, copied and downloaded; empty without adapters. */
  fullText: string;
  /** The same with the agent token and API keys masked, for the screen. */
  shownText: string;
}

export function useConfigDraft(): ConfigDraft {
  const [adapters, setAdapters] = useState<ConfiguredAdapter[]>([]);
  const [deviceId, setDeviceId] = useState(DEFAULT_DEVICE_ID);
  const [authToken, setAuthToken] = useState(DEFAULT_AGENT_TOKEN);
  const [rooms, setRooms] = useState<RoomChoice[]>([]);
  const [selected, setSelected] = useState<string[] | null>(null);
  const [draftRead, setDraftRead] = useState(false);

  useEffect(() => {
    let alive = true;
    let unsubscribe = () => {};
    let loads = 0;
    const loadRooms = async () => {
      const load = ++loads;
      try {
        const list = await (await getStorage()).listRooms();
        if (!alive || load !== loads) return;
        setRooms(list.map((r) => ({ id: r.id, name: r.name })));
        setSelected((prev) => prev ?? list.map((r) => r.id));
      } catch (err) {
        console.warn('[adapter-config] could not read the rooms', err);
      }
    };
    void (async () => {
      const draft = parseDraft(await readProtected(DRAFT_KEY).catch(() => null));
      if (!alive) return;
      if (draft.deviceId !== undefined) setDeviceId(draft.deviceId);
      if (draft.authToken !== undefined) setAuthToken(draft.authToken);
      if (draft.adapters !== undefined) setAdapters(draft.adapters);
      if (draft.selectedRoomIds !== undefined) setSelected(draft.selectedRoomIds);
      setDraftRead(true);
      unsubscribe = onRoomsChanged(() => void loadRooms());
      await loadRooms();
    })();
    return () => {
      alive = false;
      unsubscribe();
    };
  }, []);

  // Not before the stored draft is read: the defaults would overwrite it.
  useEffect(() => {
    if (!draftRead) return;
    void writeProtected(DRAFT_KEY, draftText({ deviceId, adapters, selectedRoomIds: selected, authToken }));
  }, [draftRead, deviceId, adapters, selected, authToken]);

  const roomIds = useMemo(() => rooms.map((r) => r.id), [rooms]);
  const choices = useMemo(
    () => ({ deviceId, authToken, rooms: effectiveRooms(selected, roomIds) }),
    [deviceId, authToken, selected, roomIds],
  );
  const fullText = useMemo(() => fullConfigText(adapters, choices), [adapters, choices]);
  const shownText = useMemo(() => maskedFullText(adapters, choices), [adapters, choices]);

  return {
    adapters,
    setAdapters,
    deviceId,
    setDeviceId,
    authToken,
    setAuthToken,
    rooms,
    isTicked: (roomId) => (selected ?? roomIds).includes(roomId),
    tickRoom: (roomId, ticked) => setSelected((prev) => toggleRoom(prev, roomIds, roomId, ticked)),
    choices,
    fullText,
    shownText,
  };
}
