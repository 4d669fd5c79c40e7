// The approval decision as the daemon verifies it: canonical JSON of the payload, signed as UTF-8.
import { canonicalJson, type Signer } from '@velmora/protocol';
import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToBase64, bytesToHex, utf8 } from '../../lib/bytes';

export interface ApprovalPayload {
  version: number;
  invocation_id: string;
  caller_user_id: string;
  room_id: string;
  adapter_id: string;
  prompt_sha256: string;
  decision: 'approve' | 'deny';
  ts: number;
}

export interface SignedApprovalResponse {
  kind: 'approval-response';
  invocation_id: string;
  decision: string;
  payload_b64: string;
  signature_b64: string;
  pubkey_b64: string;
}

/** SHA-256 of the text's UTF-8 bytes as 64 lower-case hex digits. */
export async function promptSha256Hex(text: string): Promise<string> {
  const bytes = utf8(text);
  if (typeof crypto !== 'undefined' && crypto.subtle) {
    return bytesToHex(new Uint8Array(await crypto.subtle.digest('SHA-256', bytes as BufferSource)));
  }
  return bytesToHex(sha256(bytes));
}

export async function signApproval(
  signer: Signer,
  publicKey: Uint8Array,
  payload: ApprovalPayload,
): Promise<SignedApprovalResponse> {
  const bytes = utf8(canonicalJson(payload));
  const signature = await signer.sign(bytes);
  return {
    kind: 'approval-response',
    invocation_id: payload.invocation_id,
    decision: payload.decision,
    payload_b64: bytesToBase64(bytes),
    signature_b64: bytesToBase64(signature),
    pubkey_b64: bytesToBase64(publicKey),
  };
}
