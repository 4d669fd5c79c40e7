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

/** Installs a fake internal global that offers one release and records the page's calls. */
async function fakeShell(notes: string, installError: string) {
  await page.addInitScript(
    ({ notes, installError }) => {
      const calls: string[] = [];
      (window as unknown as Record<string, unknown>).__updaterCalls = calls;
      const invoke = async (cmd: string) => {
        calls.push(cmd);
        if (cmd === 'updater.check') return { rid: 1, version: '0.0.3', currentVersion: '0.0.2', date: 'not a date', body: notes };
        if (cmd === 'updater.download_and_install') throw installError;
        return null;
      };
      Object.defineProperty(window, '__VELMORA_INTERNAL__', { value: Object.freeze({ invoke }) });
    },
    { notes, installError },
  );
  await page.clock.install();
  await page.goto(ORIGIN + '/');
  await page.clock.fastForward(60_000);
}

const calls = () => page.evaluate(() => (window as unknown as { __updaterCalls: string[] }).__updaterCalls);

describe('update prompt', () => {
  it('offers the release after the cold start, shows a bad signature in front of it, and is put off', async () => {
    await fakeShell('修复若干问题\n<b>not markup</b>', 'signature: the package does not match its signature');
    const prompt = page.getByRole('dialog', { name: '发现新版本 0.0.3' });
    await prompt.waitFor();
    await expect.poll(() => prompt.locator('.updater-modal__sub').textContent()).toBe('当前 0.0.2 · 发布于 not a date');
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
    expect(await page.evaluate(() => localStorage.getItem('velmora.updater.snoozeStateV1'))).toBe('{"version":"0.0.3","count":1}');
    expect(await calls()).toEqual(['updater.check', 'updater.download_and_install']);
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
