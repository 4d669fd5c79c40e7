// The page's relay link, history store and device key in real Chromium, against the stand-in:
// a room's link opens, carries chat, and comes back by itself after the stand-in restarts.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { beforeEach, describe, expect, it } from 'vitest';
import { WebSocket } from 'ws';
import type { Page } from 'playwright-core';
import { api, browserSuite, ORIGIN, PORT } from './support';

const suite = browserSuite({ harness: true });
let page: Page;

beforeEach(async () => {
  page = suite.page;
  await page.goto(ORIGIN + '/__harness/');
  await page.waitForSelector('body[data-ready=yes]', { state: 'attached' });
});

/** A plain peer in the room, standing in for another member's page. */
function peer(room: string, device: string) {
  const ws = new WebSocket(`ws://127.0.0.1:${PORT}/ws?room=${encodeURIComponent(room)}&device=${device}`);
  const texts: string[] = [];
  ws.on('message', (d) => texts.push(d.toString()));
  const opened = new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  return { ws, texts, opened };
}

describe('relay link', () => {
  it('opens a room link, carries chat both ways, and reconnects when the stand-in restarts', async () => {
    await page.evaluate(() => {
      const w = window as unknown as {
        statuses: string[];
        received: string[];
        link: InstanceType<Window['harness']['WsClient']>;
      };
      w.statuses = [];
      w.received = [];
      w.link = new window.harness.WsClient({
        url: window.harness.inferRelayUrl().wsUrl,
        room: 'ai pair',
        device: 'usr_page',
        onMessage: (t) => w.received.push(t),
        onStatus: (s) => w.statuses.push(s),
      });
      w.link.connect();
    });
    const statuses = () => page.evaluate(() => (window as unknown as { statuses: string[] }).statuses);
    const received = () => page.evaluate(() => (window as unknown as { received: string[] }).received);
    const send = (text: string) =>
      page.evaluate((t) => (window as unknown as { link: { send(t: string): void } }).link.send(t), text);

    expect(await page.evaluate(() => window.harness.inferRelayUrl().wsUrl)).toBe(`ws://127.0.0.1:${PORT}/ws`);
    await expect.poll(statuses).toEqual(['connecting', 'open']);

    const other = peer('ai pair', 'usr_other');
    await other.opened;
    await expect.poll(received).toContainEqual(expect.stringContaining('"usr_other"'));
    await send('hello from the page');
    await expect.poll(() => other.texts).toContain('hello from the page');
    other.ws.send('hello back');
    await expect.poll(received).toContain('hello back');

    await suite.stopService();
    await expect.poll(statuses).toEqual(['connecting', 'open', 'reconnecting']);
    await send('sent while away');
    await suite.startService();
    await expect.poll(statuses, { timeout: 20_000 }).toEqual(['connecting', 'open', 'reconnecting', 'open']);

    const after = peer('ai pair', 'usr_after');
    await after.opened;
    await send('after the restart');
    await expect.poll(() => after.texts).toContain('after the restart');
    // The text queued while away went out at the reopen, ahead of what was sent later.
    const chat = ((await api('GET', '/__standin/state')).body.chat['ai pair'] as { text: string }[]).map((c) => c.text);
    expect(chat).toEqual(['sent while away', 'after the restart']);
    await page.evaluate(() => (window as unknown as { link: { close(): void } }).link.close());
    await expect.poll(statuses).toEqual(['connecting', 'open', 'reconnecting', 'open', 'closed']);
    after.ws.close();
    other.ws.close();
  });

  it('keeps the device key across reloads and signs the shared approval vector as the daemon expects', async () => {
    const vector = JSON.parse(
      readFileSync(fileURLToPath(new URL('../../../../tests/vectors/approval.json', import.meta.url)), 'utf8'),
    );
    // The vector's seed, left as plain bytes by an earlier page version.
    await page.evaluate(async (seedHex) => {
      const seed = new Uint8Array(seedHex.match(/../g)!.map((h: string) => parseInt(h, 16)));
      await new Promise<void>((resolve, reject) => {
        const req = indexedDB.open('velmora-identity', 1);
        req.onupgradeneeded = () => req.result.createObjectStore('identity_key');
        req.onerror = () => reject(req.error);
        req.onsuccess = () => {
          const tx = req.result.transaction('identity_key', 'readwrite');
          tx.objectStore('identity_key').put(seed, 'seed');
          tx.oncomplete = () => (req.result.close(), resolve());
        };
      });
    }, vector.seed_hex);
    const signed = await page.evaluate(async (payload) => {
      const h = window.harness;
      const [a, b] = await Promise.all([h.ensureIdentityKey(), h.ensureIdentityKey()]);
      const response = await h.signApproval(a.signer, a.publicKey, payload);
      return { same: a === b, pubkey: h.bytesToBase64(a.publicKey), response };
    }, vector.payload);
    expect(signed.same).toBe(true);
    expect(signed.pubkey).toBe(vector.public_key_b64);
    expect(signed.response.payload_b64).toBe(vector.payload_b64);
    expect(signed.response.signature_b64).toBe(vector.signature_b64);

    await page.reload();
    await page.waitForSelector('body[data-ready=yes]', { state: 'attached' });
    const record = await page.evaluate(async () => {
      const key = await window.harness.ensureIdentityKey();
      const stored = await new Promise<any>((resolve) => {
        const req = indexedDB.open('velmora-identity', 1);
        req.onsuccess = () => {
          const get = req.result.transaction('identity_key').objectStore('identity_key').get('seed');
          get.onsuccess = () => resolve(get.result);
        };
      });
      return {
        pubkey: window.harness.bytesToBase64(key.publicKey),
        form: stored.form,
        extractable: stored.privateKey?.extractable,
        plain: stored instanceof Uint8Array,
      };
    });
    expect(record).toEqual({ pubkey: vector.public_key_b64, form: 'ed25519-key', extractable: false, plain: false });
  });

  it('keeps room history in the browser database and loads its code only when first used', async () => {
    const scripts = () =>
      page.evaluate(() =>
        performance
          .getEntriesByType('resource')
          .map((e) => e.name)
          .filter((n) => n.endsWith('.js')),
      );
    expect((await scripts()).some((n) => n.includes('indexed-db'))).toBe(false);
    const seqs = await page.evaluate(async () => {
      const store = await window.harness.getStorage();
      const event = (blockId: string) => ({
        seq: 0,
        blockId,
        serverSeq: null,
        roomId: 'r',
        ts: Date.now(),
        senderId: 'usr_page',
        senderKind: 'human' as const,
        type: 'text' as const,
        body: { content: blockId, mentions: [] },
        sig: null,
      });
      await store.appendEvent(event('local_a'));
      await store.appendEvent(event('local_b'));
      await store.appendEvent(event('local_a'));
      return (await store.listEvents('r')).map((e) => [e.seq, e.blockId]);
    });
    expect(seqs).toEqual([
      [1, 'local_a'],
      [2, 'local_b'],
    ]);
    expect((await scripts()).some((n) => n.includes('indexed-db'))).toBe(true);
    await page.reload();
    await page.waitForSelector('body[data-ready=yes]', { state: 'attached' });
    expect(await page.evaluate(async () => (await (await window.harness.getStorage()).listEvents('r')).length)).toBe(2);
  });
});
