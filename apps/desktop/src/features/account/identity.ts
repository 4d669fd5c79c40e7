// The device's Ed25519 key: made once per device, kept in "velmora-identity" only in protected
// form (a non-extractable key object), loaded at most once per page life.
import { Ed25519Signer, type Signer } from '@velmora/protocol';
import { openDatabase, requestToPromise, runTx } from '../../lib/storage/idb';

export { bytesToBase64 } from '../../lib/bytes';

const DB_NAME = 'velmora-identity';
const STORE = 'identity_key';
const RECORD = 'seed';
const IV_BYTES = 12;

/** Where the platform signs Ed25519 itself, the private key is a non-extractable signing key. */
interface SigningKeyRecord {
  form: 'ed25519-key';
  privateKey: CryptoKey;
  publicKey: Uint8Array;
}

/** Elsewhere the seed is sealed under a non-extractable AES-GCM key and signed in memory. */
interface SealedSeedRecord {
  form: 'sealed-seed';
  sealKey: CryptoKey;
  iv: Uint8Array;
  sealed: Uint8Array;
  publicKey: Uint8Array;
}

type KeyRecord = SigningKeyRecord | SealedSeedRecord;

export interface IdentityKey {
  signer: Signer;
  publicKey: Uint8Array;
}

// PKCS#8 wrapping of a raw Ed25519 seed (RFC 8410).
const PKCS8_ED25519_PREFIX = Uint8Array.from([
  0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20,
]);

class PlatformEd25519Signer implements Signer {
  constructor(private readonly key: CryptoKey) {}
  async sign(message: Uint8Array): Promise<Uint8Array> {
    return new Uint8Array(await crypto.subtle.sign({ name: 'Ed25519' }, this.key, message as BufferSource));
  }
}

async function importSigningKey(seed: Uint8Array): Promise<CryptoKey | null> {
  const pkcs8 = new Uint8Array(PKCS8_ED25519_PREFIX.length + 32);
  pkcs8.set(PKCS8_ED25519_PREFIX);
  pkcs8.set(seed, PKCS8_ED25519_PREFIX.length);
  try {
    return await crypto.subtle.importKey('pkcs8', pkcs8, { name: 'Ed25519' }, false, ['sign']);
  } catch {
    return null; // no Ed25519 in this platform's cryptography
  } finally {
    pkcs8.fill(0);
  }
}

/** Puts a seed into protected form and gives the record with its signer. */
async function protectSeed(seed: Uint8Array): Promise<{ record: KeyRecord; key: IdentityKey }> {
  const fallback = Ed25519Signer.fromSeed(seed);
  const publicKey = fallback.publicKey;
  const privateKey = await importSigningKey(seed);
  if (privateKey) {
    return {
      record: { form: 'ed25519-key', privateKey, publicKey },
      key: { signer: new PlatformEd25519Signer(privateKey), publicKey },
    };
  }
  const sealKey = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
  const iv = crypto.getRandomValues(new Uint8Array(IV_BYTES));
  const sealed = new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-GCM', iv }, sealKey, seed as BufferSource));
  return { record: { form: 'sealed-seed', sealKey, iv, sealed, publicKey }, key: { signer: fallback, publicKey } };
}

async function keyFromRecord(record: KeyRecord): Promise<IdentityKey> {
  if (record.form === 'ed25519-key') {
    return { signer: new PlatformEd25519Signer(record.privateKey), publicKey: Uint8Array.from(record.publicKey) };
  }
  const seed = new Uint8Array(
    await crypto.subtle.decrypt(
      { name: 'AES-GCM', iv: record.iv as BufferSource },
      record.sealKey,
      record.sealed as BufferSource,
    ),
  );
  const signer = Ed25519Signer.fromSeed(seed);
  seed.fill(0);
  return { signer, publicKey: signer.publicKey };
}

function isKeyRecord(value: unknown): value is KeyRecord {
  if (!value || typeof value !== 'object') return false;
  const r = value as {
    form?: unknown;
    publicKey?: unknown;
    privateKey?: unknown;
    sealKey?: unknown;
    iv?: unknown;
    sealed?: unknown;
  };
  if (!(r.publicKey instanceof Uint8Array) || r.publicKey.length !== 32) return false;
  if (r.form === 'ed25519-key') return r.privateKey instanceof CryptoKey;
  if (r.form === 'sealed-seed')
    return r.sealKey instanceof CryptoKey && r.iv instanceof Uint8Array && r.sealed instanceof Uint8Array;
  return false;
}

async function loadIdentityKey(): Promise<IdentityKey> {
  const db = await openDatabase(indexedDB, DB_NAME, 1, (d) => {
    if (!d.objectStoreNames.contains(STORE)) d.createObjectStore(STORE);
  });
  try {
    const stored: unknown = await runTx(db, STORE, 'readonly', (tx) =>
      requestToPromise(tx.objectStore(STORE).get(RECORD)),
    );
    if (isKeyRecord(stored)) return await keyFromRecord(stored);

    let seed: Uint8Array;
    if (stored instanceof Uint8Array || stored instanceof ArrayBuffer) {
      // A seed kept as plain bytes by an earlier version: take it, and replace it by its protected form.
      seed = new Uint8Array(stored);
      if (seed.length !== 32) throw new Error('seed must be 32 bytes');
    } else {
      seed = crypto.getRandomValues(new Uint8Array(32));
    }
    const { record, key } = await protectSeed(seed);
    seed.fill(0);
    await runTx(db, STORE, 'readwrite', (tx) => requestToPromise(tx.objectStore(STORE).put(record, RECORD)));
    return key;
  } finally {
    db.close();
  }
}

let cached: Promise<IdentityKey> | null = null;

/** The device key; overlapping first calls share one load, and a failure is retried next call. */
export function ensureIdentityKey(): Promise<IdentityKey> {
  if (!cached) {
    cached = loadIdentityKey().catch((err) => {
      cached = null;
      throw err;
    });
  }
  return cached;
}

/** Platform name, " · ", then up to four random base-36 characters. */
export function defaultDeviceLabel(): string {
  const platform = typeof navigator === 'undefined' ? 'Web' : navigator.platform;
  return `${platform} · ${Math.random().toString(36).slice(2, 6)}`;
}
