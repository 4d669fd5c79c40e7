// Secrets kept in local storage only in encrypted form, under one non-extractable AES-GCM key
// that lives in a database of its own. Writes and removals of one entry run in request order.
import { base64ToBytes, bytesToBase64 } from '../../lib/bytes';
import { openDatabase, requestToPromise, runTx } from '../../lib/storage/idb';
import { readLocal, removeLocal, writeLocal } from '../../lib/local-settings';

const KEY_DB = 'velmora-keys';
const KEY_STORE = 'keys';
const KEY_ID = 'protected-values';
/** Marks an entry written in protected form: the marker, then base64 of IV + ciphertext + tag. */
export const PROTECTED_MARKER = 'vp1:';
const IV_BYTES = 12;

let keyPromise: Promise<CryptoKey> | null = null;

async function loadOrCreateKey(): Promise<CryptoKey> {
  if (typeof crypto === 'undefined' || !crypto.subtle || typeof indexedDB === 'undefined') {
    throw new Error('protected storage unavailable');
  }
  const db = await openDatabase(indexedDB, KEY_DB, 1, (d) => {
    if (!d.objectStoreNames.contains(KEY_STORE)) d.createObjectStore(KEY_STORE);
  });
  try {
    const found = await runTx(db, KEY_STORE, 'readonly', (tx) =>
      requestToPromise(tx.objectStore(KEY_STORE).get(KEY_ID)),
    );
    if (found instanceof CryptoKey) return found;
    const key = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
    await runTx(db, KEY_STORE, 'readwrite', (tx) => requestToPromise(tx.objectStore(KEY_STORE).put(key, KEY_ID)));
    return key;
  } finally {
    db.close();
  }
}

/** The page's one key; concurrent first uses share one creation, a failure is retried next time. */
function protectionKey(): Promise<CryptoKey> {
  if (!keyPromise) {
    keyPromise = loadOrCreateKey().catch((err) => {
      keyPromise = null;
      throw err;
    });
  }
  return keyPromise;
}

async function encrypt(value: string): Promise<string> {
  const key = await protectionKey();
  const iv = crypto.getRandomValues(new Uint8Array(IV_BYTES));
  const sealed = new Uint8Array(
    await crypto.subtle.encrypt({ name: 'AES-GCM', iv }, key, new TextEncoder().encode(value)),
  );
  const both = new Uint8Array(iv.length + sealed.length);
  both.set(iv);
  both.set(sealed, iv.length);
  return PROTECTED_MARKER + bytesToBase64(both);
}

async function decrypt(stored: string): Promise<string> {
  const key = await protectionKey();
  const both = base64ToBytes(stored.slice(PROTECTED_MARKER.length));
  if (both.length <= IV_BYTES) throw new Error('protected entry too short');
  const plain = await crypto.subtle.decrypt(
    { name: 'AES-GCM', iv: both.subarray(0, IV_BYTES) as BufferSource },
    key,
    both.subarray(IV_BYTES) as BufferSource,
  );
  return new TextDecoder('utf-8', { fatal: true }).decode(plain);
}

// One chain per key, so a removal is never undone by an earlier write finishing late.
const chains = new Map<string, Promise<void>>();

function enqueue(key: string, job: () => Promise<void>): Promise<void> {
  const next = (chains.get(key) ?? Promise.resolve()).then(job, job);
  const settled = next.catch(() => {});
  chains.set(key, settled);
  void settled.then(() => {
    if (chains.get(key) === settled) chains.delete(key);
  });
  return next;
}

export function writeProtected(key: string, value: string): Promise<void> {
  return enqueue(key, async () => {
    try {
      writeLocal(key, await encrypt(value));
    } catch (err) {
      // Never fall back to a readable copy; drop any older value so it cannot come back.
      removeLocal(key);
      console.warn(`[protected] could not store ${key} protected; it lasts only for this page`, err);
    }
  });
}

export function removeProtected(key: string): Promise<void> {
  return enqueue(key, async () => removeLocal(key));
}

export async function readProtected(key: string): Promise<string | null> {
  await chains.get(key);
  const stored = readLocal(key);
  if (stored === null) return null;
  if (!stored.startsWith(PROTECTED_MARKER)) {
    // Written readable by an earlier version: use it, and keep only the protected form from now on.
    void writeProtected(key, stored);
    return stored;
  }
  try {
    return await decrypt(stored);
  } catch {
    if (readLocal(key) === stored) removeLocal(key);
    return null;
  }
}
