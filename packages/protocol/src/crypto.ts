// Canonical JSON and the Ed25519 signer shared by everything that signs approvals.
// The daemon verifies signatures over the exact bytes produced here, so both functions
// must stay byte-for-byte stable: sorted keys, no whitespace, RFC 8785 number and string forms.
import * as ed from '@noble/ed25519';
import { sha512 } from '@noble/hashes/sha2.js';

// The synchronous signing path of the library needs a SHA-512 implementation plugged in.
ed.hashes.sha512 = sha512;

export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };

/** Writes a value as canonical JSON; throws on values that JSON cannot hold. */
export function canonicalJson(value: unknown): string {
  if (value === null) return 'null';
  switch (typeof value) {
    case 'boolean':
      return value ? 'true' : 'false';
    case 'number':
      if (!Number.isFinite(value)) throw new Error('non-finite number');
      // ECMAScript's Number-to-String is the shortest round-trip form the canonical rules ask for,
      // and it already writes negative zero as "0".
      return String(value);
    case 'string':
      // Well-formed JSON.stringify escapes exactly what the canonical form escapes (including
      // lone surrogates as lower-case \u escapes) and leaves "/", U+007F, U+2028/2029 alone.
      return JSON.stringify(value);
    case 'object': {
      if (Array.isArray(value)) return '[' + value.map(canonicalJson).join(',') + ']';
      const obj = value as Record<string, unknown>;
      // Default sort compares UTF-16 code units, which is the order the canonical form wants.
      const keys = Object.keys(obj).sort();
      return '{' + keys.map((k) => JSON.stringify(k) + ':' + canonicalJson(obj[k])).join(',') + '}';
    }
    default:
      throw new Error('unsupported value type: ' + typeof value);
  }
}

/** Anything that can produce an Ed25519 signature over a message. */
export interface Signer {
  sign(message: Uint8Array): Promise<Uint8Array>;
}

/** Pure Ed25519 (RFC 8032, no context) over a seed held in memory. */
export class Ed25519Signer implements Signer {
  readonly publicKey: Uint8Array;
  readonly #seed: Uint8Array;

  private constructor(seed: Uint8Array) {
    this.#seed = seed;
    this.publicKey = ed.getPublicKey(seed);
  }

  static fromSeed(seed: Uint8Array): Ed25519Signer {
    if (!(seed instanceof Uint8Array) || seed.length !== 32) throw new Error('seed must be 32 bytes');
    return new Ed25519Signer(Uint8Array.from(seed));
  }

  async sign(message: Uint8Array): Promise<Uint8Array> {
    return ed.sign(message, this.#seed);
  }
}

/** Verifies a signature; used by tests and by peers that check what they receive. */
export function verifyEd25519(signature: Uint8Array, message: Uint8Array, publicKey: Uint8Array): boolean {
  try {
    return ed.verify(signature, message, publicKey);
  } catch {
    return false;
  }
}
