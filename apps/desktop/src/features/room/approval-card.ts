// The approval card's decisions: whose card it is, whether it starts expired, and the one path
// from a button click to a signed "approval-response" frame. A signature is only ever made here,
// from a request as received, and only over the prompt's digest that the daemon checks.
import type { ApprovalRequestFrame } from './frames';
import { promptSha256Hex, signApproval, type ApprovalPayload } from './approval';
import type { IdentityKey } from '../account';

export type ApprovalRequest = Omit<ApprovalRequestFrame, 'kind'>;
export type Decision = 'approve' | 'deny';
export type Stage = 'pending' | 'signing' | 'sent' | 'expired';

export const PROMPT_HASH_MISMATCH = 'prompt hash mismatch (data tampered)';

/** The buttons belong to the invoking user only; nobody signed in owns no card. */
export function isMyApproval(currentUserId: string | null, request: Pick<ApprovalRequest, 'caller_user_id'>): boolean {
  return currentUserId !== null && currentUserId === request.caller_user_id;
}

/** The stage when the card is first shown; the card never looks at the clock again. */
export function initialStage(expiresAt: unknown, now: number): Stage {
  return typeof expiresAt === 'number' && now > expiresAt ? 'expired' : 'pending';
}

export function buildApprovalPayload(request: ApprovalRequest, decision: Decision, ts: number): ApprovalPayload {
  return {
    version: 1,
    invocation_id: request.invocation_id,
    caller_user_id: request.caller_user_id,
    room_id: request.room_id,
    adapter_id: request.adapter_id,
    prompt_sha256: request.prompt_sha256,
    decision,
    ts,
  };
}

export interface DecideDeps {
  loadKey: () => Promise<IdentityKey>;
  sendRaw: (text: string) => void;
  now: () => number;
}

/**
 * Signs the decision and sends the frame. Throws (before anything is sent) when the prompt no
 * longer matches its digest, the key cannot be loaded, or a field cannot be written as JSON.
 */
export async function decideApproval(request: ApprovalRequest, decision: Decision, deps: DecideDeps): Promise<void> {
  const digest = await promptSha256Hex(request.prompt);
  if (digest !== request.prompt_sha256) throw new Error(PROMPT_HASH_MISMATCH);
  const key = await deps.loadKey();
  const signed = await signApproval(key.signer, key.publicKey, buildApprovalPayload(request, decision, deps.now()));
  deps.sendRaw(JSON.stringify(signed));
}
