export { canonicalJson, Ed25519Signer, verifyEd25519 } from './crypto';
export type { JsonValue, Signer } from './crypto';
