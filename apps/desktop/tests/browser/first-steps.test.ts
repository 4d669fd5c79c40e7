// What a new user meets first, in Chromium against the stand-in: the message field has the
// keyboard once a room can take text, an accepted invitation lands in its room, stored times that
// are not dates and rooms whose name is not text still leave a usable list, a narrow window can
// still change rooms, dialogs keep the keyboard to themselves, and a custom sound that local
// storage refuses says so.
import { beforeEach, describe, expect, it } from 'vitest';
import type { Page, WebSocketRoute } from 'playwright-core';
import { newRoom } from '../../src/lib/storage';
import { browserSuite, enterRoom, ORIGIN, signUpFromPage, uniqueEmail } from './support';

const suite = browserSuite();
let page: Page;
beforeEach(() => {
  page = suite.page;
});

const DAY_MS = 86_400_000;

/**
 * Adds records to one store of the page's history database exactly as given, once the page has
 * made the database (its room list shows), and reloads so that the page reads them.
 */
async function seed(store: 'events' | 'rooms', records: Record<string, unknown>[]) {
  await page.locator('.room-card').first().waitFor();
  await page.evaluate(
    async ({ store, records }) => {
      const db = await new Promise<IDBDatabase>((resolve, reject) => {
        const req = indexedDB.open('velmora');
        req.onsuccess = () => resolve(req.result);
        req.onerror = () => reject(req.error);
      });
      const tx = db.transaction(store, 'readwrite');
      for (const r of records) tx.objectStore(store).put(r);
      await new Promise((resolve, reject) => {
        tx.oncomplete = resolve;
        tx.onerror = () => reject(tx.error);
      });
      db.close();
    },
    { store, records },
  );
  await page.reload();
}

const storedRoom = (id: string, fields: Record<string, unknown> = {}) => ({ ...newRoom(id, id), ...fields });

const storedText = (room: string, seq: number, ts: number, content: string) => ({
  blockId: `remote_first_${seq}`,
  serverSeq: null,
  roomId: room,
  ts,
  senderId: 'peer',
  senderKind: 'human',
  type: 'text',
  body: { content, mentions: [] },
  sig: null,
});

const activeField = () =>
  page.evaluate(() => {
    const el = document.activeElement;
    return el ? el.tagName.toLowerCase() + (el.className ? '.' + String(el.className).split(' ')[0] : '') : null;
  });

const composerHasFocus = () =>
  page.evaluate(() => document.activeElement === document.querySelector('.composer textarea'));

