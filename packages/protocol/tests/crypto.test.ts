import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { canonicalJson, Ed25519Signer, verifyEd25519 } from '../src/crypto';

const hex = (s: string) => Uint8Array.from(s.match(/../g)!.map((b) => parseInt(b, 16)));
const toHex = (b: Uint8Array) => Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
const b64 = (b: Uint8Array) => Buffer.from(b).toString('base64');

describe('canonicalJson', () => {
  it.each([
    [{ b: 1, a: 'x' }, '{"a":"x","b":1}'],
    [[1, 'é', null, true], '[1,"é",null,true]'],
    [{ z: { y: 2, x: [{ b: 0, a: false }] }, a: [] }, '{"a":[],"z":{"x":[{"a":false,"b":0}],"y":2}}'],
    [{ a: 1, B: 2 }, '{"B":2,"a":1}'],
    // keys sort by UTF-16 code units: a surrogate pair (U+1F600) sorts before U+FF5E
    [{ '\uff5e': 1, '\u{1f600}': 2, é: 3 }, '{"é":3,"\u{1f600}":2,"\uff5e":1}'],
    [1.0, '1'],
    [-0, '0'],
    [1e21, '1e+21'],
    [1e20, '100000000000000000000'],
    [0.1, '0.1'],
    [1e-7, '1e-7'],
    [0.000001, '0.000001'],
    [-1.5e300, '-1.5e+300'],
    [1735689600000, '1735689600000'],
    ['a\nb', '"a\\nb"'],
    ['\u0001', '"\\u0001"'],
    ['\b\t\f\r"\\', '"\\b\\t\\f\\r\\"\\\\"'],
    ['/ \u007f \u2028 \u2029', '"/ \u007f \u2028 \u2029"'],
    ['\ud800x', '"\\ud800x"'],
    ['😀', '"😀"'],
  ])('writes %j as %s', (value, text) => {
    expect(canonicalJson(value)).toBe(text);
  });

  it.each([
    [NaN, 'non-finite number'],
    [Infinity, 'non-finite number'],
    [{ a: undefined }, 'unsupported value type: undefined'],
    [[() => 1], 'unsupported value type: function'],
    [10n, 'unsupported value type: bigint'],
  ])('refuses %s', (value, message) => {
    expect(() => canonicalJson(value)).toThrow(message);
  });
});

describe('Ed25519Signer', () => {
  it('matches the RFC 8032 test vector for the empty message', async () => {
    const signer = Ed25519Signer.fromSeed(hex('9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60'));
    expect(toHex(signer.publicKey)).toBe('d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a');
    expect(toHex(await signer.sign(new Uint8Array()))).toBe(
      'e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b',
    );
  });

  it.each([0, 31, 33, 64])('refuses a seed of %i bytes', (n) => {
    expect(() => Ed25519Signer.fromSeed(new Uint8Array(n))).toThrow('seed must be 32 bytes');
  });

  it('gives the canonical bytes and signature of the approval vector the daemon verifies', async () => {
    const path = fileURLToPath(new URL('../../../tests/vectors/approval.json', import.meta.url));
    const vector = JSON.parse(readFileSync(path, 'utf8'));
    const canonical = canonicalJson(vector.payload);
    expect(canonical).toBe(vector.canonical);
    const bytes = new TextEncoder().encode(canonical);
    expect(b64(bytes)).toBe(vector.payload_b64);

    const signer = Ed25519Signer.fromSeed(hex(vector.seed_hex));
    expect(b64(signer.publicKey)).toBe(vector.public_key_b64);
    const signature = await signer.sign(bytes);
    expect(b64(signature)).toBe(vector.signature_b64);
    expect(verifyEd25519(signature, bytes, signer.publicKey)).toBe(true);
    bytes[bytes.length - 2] ^= 1;
    expect(verifyEd25519(signature, bytes, signer.publicKey)).toBe(false);
  });
});
