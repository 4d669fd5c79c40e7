// The room-list change signal, one for the whole page: raised after a room record or a room's
// activity is written, heard by whatever shows the room list or a choice of rooms.

type Handler = () => void;

const handlers: Handler[] = [];

/** Registers the handler; the returned operation unregisters it. */
export function onRoomsChanged(handler: Handler): () => void {
  const entry: Handler = () => handler();
  handlers.push(entry);
  return () => {
    const at = handlers.indexOf(entry);
    if (at >= 0) handlers.splice(at, 1);
  };
}

/** Calls every registered handler at once, in the order of registration. */
export function notifyRoomsChanged(): void {
  for (const handler of [...handlers]) {
    try {
      handler();
    } catch (err) {
      // One failing listener must not keep the others from hearing the change.
      console.error('[room-bus] a rooms-changed handler failed', err);
    }
  }
}