describe('first steps in rooms', () => {
  it('gives the message field the keyboard once the room is online, never taking it from another field', async () => {
    await signUpFromPage(page, uniqueEmail('focus'));
    await seed('rooms', [storedRoom('focus-a'), storedRoom('focus-b')]);
    // Opened by its address.
    await enterRoom(page, 'focus-a');
    await expect.poll(composerHasFocus).toBe(true);
    await page.keyboard.type('typed at once');
    expect(await page.locator('.composer textarea').inputValue()).toBe('typed at once');

    // Opened from its card, and from one room to another.
    await page.goto(`${ORIGIN}/#/rooms`);
    await page.locator('.room-card', { hasText: 'focus-a' }).click();
    await page.locator('.room-header__meta', { hasText: 'WS 在线' }).waitFor();
    await expect.poll(composerHasFocus).toBe(true);
    await enterRoom(page, 'focus-b');
    await page.locator('.room-card', { hasText: 'focus-a' }).click();
    await page.locator('.room-header__meta', { hasText: 'WS 在线' }).waitFor();
    await expect.poll(composerHasFocus).toBe(true);

    // The link is held back while the person writes an invitation's note: it stays theirs.
    let held: WebSocketRoute | null = null;
    await page.routeWebSocket(/\/ws(\?|$)/, (ws) => {
      held = ws;
    });
    await page.goto(`${ORIGIN}/#/rooms/focus-c`);
    await expect.poll(() => held !== null).toBe(true);
    await page.getByRole('button', { name: '⊕ 邀请' }).click();
    const note = page.getByPlaceholder('只你自己看得到，可以留空');
    await note.click();
    held!.connectToServer();
    await page.locator('.room-header__meta', { hasText: 'WS 在线' }).waitFor();
    await page.keyboard.type('note');
    expect(await note.inputValue()).toBe('note');
    expect(await activeField()).toBe('input.input');
  });

  it('lands an accepted room invitation in its room whatever joined says, and lists the room', async () => {
    await signUpFromPage(page, uniqueEmail('invitee'));
    await page.route('**/api/i/*/preview', (route) =>
      route.fulfill({
        contentType: 'application/json',
        body: JSON.stringify({
          valid: true,
          kind: 'room',
          room_id: 'lobby',
          room_name: 'Lobby',
          issuer_name: 'Ann',
          expires_at: Date.now() + DAY_MS,
          remaining_uses: 1,
        }),
      }),
    );
    const answers: Record<string, unknown>[] = [
      { kind: 'room', room_id: 'lobby' },
      { kind: 'room', room_id: 'lobby', joined: 'yes' },
      { kind: 'room', room_id: 'lobby', joined: true },
    ];
    for (const answer of answers) {
      await page.unroute('**/api/i/*/redeem');
      await page.route('**/api/i/*/redeem', (route) =>
        route.fulfill({ contentType: 'application/json', body: JSON.stringify(answer) }),
      );
      await page.goto(`${ORIGIN}/#/invite/tok-${Math.random().toString(36).slice(2)}`);
      await page.getByRole('button', { name: '接受邀请' }).click();
      await page.waitForURL((url) => url.hash === '#/rooms/lobby');
      await page.locator('.room-header__meta', { hasText: 'WS 在线' }).waitFor();
      await expect
        .poll(() => page.locator('.room-card__name').allInnerTexts())
        .toEqual(expect.arrayContaining(['Lobby']));
    }
  });

  it('reads stored times that are not dates as unreadable and never counts days backwards', async () => {
    await signUpFromPage(page, uniqueEmail('times'));
    const now = Date.now();
    const room = `times-${process.pid}`;
    await seed('events', [
      storedText(room, 1, now - 3 * DAY_MS, 'three days back'),
      storedText(room, 2, 1e20, 'outside the calendar'),
      storedText(room, 3, -1e20, 'before the calendar'),
      storedText(room, 4, now - 1000, 'today'),
    ]);
    await seed('rooms', [
      storedRoom('ahead', { lastMsgText: 'from a clock ahead', lastMsgTs: now + 2 * DAY_MS }),
      storedRoom('damaged', { lastMsgText: 'damaged time', lastMsgTs: 1e20 }),
      storedRoom('recent', { lastMsgText: 'recent', lastMsgTs: now - 5 * DAY_MS }),
    ]);
    await enterRoom(page, room);
    await page.locator('.bubble__body', { hasText: 'today' }).waitFor();
    const list = page.locator('.msg-list');
    expect(await list.locator('.bubble__body').allInnerTexts()).toEqual(['three days back', 'today']);
    expect(await list.locator('.time-divider').allInnerTexts()).toEqual([expect.any(String), '今天']);
    expect(await list.innerText()).not.toContain('NaN');

    await expect
      .poll(() => page.locator('.room-card__name').allInnerTexts())
      .toEqual(expect.arrayContaining(['ahead', 'damaged', 'recent']));
    const label = (id: string) => page.locator('.room-card', { hasText: id }).locator('.room-card__ts').innerText();
    expect(await label('ahead')).toBe('0天前');
    expect(await label('damaged')).toBe('—');
    expect(await label('recent')).toBe('5天前');
    const names = await page.locator('.room-card__name').allInnerTexts();
    expect(names.indexOf('ahead')).toBeLessThan(names.indexOf('recent'));
    expect(names.indexOf('recent')).toBeLessThan(names.indexOf('damaged'));
  });

  it('lists a stored room whose name is not text under its id, and deletes it', async () => {
    await signUpFromPage(page, uniqueEmail('oddname'));
    await seed('rooms', [storedRoom('odd-room', { name: { text: 'x' } })]);
    const card = page.locator('.room-card', { hasText: 'odd-room' });
    await card.click({ button: 'right' });
    await page.getByRole('menuitem', { name: '删除会话' }).click();
    await page.locator('.modal.dialog').getByRole('button', { name: '删除' }).click();
    await card.waitFor({ state: 'detached' });
  });

  it('shows the room list in place of the empty view at 768 px and less, and a room alone', async () => {
    await signUpFromPage(page, uniqueEmail('narrow'));
    await seed('rooms', [storedRoom('narrow-a')]);
    const list = page.locator('.room-list');
    const empty = page.getByRole('heading', { name: '选择一个 Room 开始对话' });
    for (const width of [768, 683, 360]) {
      await page.setViewportSize({ width, height: 700 });
      await page.goto(`${ORIGIN}/#/rooms/narrow-a`);
      await page.locator('.room-header').waitFor();
      await expect.poll(() => list.isVisible(), { message: `${width}px in a room` }).toBe(false);
      await page.getByRole('link', { name: 'Rooms' }).click();
      await page.waitForURL((url) => url.hash === '#/rooms');
      await expect.poll(() => list.isVisible(), { message: `${width}px, no room` }).toBe(true);
      expect(await empty.isVisible()).toBe(false);
      await page.locator('.room-card', { hasText: 'narrow-a' }).click();
      await page.waitForURL((url) => url.hash === '#/rooms/narrow-a');
    }
    await page.setViewportSize({ width: 769, height: 700 });
    await page.goto(`${ORIGIN}/#/rooms`);
    await empty.waitFor();
    expect(await list.isVisible()).toBe(true);
  });
});

