// The update prompt in Chromium with a stand-in for the desktop program's internal global and
// the page's clock under control: the offer after the cold-start delay, a bad signature's
// notice in front of the prompt, a put-off, and a mandatory offer that cannot be put off.
import { beforeEach, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { browserSuite, ORIGIN } from './support';

const suite = browserSuite();
let page: Page;
beforeEach(() => {
  page = suite.page;
});

/**
 * Installs a fake internal global that offers one release and records the page's calls. Its
 * download_and_install sends the events of window.__updaterEmit to the page's channel, and
 * fails with installError once window.__updaterFail() is called (at once without live events).
 */
async function fakeShell(notes: string, installError: string, live = false) {
  await page.addInitScript(
    ({ notes, installError, live }) => {
      const calls: string[] = [];
      const w = window as unknown as Record<string, unknown>;
      w.__updaterCalls = calls;
      const channels = new Map<number, (m: unknown) => void>();
      let next = 1;
      const channel = (onMessage: (m: unknown) => void) => {
        const id = next++;
        channels.set(id, onMessage);
        return Object.freeze({ id, close: () => channels.delete(id) });
      };
      const invoke = async (cmd: string, args?: { onEvent?: number }) => {
        calls.push(cmd);
        if (cmd === 'updater.check')
          return { rid: 1, version: '0.0.3', currentVersion: '0.0.2', date: 'not a date', body: notes };
        if (cmd === 'updater.download_and_install') {
          if (!live) throw installError;
          w.__updaterEmit = (m: unknown) => channels.get(args?.onEvent ?? -1)?.(m);
          await new Promise((resolve) => (w.__updaterFail = resolve));
          throw installError;
        }
        return null;
      };
      Object.defineProperty(window, '__VELMORA_INTERNAL__', { value: Object.freeze({ invoke, channel }) });
    },
    { notes, installError, live },
  );
  await page.clock.install();
  await page.goto(ORIGIN + '/');
  await page.clock.fastForward(60_000);
}

const emit = (m: unknown) =>
  page.evaluate((m) => (window as unknown as { __updaterEmit: (m: unknown) => void }).__updaterEmit(m), m);

const calls = () => page.evaluate(() => (window as unknown as { __updaterCalls: string[] }).__updaterCalls);

describe('update prompt', () => {
  it('offers the release after the cold start, shows a bad signature in front of it, and is put off', async () => {
    await fakeShell('修复若干问题\n<b>not markup</b>', 'signature: the package does not match its signature');
    const prompt = page.getByRole('dialog', { name: '发现新版本 0.0.3' });
    await prompt.waitFor();
    await expect.poll(() => prompt.locator('.updater-modal__sub').textContent()).toBe('当前 0.0.2 · 发布于 not a date');
    // The prompt holds the keyboard: Tab goes round its own controls.
    const inPrompt = () =>
      page.evaluate(() => document.querySelector('.updater-modal')!.contains(document.activeElement));
    await expect.poll(inPrompt).toBe(true);
    for (let i = 0; i < 6; i++) {
      await page.keyboard.press('Tab');
      expect(await inPrompt()).toBe(true);
    }
    await prompt.getByText('查看本次更新内容').click();
    expect(await prompt.locator('.updater-modal__notes-body').textContent()).toBe('修复若干问题\n<b>not markup</b>');
    expect(await prompt.getByText('收起更新内容').count()).toBe(1);

    await prompt.getByRole('button', { name: '立即更新' }).click();
    const notice = page.getByText('签名校验失败, 更新包可能损坏或被篡改, 已中止安装。');
    await notice.waitFor();
    // The notice stands in front of the prompt, which stays with its buttons enabled again.
    const front = await notice.evaluate((el) => {
      const r = el.getBoundingClientRect();
      return document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2)?.closest('.updater-mask') === null;
    });
    expect(front).toBe(true);
    await page.getByRole('button', { name: '知道了' }).click();
    expect(await prompt.getByRole('button', { name: '立即更新' }).isEnabled()).toBe(true);

    await page.locator('.updater-mask').click({ position: { x: 5, y: 5 } });
    await expect.poll(() => page.locator('.updater-mask').count()).toBe(0);
    expect(await page.evaluate(() => localStorage.getItem('velmora.updater.snoozeStateV1'))).toBe(
      '{"version":"0.0.3","count":1}',
    );
    expect(await calls()).toEqual(['updater.check', 'updater.download_and_install']);
  });

  it('shows the download’s progress while it runs, and the failure notice after it', async () => {
    await fakeShell('', 'download failed: reading the response failed', true);
    const prompt = page.getByRole('dialog', { name: '发现新版本 0.0.3' });
    await prompt.getByRole('button', { name: '立即更新' }).click();
    await prompt.getByText('准备下载...').waitFor();
    await expect
      .poll(() => page.evaluate(() => typeof (window as unknown as Record<string, unknown>).__updaterEmit))
      .toBe('function');
    await emit({ event: 'Started', data: { contentLength: 4_194_304 } });
    await prompt.getByText('准备下载...').waitFor();
    await emit({ event: 'Progress', data: { chunkLength: 1_048_576 } });
    await prompt.getByText('下载中 25% (1.0 MB / 4.0 MB)').waitFor();
    await emit({ event: 'Progress', data: { chunkLength: 1_048_576 } });
    await prompt.getByText('下载中 50% (2.0 MB / 4.0 MB)').waitFor();
    await expect
      .poll(() => prompt.locator('.updater-modal__progress-fill').evaluate((el) => (el as HTMLElement).style.width))
      .toBe('50%');
    expect(await prompt.getByRole('button', { name: '更新中...' }).isDisabled()).toBe(true);

    await page.evaluate(() => (window as unknown as { __updaterFail: () => void }).__updaterFail());
    await page.getByText('下载或安装失败：download failed: reading the response failed').waitFor();
    await page.getByRole('button', { name: '知道了' }).click();
    expect(await prompt.locator('.updater-modal__progress').count()).toBe(0);
    expect(await prompt.getByRole('button', { name: '立即更新' }).isEnabled()).toBe(true);
  });

  it('keeps a mandatory offer on a backdrop click and quits through the process facility', async () => {
    await fakeShell('min_version: 0.1.0', 'download failed');
    const prompt = page.getByRole('dialog', { name: '⚠ 发现新版本 0.0.3' });
    await prompt.waitFor();
    expect(await page.locator('.updater-mask--forced').count()).toBe(1);
    expect(await prompt.getByRole('button', { name: '稍后再说' }).isDisabled()).toBe(true);
    await page.locator('.updater-mask').click({ position: { x: 5, y: 5 } });
    expect(await prompt.isVisible()).toBe(true);
    await prompt.getByRole('button', { name: '退出应用' }).click();
    await expect.poll(calls).toEqual(['updater.check', 'process.exit']);
  });
});
