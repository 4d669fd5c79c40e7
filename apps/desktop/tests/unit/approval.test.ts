import 'fake-indexeddb/auto';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { IDBFactory } from 'fake-indexeddb';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { Ed25519Signer, verifyEd25519 } from '@velmora/protocol';
import { promptSha256Hex, signApproval, type ApprovalPayload } from '../../src/features/room/approval';

const vector = JSON.parse(
  readFileSync(fileURLToPath(new URL('../../../../tests/vectors/approval.json', import.meta.url)), 'utf8'),
);
const seed = Uint8Array.from(Buffer.from(vector.seed_hex, 'hex'));

/** A fresh page life: module caches gone, databases kept. */
async function reloadIdentity() {
  vi.resetModules();
  return import('../../src/features/account/identity');
}

async function putRawRecord(value: unknown) {
  await new Promise<void>((resolve, reject) => {
    const req = indexedDB.open('velmora-identity', 1);
    req.onupgradeneeded = () => req.result.createObjectStore('identity_key');
    req.onsuccess = () => {
      const tx = req.result.transaction('identity_key', 'readwrite');
      tx.objectStore('identity_key').put(value, 'seed');
      tx.oncomplete = () => {
        req.result.close();
        resolve();
      };
      tx.onerror = () => reject(tx.error);
    };
    req.onerror = () => reject(req.error);
  });
}

async function readRawRecord(): Promise<unknown> {
  return new Promise((resolve, reject) => {
    const req = indexedDB.open('velmora-identity', 1);
    req.onsuccess = () => {
      const get = req.result.transaction('identity_key').objectStore('identity_key').get('seed');
      get.onsuccess = () => {
        req.result.close();
        resolve(get.result);
      };
    };
    req.onerror = () => reject(req.error);
  });
}

beforeEach(() => {
  vi.stubGlobal('indexedDB', new IDBFactory());
});

describe('signApproval', () => {
  it('produces the vector bytes and signature the daemon accepts', async () => {
    const signer = Ed25519Signer.fromSeed(seed);
    const signed = await signApproval(signer, signer.publicKey, vector.payload as ApprovalPayload);
    expect(signed).toEqual({
      kind: 'approval-response',
      invocation_id: vector.payload.invocation_id,
      decision: 'approve',
      payload_b64: vector.payload_b64,
      signature_b64: vector.signature_b64,
      pubkey_b64: vector.public_key_b64,
    });
    const text = Buffer.from(signed.payload_b64, 'base64').toString('utf8');
    expect(text.startsWith('{"adapter_id":')).toBe(true);
    expect(text.endsWith('"version":1}')).toBe(true);
    expect(signed.signature_b64).toHaveLength(88);
    expect(signed.pubkey_b64).toHaveLength(44);
    expect(Object.keys(signed)).toEqual([
      'kind',
      'invocation_id',
      'decision',
      'payload_b64',
      'signature_b64',
      'pubkey_b64',
    ]);
  });

  it('signs nothing when a payload field has no value', async () => {
    const sign = vi.fn(async () => new Uint8Array(64));
    const payload = { ...vector.payload, room_id: undefined };
    await expect(signApproval({ sign }, new Uint8Array(32), payload)).rejects.toThrow(
      'unsupported value type: undefined',
    );
    expect(sign).not.toHaveBeenCalled();
  });

  it.each([
    ['', 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855'],
    ['abc', 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad'],
    // an unpaired surrogate is hashed as U+FFFD
    [
      '\ud800',
      createHash('sha256')
        .update(Buffer.from([0xef, 0xbf, 0xbd]))
        .digest('hex'),
    ],
    ['中文', createHash('sha256').update('中文', 'utf8').digest('hex')],
  ])('digest of %j', async (text, hex) => {
    expect(await promptSha256Hex(text)).toBe(hex);
  });
});

describe('ensureIdentityKey', () => {
  it('makes one key for overlapping first calls and gives it again after a reload', async () => {
    const identity = await reloadIdentity();
    const [a, b] = await Promise.all([identity.ensureIdentityKey(), identity.ensureIdentityKey()]);
    expect(a).toBe(b);
    expect(a.publicKey).toHaveLength(32);
    const again = await (await reloadIdentity()).ensureIdentityKey();
    expect(Buffer.from(again.publicKey).equals(Buffer.from(a.publicKey))).toBe(true);
    const record = (await readRawRecord()) as { form: string; privateKey: CryptoKey };
    expect(record.form).toBe('ed25519-key');
    expect(record.privateKey.extractable).toBe(false);
    const message = new TextEncoder().encode('hello');
    expect(verifyEd25519(await again.signer.sign(message), message, a.publicKey)).toBe(true);
  });

  it('takes a seed stored as plain bytes, replaces it by its protected form, and signs the vector as the daemon expects', async () => {
    await putRawRecord(Uint8Array.from(seed));
    const identity = await reloadIdentity();
    const key = await identity.ensureIdentityKey();
    expect(identity.bytesToBase64(key.publicKey)).toBe(vector.public_key_b64);
    const stored = await readRawRecord();
    expect(stored).not.toBeInstanceOf(Uint8Array);
    expect((stored as { form: string }).form).toBe('ed25519-key');
    const signed = await signApproval(key.signer, key.publicKey, vector.payload);
    expect(signed.signature_b64).toBe(vector.signature_b64);
  });

  it('refuses a plain seed of the wrong length and tries again on the next call', async () => {
    await putRawRecord(new Uint8Array(31));
    const identity = await reloadIdentity();
    await expect(identity.ensureIdentityKey()).rejects.toThrow('seed must be 32 bytes');
    await putRawRecord('not a key');
    const key = await identity.ensureIdentityKey();
    expect(key.publicKey).toHaveLength(32);
  });

  it('seals the seed under a non-extractable key where the platform cannot sign Ed25519', async () => {
    const realImport = crypto.subtle.importKey.bind(crypto.subtle);
    const spy = vi.spyOn(crypto.subtle, 'importKey').mockImplementation(((
      format: string,
      data: BufferSource,
      algo: { name?: string },
      ...rest: unknown[]
    ) => {
      if (algo && algo.name === 'Ed25519') return Promise.reject(new DOMException('unsupported', 'NotSupportedError'));
      return (realImport as (...a: unknown[]) => Promise<CryptoKey>)(format, data, algo, ...rest);
    }) as typeof crypto.subtle.importKey);
    try {
      await putRawRecord(Uint8Array.from(seed));
      const key = await (await reloadIdentity()).ensureIdentityKey();
      const record = (await readRawRecord()) as { form: string; sealKey: CryptoKey; sealed: Uint8Array };
      expect(record.form).toBe('sealed-seed');
      expect(record.sealKey.extractable).toBe(false);
      expect(Buffer.from(record.sealed).includes(Buffer.from(seed))).toBe(false);
      expect((await signApproval(key.signer, key.publicKey, vector.payload)).signature_b64).toBe(vector.signature_b64);
      const again = await (await reloadIdentity()).ensureIdentityKey();
      expect(Buffer.from(again.publicKey).toString('base64')).toBe(vector.public_key_b64);
    } finally {
      spy.mockRestore();
    }
  });

  it('labels a device with its platform and up to four random characters', async () => {
    const { defaultDeviceLabel } = await reloadIdentity();
    expect(defaultDeviceLabel()).toMatch(/^.+ · [0-9a-z]{0,4}$/);
  });
});