describe('dialogs', () => {
  it('take the focus, keep Tab inside, close on Escape and give the focus back', async () => {
    await signUpFromPage(page, uniqueEmail('dialogs'));
    await enterRoom(page, 'dialogs');
    const opener = page.getByRole('button', { name: '⊕ 邀请' });
    const modal = page.locator('.invite-modal');
    const insideModal = () =>
      page.evaluate(() => document.querySelector('.invite-modal')!.contains(document.activeElement));
    await opener.click();
    await modal.waitFor();
    expect(await insideModal()).toBe(true);
    // Round the controls both ways, never behind the backdrop.
    for (let i = 0; i < 14; i++) {
      await page.keyboard.press('Tab');
      expect(await insideModal(), `after Tab ${i + 1}`).toBe(true);
    }
    for (let i = 0; i < 14; i++) {
      await page.keyboard.press('Shift+Tab');
      expect(await insideModal(), `after Shift+Tab ${i + 1}`).toBe(true);
    }
    await page.keyboard.press('Escape');
    await modal.waitFor({ state: 'detached' });
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('⊕ 邀请');

    // A confirm box over the settings panel answers Escape alone; the panel closes on the next.
    await page.locator('.user-chip__btn').click();
    await page.getByRole('menuitem', { name: '账号设置' }).click();
    const settings = page.locator('.settings-modal');
    await settings.waitFor();
    const signOut = page.getByRole('button', { name: '退出登录' });
    await signOut.focus();
    await signOut.press('Enter');
    const confirmBox = page.locator('.modal.dialog');
    await confirmBox.waitFor();
    expect(await page.evaluate(() => document.querySelector('.modal.dialog')!.contains(document.activeElement))).toBe(
      true,
    );
    for (let i = 0; i < 4; i++) {
      await page.keyboard.press('Tab');
      expect(await page.evaluate(() => document.querySelector('.modal.dialog')!.contains(document.activeElement))).toBe(
        true,
      );
    }
    await page.keyboard.press('Escape');
    await confirmBox.waitFor({ state: 'detached' });
    expect(await settings.count()).toBe(1);
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('退出登录');
    await page.keyboard.press('Escape');
    await settings.waitFor({ state: 'detached' });
    expect(await page.locator('.user-chip__btn').count()).toBe(1);
  });
});

describe('custom sound', () => {
  it('says when local storage cannot keep an uploaded sound and keeps the earlier choice', async () => {
    await signUpFromPage(page, uniqueEmail('sound'));
    // Local storage filled to the last kilobyte, as a long-used page may find it.
    await page.evaluate(() => {
      let chunk = 'x'.repeat(1 << 20);
      for (let i = 0; chunk.length >= 1024;) {
        try {
          localStorage.setItem(`filler.${i++}`, chunk);
        } catch {
          chunk = chunk.slice(0, chunk.length >> 1);
        }
      }
    });
    await page.locator('.user-chip__btn').click();
    await page.getByRole('menuitem', { name: '账号设置' }).click();
    const settings = page.locator('.settings-modal');
    const upload = () =>
      settings.locator('input[type=file][accept="audio/*"]').setInputFiles({
        name: 'bell.wav',
        mimeType: 'audio/wav',
        buffer: Buffer.alloc(64 * 1024, 1),
      });
    await upload();
    const alertBox = page.locator('.modal.dialog');
    await alertBox.locator('h2', { hasText: '上传失败' }).waitFor();
    expect(await alertBox.locator('.dialog__msg').innerText()).toContain('铃声没能保存');
    await page.keyboard.press('Enter');
    await alertBox.waitFor({ state: 'detached' });
    expect(await settings.getByText('自定义', { exact: true }).count()).toBe(0);
    expect(await page.evaluate(() => localStorage.getItem('velmora.notify.sound'))).not.toBe('custom');

    // With room again the same file is kept, chosen, and still there after a reload.
    await page.evaluate(() => {
      for (const key of Object.keys(localStorage)) if (key.startsWith('filler.')) localStorage.removeItem(key);
    });
    await upload();
    await settings.getByText('自定义', { exact: true }).waitFor();
    expect(await page.evaluate(() => localStorage.getItem('velmora.notify.sound'))).toBe('custom');
    await page.reload();
    await page.locator('.user-chip__btn').click();
    await page.getByRole('menuitem', { name: '账号设置' }).click();
    await page.locator('.settings-modal').getByText('自定义', { exact: true }).waitFor();
  });
});
