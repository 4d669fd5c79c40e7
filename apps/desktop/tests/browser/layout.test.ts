// The stylesheet's layout rules in Chromium on the built page: the settings page scrolls
// inside the main region, and the breakpoints of narrow windows and touch screens.
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { browserSuite, ORIGIN, signUpFromPage, uniqueEmail } from './support';

const suite = browserSuite();

/** Puts a terminal frame and a voice player with its name into the page; their computed looks. */
async function looks(page: Page) {
  return page.evaluate(() => {
    const host = document.createElement('div');
    host.innerHTML =
      '<div class="term-frame"></div><div class="voice-player"><div class="voice-player__name muted small">memo.ogg</div></div>';
    document.body.appendChild(host);
    const frame = getComputedStyle(host.querySelector('.term-frame')!);
    const player = getComputedStyle(host.querySelector('.voice-player')!);
    const name = getComputedStyle(host.querySelector('.voice-player__name')!);
    const out = {
      frame: { height: frame.height, padding: frame.padding, radius: frame.borderRadius },
      player: { maxWidth: player.maxWidth, name: name.display },
    };
    host.remove();
    return out;
  });
}

describe('layout', () => {
  it('scrolls the settings page inside the main region down to its foot', async () => {
    const page = suite.page;
    await signUpFromPage(page, uniqueEmail('layout'));
    await page.goto(ORIGIN + '/#/settings');
    const foot = page.locator('.settings__foot');
    await foot.waitFor();
    const signOut = page.getByRole('button', { name: '退出登录' });
    const body = page.locator('.page--settings .settings-panel__body');
    const box = (await body.boundingBox())!;
    // The page ends inside the window, 28px above its bottom edge.
    expect(box.y + box.height).toBeLessThanOrEqual(800 - 28 + 1);
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    for (let i = 0; i < 20; i++) await page.mouse.wheel(0, 400);
    await expect
      .poll(async () => (await foot.boundingBox())!.y + (await foot.boundingBox())!.height)
      .toBeLessThanOrEqual(800);
    const out = (await signOut.boundingBox())!;
    expect(out.y).toBeGreaterThanOrEqual(0);
    expect(await page.evaluate(() => document.scrollingElement!.scrollTop)).toBe(0);
  });

  it('narrows the terminal frame and hides the voice player’s name at 480px, not above', async () => {
    const page = suite.page;
    await page.goto(ORIGIN + '/');
    await page.locator('.page--login').waitFor();
    const wide = {
      frame: { height: '360px', padding: '30px 16px 18px 14px', radius: '8px' },
      player: { maxWidth: '320px', name: 'block' },
    };
    const narrow = {
      frame: { height: '320px', padding: '26px 6px 10px', radius: '6px' },
      player: { maxWidth: '100%', name: 'none' },
    };
    for (const [width, want] of [
      [1200, wide],
      [768, wide],
      [481, wide],
      [480, narrow],
      [360, narrow],
    ] as const) {
      await page.setViewportSize({ width, height: 800 });
      expect(await looks(page), `at ${width}px`).toEqual(want);
    }
  });

  it('gives the terminal frame 48px of bottom spacing on touch screens', async () => {
    const page = suite.page;
    await page.goto(ORIGIN + '/');
    await page.locator('.page--login').waitFor();
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Emulation.setTouchEmulationEnabled', { enabled: true, maxTouchPoints: 1 });
    expect(await page.evaluate(() => matchMedia('(hover: none) and (pointer: coarse)').matches)).toBe(true);
    expect((await looks(page)).frame.padding).toBe('30px 16px 48px 14px');
    await page.setViewportSize({ width: 400, height: 800 });
    expect((await looks(page)).frame.padding).toBe('26px 6px 48px');
  });
});
