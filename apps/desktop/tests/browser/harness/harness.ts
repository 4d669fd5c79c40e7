// Puts the page's own modules within reach of the browser tests, in a page of their own, so
// they run in real Chromium (WebSocket, IndexedDB, WebCrypto) without any screen around them.
import { signApproval } from '../../../src/features/room/approval';
import { inferAuthBase, inferRelayUrl } from '../../../src/lib/endpoints';
import { bytesToBase64, ensureIdentityKey } from '../../../src/features/account/identity';
import { getStorage, newRoom } from '../../../src/lib/storage';
import { WsClient } from '../../../src/features/room/ws-client';
import { mountBrokenList } from './broken-list';
import { mountKeyAlert } from './key-alert';

declare global {
  interface Window {
    harness: typeof harness;
  }
}

const harness = {
  WsClient,
  inferRelayUrl,
  inferAuthBase,
  ensureIdentityKey,
  bytesToBase64,
  signApproval,
  getStorage,
  newRoom,
  mountKeyAlert,
  mountBrokenList,
};
window.harness = harness;
document.body.dataset.ready = 'yes';
