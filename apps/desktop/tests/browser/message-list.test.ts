// A room with a long stored history in Chromium: it opens on its newest messages with only the
// newest part mounted, mounts older parts as the list is scrolled up while what was on screen
// stays where it was, reaches the oldest message with every day divider and compact run in place,
// and still scrolls to the bottom for a message that arrives meanwhile.
import { WebSocket } from 'ws';
import { describe, expect, it } from 'vitest';
import { browserSuite, enterRoom, ORIGIN, PORT, signUpFromPage, uniqueEmail } from './support';

const suite = browserSuite({ harness: true });
const COUNT = 400;
const HOUR = 3_600_000;

/** COUNT texts in pairs of one sender a minute apart, a pair every 40 minutes up to now: several days, so several dividers. */
async function seedHistory(room: string): Promise<void> {
  const page = suite.page;
  await page.goto(ORIGIN + '/__harness/');
  await page.locator('body[data-ready=yes]').waitFor({ state: 'attached' });
  await page.evaluate(
    async ([roomId, count, step]) => {
      const store = await window.harness.getStorage();
      const now = Date.now();
      for (let i = 0; i < count; i++) {
        await store.appendEvent({
          seq: 0,
          blockId: `seed_${i}`,
          serverSeq: null,
          roomId,
          ts: now - (count / 2 - Math.floor(i / 2)) * step + (i % 2) * 60_000,
          senderId: Math.floor(i / 2) % 2 ? 'other' : 'peer',
          senderKind: 'human',
          type: 'text',
          body: { content: `m${i}.`, mentions: [] },
          sig: null,
        });
      }
    },
    [room, COUNT, (2 * HOUR) / 3] as const,
  );
}

const mountedTexts = () => suite.page.locator('.msg-list .bubble__body').allInnerTexts();

describe('a long history', () => {
  it('opens on the newest messages, mounts older ones while scrolling up and keeps the view steady', async () => {
    const page = suite.page;
    const room = `long-${process.pid}`;
    // Seeded first: the harness page shares the page's history database, not its sign-in.
    await seedHistory(room);
    await signUpFromPage(page, uniqueEmail('long'));
    await enterRoom(page, room);

    const newest = page.locator('.msg-list .bubble__body', { hasText: `m${COUNT - 1}.` });
    await expect.poll(() => newest.isVisible()).toBe(true);
    const first = await mountedTexts();
    expect(first.length).toBeLessThan(COUNT / 2);
    expect(first[first.length - 1]).toBe(`m${COUNT - 1}.`);

    // One step up: the message that was at the top of the view keeps its place on screen.
    const step = await page.evaluate(async () => {
      const list = document.querySelector('.msg-list')!;
      list.scrollTop = 0;
      const top = list.querySelector('.bubble')!;
      const before = top.getBoundingClientRect().top;
      const mounted = list.querySelectorAll('.bubble').length;
      for (let i = 0; i < 3; i++) await new Promise((r) => requestAnimationFrame(r));
      return {
        moved: top.getBoundingClientRect().top - before,
        attached: top.isConnected,
        more: list.querySelectorAll('.bubble').length - mounted,
      };
    });
    expect(step.attached).toBe(true);
    expect(step.more).toBeGreaterThan(0);
    expect(Math.abs(step.moved)).toBeLessThanOrEqual(1);

    // Up to the oldest: every message mounted in order, the runs and the day dividers as laid out.
    await expect
      .poll(
        async () => {
          await page.evaluate(() => (document.querySelector('.msg-list')!.scrollTop = 0));
          return (await mountedTexts())[0];
        },
        { timeout: 30_000 },
      )
      .toBe('m0.');
    expect(await mountedTexts()).toEqual(Array.from({ length: COUNT }, (_, i) => `m${i}.`));
    const days = await page.evaluate(() => {
      const texts = [...document.querySelectorAll('.msg-list > li')].map((li) =>
        li.classList.contains('time-divider') ? 'day' : li.classList.contains('bubble--compact') ? 'c' : 'n',
      );
      return {
        dividers: texts.filter((t) => t === 'day').length,
        compact: texts.filter((t) => t === 'c').length,
        first: texts[0],
      };
    });
    expect(days.first).toBe('day');
    expect(days.dividers).toBeGreaterThanOrEqual(5);
    expect(days.compact).toBeGreaterThan(COUNT / 4);

    // A message that arrives while the list is scrolled up scrolls it to the bottom.
    const ws = new WebSocket(`ws://127.0.0.1:${PORT}/ws?room=${room}&device=someone`);
    await new Promise((resolve, reject) => {
      ws.once('open', resolve);
      ws.once('error', reject);
    });
    ws.send('a late word');
    const late = page.locator('.msg-list .bubble__body', { hasText: 'a late word' });
    await expect.poll(() => late.isVisible()).toBe(true);
    expect(
      await page.evaluate(() => {
        const list = document.querySelector('.msg-list')!;
        return list.scrollHeight - list.scrollTop - list.clientHeight;
      }),
    ).toBeLessThanOrEqual(1);
    ws.close();
  });
});
