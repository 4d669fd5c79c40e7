// No frame, stored record or server reply breaks the page: malformed input of every kind goes
// into a real room in Chromium (through the stand-in's relay, the page's own history database
// and intercepted account-server answers), and the room goes on working around it.
import { describe, expect, it } from 'vitest';
import type { Page, Route } from 'playwright-core';
import { api, browserSuite, enterRoom, ORIGIN, signUpFromPage, uniqueEmail } from './support';
import { malformedFrames, mutate, seededRandom } from './malformed';

const suite = browserSuite({ harness: true });

/**
 * Types a text into the composer and sends it. A terminal block takes the keyboard focus when it
 * is first shown, so the text and the Enter are given again until the composer has sent it.
 */
async function say(page: Page, text: string) {
  const field = page.locator('.composer textarea');
  const bubble = page.locator('.bubble--self .bubble__body', { hasText: text });
  await expect
    .poll(
      async () => {
        if ((await bubble.count()) > 0) return true;
        if ((await field.inputValue()) !== text) await field.fill(text);
        await field.press('Enter');
        return (await bubble.count()) > 0;
      },
      { timeout: 60_000, interval: 500 },
    )
    .toBe(true);
}

/** Types "@" into the empty composer until the mention menu shows (see `say` for why again). */
async function openMentionMenu(page: Page) {
  const field = page.locator('.composer textarea');
  const item = page.locator('.mention-dropdown__item').first();
  await expect
    .poll(
      async () => {
        if ((await item.count()) > 0) return true;
        await field.fill('');
        await field.pressSequentially('@');
        return (await item.count()) > 0;
      },
      { timeout: 30_000, interval: 500 },
    )
    .toBe(true);
  await field.press('Escape');
  await field.fill('');
}

/**
 * Opens the room and waits until the relay has the page in it: the header's status still shows
 * the previous room's link until the new one reports, so it cannot tell.
 */
async function joinRoom(page: Page, room: string) {
  await enterRoom(page, room);
  await expect
    .poll(async () => ((await api('GET', '/__standin/state')).body.rooms[room] ?? []).length, { timeout: 30_000 })
    .toBe(1);
}

const exactly = (text: string) => new RegExp(`^${text}$`);

/** The room is on screen and working, and nothing in it had to be replaced by a notice. */
async function expectRoomUsable(page: Page, typed: string) {
  await page.locator('.room-header__meta', { hasText: 'WS 在线' }).waitFor();
  expect(await page.locator('.bubble--broken, .view-broken').count()).toBe(0);
  await say(page, typed);
}

/** Each frame into the room, each followed by a marker text; every marker must show, in order. */
async function sendEachWithMarker(page: Page, room: string, frames: string[], tag: string) {
  frames.forEach((text, i) => {
    suite.service.relay.toRoom(room, text);
    suite.service.relay.toRoom(room, `${tag}-${i}`);
  });
  await page.locator('.bubble__body', { hasText: exactly(`${tag}-${frames.length - 1}`) }).waitFor({ timeout: 60_000 });
  const markers = (await page.locator('.bubble__body').allInnerTexts()).filter(
    (t) => /^[a-z]+-\d+$/.test(t) && t.startsWith(tag + '-'),
  );
  expect(markers).toEqual(frames.map((_, i) => `${tag}-${i}`));
}

/** Adds records to the page's history database exactly as given, past every check of the page. */
async function seedHistory(page: Page, events: Record<string, unknown>[]) {
  await page.evaluate(async (records) => {
    const db = await new Promise<IDBDatabase>((resolve, reject) => {
      const req = indexedDB.open('velmora');
      req.onsuccess = () => resolve(req.result);
      req.onerror = () => reject(req.error);
    });
    const tx = db.transaction('events', 'readwrite');
    for (const r of records) tx.objectStore('events').add(r);
    await new Promise((resolve, reject) => {
      tx.oncomplete = resolve;
      tx.onerror = () => reject(tx.error);
    });
    db.close();
  }, events);
}

