// The adapters that daemons offer in a room, as the account server lists them, asked again now and then.
import { useEffect, useState } from 'react';
import { getRoomAdapters, type RoomAdapter } from '../account';

const ADAPTER_REFRESH_MS = 30_000;

export function useRoomAdapters(roomId: string): RoomAdapter[] {
  const [adapters, setAdapters] = useState<RoomAdapter[]>([]);
  useEffect(() => {
    let current = true;
    const fetchOnce = () =>
      void getRoomAdapters(roomId).then((list) => {
        if (current) setAdapters(list);
      });
    fetchOnce();
    const timer = setInterval(fetchOnce, ADAPTER_REFRESH_MS);
    return () => {
      current = false;
      clearInterval(timer);
    };
  }, [roomId]);
  return adapters;
}
