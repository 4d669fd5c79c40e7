// Registers the device's public key with the signed-in account, once per session.
import { uploadMyPubkey } from './auth-api';
import { bytesToBase64, defaultDeviceLabel, ensureIdentityKey } from './identity';
import { readLocal, writeLocal } from '../../lib/local-settings';

export const PUBKEY_UPLOADED_KEY = 'velmora.pubkey_uploaded';

/** Never fails: a failure is logged and the next start-up or sign-in tries again. */
export async function ensurePubkeyUploaded(session: string): Promise<void> {
  try {
    const { publicKey } = await ensureIdentityKey();
    const b64 = bytesToBase64(publicKey);
    if (readLocal(PUBKEY_UPLOADED_KEY) === b64) return;
    await uploadMyPubkey(session, b64, defaultDeviceLabel());
    writeLocal(PUBKEY_UPLOADED_KEY, b64);
  } catch (err) {
    console.warn('[F3] pubkey upload failed (will retry next login):', err);
  }
}
