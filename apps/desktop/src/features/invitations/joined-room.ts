// A room joined through an invitation becomes one of this device's rooms, so the person finds it
// in the room list afterwards (opening a room by its address adds no card).
import type { InvitePreviewValid, RedeemResult } from './invite-api';
import { notifyRoomsChanged } from '../../lib/room-bus';
import { getStorage, newRoom } from '../../lib/storage';

/**
 * Writes a room record for the joined room when the device has none, named as the invitation
 * named it (else by its id). A store that cannot be written only warns: the room still opens.
 */
export async function keepJoinedRoom(result: RedeemResult | undefined, invite: InvitePreviewValid): Promise<void> {
  if (!result || result.kind !== 'room' || !result.room_id) return;
  const id = result.room_id;
  const name = invite.room_id === id && invite.room_name ? invite.room_name : id;
  try {
    const storage = await getStorage();
    if (await storage.getRoom(id)) return;
    await storage.upsertRoom(newRoom(id, name));
    notifyRoomsChanged();
  } catch (err) {
    console.warn('[invite] the joined room could not be kept in the room list', err);
  }
}
