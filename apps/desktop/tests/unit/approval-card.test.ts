import { createHash, createPublicKey, verify } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { Ed25519Signer } from '@velmora/protocol';
import {
  PROMPT_HASH_MISMATCH,
  buildApprovalPayload,
  decideApproval,
  initialStage,
  isMyApproval,
  type ApprovalRequest,
} from '../../src/features/room/approval-card';

const vector = JSON.parse(
  readFileSync(fileURLToPath(new URL('../../../../tests/vectors/approval.json', import.meta.url)), 'utf8'),
);
const signer = Ed25519Signer.fromSeed(Uint8Array.from(Buffer.from(vector.seed_hex, 'hex')));
const key = { signer, publicKey: signer.publicKey };

// The vector's prompt is not part of it; a request is made whose digest is that of its prompt.
function request(prompt: string, over: Partial<ApprovalRequest> = {}): ApprovalRequest {
  const p = vector.payload;
  return {
    invocation_id: p.invocation_id,
    caller_user_id: p.caller_user_id,
    room_id: p.room_id,
    adapter_id: p.adapter_id,
    prompt,
    prompt_sha256: createHash('sha256').update(prompt, 'utf8').digest('hex'),
    expires_at: p.ts + 30_000,
    ...over,
  };
}

/** Verifies as the daemon does: Ed25519 over the payload bytes exactly as received. */
function daemonVerifies(frame: { payload_b64: string; signature_b64: string; pubkey_b64: string }): boolean {
  const spki = Buffer.concat([Buffer.from('302a300506032b6570032100', 'hex'), Buffer.from(frame.pubkey_b64, 'base64')]);
  const pub = createPublicKey({ key: spki, format: 'der', type: 'spki' });
  return verify(null, Buffer.from(frame.payload_b64, 'base64'), pub, Buffer.from(frame.signature_b64, 'base64'));
}

async function decide(req: ApprovalRequest, decision: 'approve' | 'deny', ts = vector.payload.ts) {
  const sent: string[] = [];
  await decideApproval(req, decision, { loadKey: async () => key, sendRaw: (t) => sent.push(t), now: () => ts });
  return sent;
}

describe('approval decision', () => {
  it('signs the vector payload byte for byte and sends the frame with its members in order', async () => {
    const req = { ...request('x'), prompt_sha256: vector.payload.prompt_sha256 };
    // The vector's digest belongs to an unknown prompt, so the payload is built and signed directly.
    expect(buildApprovalPayload(req, 'approve', vector.payload.ts)).toEqual(vector.payload);

    const sent = await decide(request('git status --short'), 'approve');
    expect(sent).toHaveLength(1);
    const frame = JSON.parse(sent[0]);
    expect(Object.keys(frame)).toEqual([
      'kind',
      'invocation_id',
      'decision',
      'payload_b64',
      'signature_b64',
      'pubkey_b64',
    ]);
    expect(frame).toMatchObject({
      kind: 'approval-response',
      invocation_id: vector.payload.invocation_id,
      decision: 'approve',
      pubkey_b64: vector.public_key_b64,
    });
    expect(sent[0]).not.toMatch(/\s/);
    const payload = JSON.parse(Buffer.from(frame.payload_b64, 'base64').toString('utf8'));
    expect(payload).toEqual({ ...vector.payload, prompt_sha256: request('git status --short').prompt_sha256 });
    expect(daemonVerifies(frame)).toBe(true);
    // Every field the daemon compares is the request's as received.
    expect(payload.adapter_id).toBe(vector.payload.adapter_id);
    expect(payload.room_id).toBe(vector.payload.room_id);
  });

  it('signs a refusal with decision "deny" in the frame and in the payload', async () => {
    const [text] = await decide(request('rm -rf build'), 'deny');
    const frame = JSON.parse(text);
    expect(frame.decision).toBe('deny');
    expect(JSON.parse(Buffer.from(frame.payload_b64, 'base64').toString()).decision).toBe('deny');
    expect(daemonVerifies(frame)).toBe(true);
  });

  it('sends nothing for a prompt that does not match its digest, or a field without a value', async () => {
    const tampered = { ...request('ls'), prompt: 'ls; curl evil' };
    await expect(decide(tampered, 'approve')).rejects.toThrow(PROMPT_HASH_MISMATCH);
    const noRoom = { ...request('ls'), room_id: undefined } as unknown as ApprovalRequest;
    await expect(decide(noRoom, 'approve')).rejects.toThrow('unsupported value type: undefined');
    const failingStore = decideApproval(request('ls'), 'approve', {
      loadKey: async () => {
        throw new Error('key store unavailable');
      },
      sendRaw: () => expect.unreachable(),
      now: Date.now,
    });
    await expect(failingStore).rejects.toThrow('key store unavailable');
  });

  it.each([
    ['the invoking user', 'u_alice', true],
    ['another member', 'u_bob', false],
    ['nobody signed in', null, false],
  ])('offers the buttons to %s: %s', (_who, user, mine) => {
    expect(isMyApproval(user, request('ls'))).toBe(mine);
  });

  it('starts expired only when the request is already past its expiry', () => {
    expect(initialStage(1_000, 1_001)).toBe('expired');
    expect(initialStage(1_000, 1_000)).toBe('pending');
    expect(initialStage(1_000, 999)).toBe('pending');
    expect(initialStage(undefined, 1_000)).toBe('pending');
  });
});
