// The page frame in Chromium: theme modes and tokens, the layout breakpoint, the dialog service.
import { beforeEach, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { browserSuite, ORIGIN, uniqueEmail } from './support';

const suite = browserSuite({ harness: true });
let page: Page;
beforeEach(() => {
  page = suite.page;
});

const themeState = () =>
  page.evaluate(() => ({
    attr: document.documentElement.getAttribute('data-theme'),
    stored: localStorage.getItem('velmora.theme'),
    bg: getComputedStyle(document.body).backgroundColor,
    scheme: getComputedStyle(document.documentElement).colorScheme,
  }));

describe('frame', () => {
  it('cycles system → light → dark → system, with the tokens and native controls following', async () => {
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.goto(ORIGIN + '/');
    const toggle = page.locator('.theme-toggle');
    await expect.poll(() => toggle.getAttribute('title')).toBe('跟随系统 · 当前 深色');
    expect(await toggle.textContent()).toBe('◐');
    expect(await themeState()).toMatchObject({ attr: null, stored: null, bg: 'rgb(15, 18, 22)' });

    await toggle.click();
    expect(await toggle.textContent()).toBe('☀');
    expect(await toggle.getAttribute('title')).toBe('浅色');
    expect(await themeState()).toEqual({ attr: 'light', stored: 'light', bg: 'rgb(255, 255, 255)', scheme: 'light' });

    await toggle.click();
    expect(await toggle.getAttribute('title')).toBe('深色');
    expect(await themeState()).toEqual({ attr: 'dark', stored: 'dark', bg: 'rgb(15, 18, 22)', scheme: 'dark' });

    // The stored mode is on the document before the page draws.
    await page.emulateMedia({ colorScheme: 'light' });
    await page.reload();
    expect(await themeState()).toMatchObject({ attr: 'dark', bg: 'rgb(15, 18, 22)' });

    await toggle.click();
    expect(await themeState()).toMatchObject({ attr: null, stored: null, bg: 'rgb(255, 255, 255)' });
    expect(await toggle.getAttribute('title')).toBe('跟随系统 · 当前 浅色');
    await page.emulateMedia({ colorScheme: 'dark' });
    await expect.poll(() => toggle.getAttribute('title')).toBe('跟随系统 · 当前 深色');
  });

  it('hides the room column at 768 px, answers dialogs on backdrop and Escape, and guards the rooms', async () => {
    await page.goto(ORIGIN + '/#/rooms');
    await page.getByRole('heading', { name: '欢迎回到 Velmora' }).waitFor();
    expect(new URL(page.url()).hash).toBe('#/');

    await page.getByRole('button', { name: '还没账号？立刻注册 →' }).click();
    await page.getByLabel('邮箱').fill(uniqueEmail('frame'));
    await page.locator('input[type=password]').fill('abcd1234');
    await page.getByRole('button', { name: '注册', exact: true }).click();
    await page.waitForURL('**/#/rooms');

    // In a room; without one, a narrow window shows the list in the empty view's place.
    await page.goto(ORIGIN + '/#/rooms/frame');
    const roomColumn = page.locator('.room-list');
    await page.setViewportSize({ width: 768, height: 700 });
    await expect.poll(() => roomColumn.isVisible()).toBe(false);
    await page.setViewportSize({ width: 769, height: 700 });
    await expect.poll(() => roomColumn.isVisible()).toBe(true);
    await page.goto(ORIGIN + '/#/rooms');

    await page.locator('.user-chip__btn').click();
    await page.getByRole('menuitem', { name: '账号设置' }).click();
    const openConfirm = async () => {
      await page.getByRole('button', { name: '退出登录' }).click();
      await page.locator('.modal.dialog').waitFor();
    };
    await openConfirm();
    expect(await page.locator('.modal.dialog .btn--danger').textContent()).toBe('退出');
    await page.locator('.modal.dialog .dialog__msg').click();
    expect(await page.locator('.modal.dialog').count()).toBe(1);
    await page.mouse.click(5, 690);
    await page.locator('.modal.dialog').waitFor({ state: 'detached' });
    await openConfirm();
    await page.keyboard.press('Escape');
    await page.locator('.modal.dialog').waitFor({ state: 'detached' });
    // Both answers were "no": still signed in.
    expect(await page.locator('.user-chip__btn').count()).toBe(1);
    await page.locator('.modal__close').click();
    await page.locator('.settings-modal').waitFor({ state: 'detached' });
  });

  it('keeps an alert opened by a key press whose default action the opener left alone', async () => {
    await page.goto(ORIGIN + '/__harness/');
    await page.locator('body[data-ready=yes]').waitFor({ state: 'attached' });
    await page.evaluate(() => window.harness.mountKeyAlert());
    const opener = page.getByLabel('opener');
    await opener.press('Enter');
    const alertBox = page.locator('.modal.dialog');
    await expect(alertBox.locator('h2').textContent({ timeout: 5_000 })).resolves.toBe('opened by a key');
    await expect.poll(() => page.evaluate(() => document.activeElement?.textContent)).toBe('知道了');
    expect(await opener.getAttribute('data-answers')).toBe('0');
    await page.keyboard.press('Enter');
    await alertBox.waitFor({ state: 'detached' });
    await expect.poll(() => opener.getAttribute('data-answers')).toBe('1');
  });
});