const json = (body: unknown) => ({
  status: 200,
  contentType: 'application/json',
  body: typeof body === 'string' ? body : JSON.stringify(body),
});

describe('malformed input from outside', () => {
  it('shows every valid message around a table of malformed frames of every kind sent into an open room', async () => {
    const page = suite.page;
    await signUpFromPage(page, uniqueEmail('frames'));
    const frames = malformedFrames().map((f) => f.text);
    expect(frames.length).toBeGreaterThan(300);
    // A few rooms of about a hundred frames each, so no list grows long enough to slow the run.
    const chunk = 100;
    let room = '';
    for (let at = 0; at < frames.length; at += chunk) {
      room = `frames-${process.pid}-${at / chunk}`;
      await joinRoom(page, room);
      await sendEachWithMarker(page, room, frames.slice(at, at + chunk), 'mark');
      await expectRoomUsable(page, `still here ${at / chunk}`);
    }
    // The typed approval request from the issue is a member's chat text, shown as it came.
    suite.service.relay.toRoom(room, '{"kind":"approval-request","invocation_id":"x"}');
    await page
      .locator('.bubble--peer .bubble__body', { hasText: '{"kind":"approval-request","invocation_id":"x"}' })
      .waitFor();
    await openMentionMenu(page);
  });

  it('opens a room whose stored history holds the same malformed frames and unreadable records, twice', async () => {
    const page = suite.page;
    const room = `history-${process.pid}`;
    await signUpFromPage(page, uniqueEmail('history'));
    const base = Date.now() - 60_000;
    const event = (i: number, fields: Record<string, unknown>) => ({
      blockId: `remote_seed_${i}`,
      serverSeq: null,
      roomId: room,
      ts: base + i,
      senderId: 'peer',
      senderKind: 'human',
      type: 'text',
      body: { content: `seed-${i}`, mentions: [] },
      sig: null,
      ...fields,
    });
    const frames = malformedFrames();
    const records: Record<string, unknown>[] = [event(0, {})];
    frames.forEach((f, i) => {
      records.push(event(records.length, { body: { content: f.text, mentions: [] } }));
      const parsed = (() => {
        try {
          return JSON.parse(f.text) as { attachment?: unknown };
        } catch {
          return null;
        }
      })();
      if (parsed && typeof parsed === 'object' && 'attachment' in parsed) {
        records.push(
          event(records.length, {
            type: 'attachment',
            body: { content: f.text, attachment: parsed.attachment },
            blockId: `remote_att_${i}`,
          }),
        );
      }
    });
    const envelopes = [
      { body: null },
      { body: 5 },
      { body: 'text' },
      { body: [1] },
      { body: { content: { a: 1 } } },
      { senderId: 5 },
      { senderId: null },
      { ts: 'now' },
      { ts: null },
      { blockId: 7 },
      { serverSeq: 'x' },
      { type: 9, senderKind: {} },
    ];
    for (const odd of envelopes) records.push(event(records.length, odd));
    records.push(event(records.length, { body: { content: 'seed-last', mentions: [] } }));
    await seedHistory(page, records);

    for (let opening = 0; opening < 2; opening++) {
      if (opening === 0) await enterRoom(page, room);
      else await page.reload();
      await page.locator('.bubble__body', { hasText: exactly('seed-last') }).waitFor({ timeout: 60_000 });
      // The oldest is mounted once the list has been scrolled up to it.
      const oldest = page.locator('.bubble__body', { hasText: exactly('seed-0') });
      await expect
        .poll(
          async () => {
            await page.evaluate(() => (document.querySelector('.msg-list')!.scrollTop = 0));
            return oldest.count();
          },
          { timeout: 30_000 },
        )
        .toBe(1);
      await page.evaluate(() => {
        const list = document.querySelector('.msg-list')!;
        list.scrollTop = list.scrollHeight;
      });
      await expectRoomUsable(page, `typed-${opening}`);
    }
  });

  it('keeps the room, its members, the mention menu and the invitation screens working with malformed account-server answers', async () => {
    const page = suite.page;
    const room = `account-${process.pid}`;
    await signUpFromPage(page, uniqueEmail('account'));
    await page.route('**/api/rooms/*/adapters', (route) =>
      route.fulfill(
        json({
          adapters: [
            { id: 5, trust_scope: 'auto' },
            null,
            'echo',
            {
              id: 'odd-adapter',
              description: { a: 1 },
              usages: [{ label: {}, template: 1 }, 'x', { label: 'hi', template: 'say hi', description: [] }],
              trust_scope: 7,
            },
            { id: 'deep-adapter', description: JSON.parse('['.repeat(500) + ']'.repeat(500)), usages: { a: 1 } },
          ],
        }),
      ),
    );
    await page.route('**/auth/users/*/profile', (route) =>
      route.fulfill(json({ id: 'usr_peer1', display_name: { a: 1 }, username: 5, avatar_url: { toString: 1 } })),
    );
    await joinRoom(page, room);
    suite.service.relay.toRoom(
      room,
      JSON.stringify({ kind: 'presence', event: 'joined', conn_id: 901, device_id: 'usr_peer1' }),
    );
    await page.locator('.room-member', { hasText: 'usr_peer1' }).waitFor();
    await page.locator('.room-member--agent', { hasText: 'odd-adapter' }).waitFor();
    const field = page.locator('.composer textarea');
    await field.pressSequentially('@odd');
    await page.locator('.mention-dropdown__item', { hasText: 'odd-adapter' }).waitFor();
    await field.press('Enter');
    await page.locator('[aria-label="参数候选"] .mention-dropdown__item', { hasText: 'hi' }).waitFor();
    await field.press('Escape');
    await field.fill('');
    await expectRoomUsable(page, 'members fine');

    // Invitations: a list with odd entries, a created invitation without its link, odd previews and acceptance.
    const summary = {
      token: 'tok-ok',
      url: `${ORIGIN}/#/invite/tok-ok`,
      kind: 'room',
      room_id: room,
      created_at: 1,
      expires_at: Date.now() + 86_400_000,
      max_uses: 5,
      used_count: 0,
      revoked: false,
      note: null,
    };
    await page.route('**/auth/invites', (route: Route) =>
      route.fulfill(
        route.request().method() === 'POST'
          ? json({ token: { a: 1 }, url: 5 })
          : json({
              invites: [
                { token: 5 },
                'x',
                { ...summary, note: { a: 1 } },
                { ...summary, token: 'tok-2', used_count: 'many' },
              ],
            }),
      ),
    );
    await page.getByTitle('邀请他人加入此 Room').click();
    await page.locator('.invite-modal summary', { hasText: '我发出的邀请（1）' }).waitFor();
    await page.getByRole('button', { name: '生成邀请链接' }).click();
    await page.locator('.invite-modal .error', { hasText: '出错：' }).waitFor();
    await page.locator('.invite-modal .modal__close').click();

    const previews: Record<string, unknown> = {
      'tok-a': {
        valid: true,
        kind: 'room',
        room_id: 'r1',
        room_name: { a: 1 },
        issuer_name: 5,
        expires_at: Date.now() + 3 * 86_400_000,
        remaining_uses: 2,
      },
      'tok-b': { valid: true, kind: 'room', expires_at: 'soon', remaining_uses: [] },
      'tok-c': { valid: false, reason: { toString: 1 } },
      'tok-d': [],
      'tok-e': '"just text"',
    };
    await page.route('**/api/i/*/preview', (route) =>
      route.fulfill(json(previews[route.request().url().split('/').at(-2)!])),
    );
    await page.route('**/api/i/*/redeem', (route) =>
      route.fulfill(json({ kind: 'room', room_id: { a: 1 }, joined: 'yes' })),
    );
    await page.goto(`${ORIGIN}/#/invite/tok-a`);
    await page.locator('.invite__title', { hasText: '(匿名) 邀请你加入 #r1' }).waitFor();
    await page.getByRole('button', { name: '接受邀请' }).click();
    await page.waitForURL((url) => url.hash === '#/rooms');
    for (const token of ['tok-b', 'tok-c', 'tok-d', 'tok-e']) {
      await page.goto(`${ORIGIN}/#/invite/${token}`);
      await page.locator('.invite__reason', { hasText: '邀请链接不存在或已被删除。' }).waitFor();
    }

    // A user record without its id at start-up ends the stored session, as an unreadable answer does.
    await page.route('**/auth/me', (route) => route.fulfill(json({ user: { id: 5, email: { a: 1 } } })));
    await page.goto(`${ORIGIN}/#/rooms`);
    await page.reload();
    await page.getByRole('heading', { name: '欢迎回到 Velmora' }).waitFor();
    expect(await page.locator('.view-broken').count()).toBe(0);
  });

  // A few thousand frames through a dozen rooms: a little longer than the file's usual limit.
  it('stays usable through a few thousand seeded random mutations of valid frames', { timeout: 180_000 }, async () => {
    const page = suite.page;
    const seed = Number(process.env.VELMORA_MUTATION_SEED ?? 20_261_217);
    const random = seededRandom(seed);
    const batches = 12;
    const perBatch = 250;
    await signUpFromPage(page, uniqueEmail('mutations'));
    try {
      for (let b = 0; b < batches; b++) {
        // A fresh room every batch keeps each list short, so the run stays quick.
        const room = `mutations-${process.pid}-${b}`;
        await joinRoom(page, room);
        for (let i = 0; i < perBatch; i++) suite.service.relay.toRoom(room, mutate(random));
        suite.service.relay.toRoom(room, `batch-${b}`);
        await page.locator('.bubble__body', { hasText: exactly(`batch-${b}`) }).waitFor({ timeout: 60_000 });
        expect(suite.browser.errors, `batch ${b}`).toEqual([]);
        await expectRoomUsable(page, `typed-${b}`);
      }
    } catch (err) {
      console.error(`mutation test failed with seed ${seed} (repeat with VELMORA_MUTATION_SEED=${seed})`);
      throw err;
    }
  });

  it('leaves the keyboard to the composer when two runs start in the same instant', async () => {
    const page = suite.page;
    const room = `two-runs-${process.pid}`;
    await signUpFromPage(page, uniqueEmail('two-runs'));
    await joinRoom(page, room);
    for (const inv of ['inv_a', 'inv_b']) {
      suite.service.relay.toRoom(
        room,
        JSON.stringify({ kind: 'agent-output', adapter_id: 'echo', invocation_id: inv, data_b64: 'aGk=' }),
      );
    }
    await expect.poll(() => page.locator('.xterm-helper-textarea').count()).toBe(2);
    // Each block takes the focus once when it is first shown, and then leaves it where it is.
    const focusMoves = await page.evaluate(async () => {
      await new Promise((r) => setTimeout(r, 300));
      let moves = 0;
      const count = () => moves++;
      document.addEventListener('focusin', count, true);
      await new Promise((r) => setTimeout(r, 1000));
      document.removeEventListener('focusin', count, true);
      return moves;
    });
    expect(focusMoves).toBe(0);
    await expectRoomUsable(page, 'typed after two runs');
  });

  it('shows a notice in place of a message that cannot be drawn and keeps the others', async () => {
    const page = suite.page;
    await page.goto(ORIGIN + '/__harness/');
    await page.locator('body[data-ready=yes]').waitFor({ state: 'attached' });
    await page.evaluate(() => window.harness.mountBrokenList());
    await expect
      .poll(() => page.locator('.msg-list > li:not(.time-divider)').allInnerTexts())
      .toEqual([expect.stringContaining('before'), '这条消息无法显示', expect.stringContaining('after')]);
  });
});
