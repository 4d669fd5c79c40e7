// The sign-in screens in Debian's Chromium against the stand-in: the real page, the real
// account flows, the device key registration.
import { beforeEach, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { api, browserSuite, latestMail, ORIGIN, uniqueEmail, userState } from './support';

const suite = browserSuite();
let page: Page;
beforeEach(() => {
  page = suite.page;
});

const PASSWORD = 'abcd1234';

async function fillPasswordForm(email: string, password: string) {
  await page.getByLabel('邮箱').fill(email);
  await page.locator('input[type=password]').fill(password);
}

async function signUp(email: string) {
  await page.goto(ORIGIN + '/');
  await page.getByRole('button', { name: '还没账号？立刻注册 →' }).click();
  await page.getByText('（≥ 8 字符，含字母+数字）').waitFor();
  await fillPasswordForm(email, PASSWORD);
  await page.getByRole('button', { name: '注册', exact: true }).click();
  await page.waitForURL('**/#/rooms');
}

async function signOut() {
  await page.locator('.user-chip__btn').click();
  await page.getByRole('menuitem', { name: '账号设置' }).click();
  await page.getByRole('button', { name: '退出登录' }).click();
  await page.locator('.modal.dialog').getByRole('button', { name: '退出' }).click();
  await page.waitForURL((url) => url.hash === '#/' || url.hash === '');
  await page.getByRole('heading', { name: '欢迎回到 Velmora' }).waitFor();
}

/** Waits until the stand-in has seen `count` uploads of the user's device key. */
async function uploadsOf(email: string, count: number) {
  await expect.poll(async () => (await userState(email))?.pubkey_uploads, { timeout: 15_000 }).toBe(count);
  return (await userState(email))!;
}

describe('sign-in', () => {
  it('signs up, keeps the session and device key across a reload, signs out and in again', async () => {
    const email = uniqueEmail('up');
    await signUp(email);
    await expect.poll(() => page.locator('.app-shell__links a').textContent()).toBe('Rooms');
    await page.getByRole('heading', { name: '选择一个 Room 开始对话' }).waitFor();
    const first = await uploadsOf(email, 1);
    expect(first.pubkeys).toHaveLength(1);
    const key = first.pubkeys[0].pubkey_b64;
    expect(Buffer.from(key, 'base64')).toHaveLength(32);

    // The token is never readable in storage.
    const stored = await page.evaluate(() => localStorage.getItem('velmora.session'));
    expect(stored).toMatch(/^vp1:/);

    await page.reload();
    await page.locator('.user-chip__btn').waitFor();
    expect(page.url()).toMatch(/#\/rooms$/);
    // Give a needless upload the time to happen; the mark equal to the key prevents it.
    await page.waitForTimeout(500);
    expect((await userState(email))!.pubkey_uploads).toBe(1);

    await signOut();
    expect(await page.evaluate(() => localStorage.getItem('velmora.session'))).toBeNull();
    await page.goto(ORIGIN + '/#/rooms');
    await page.getByRole('heading', { name: '欢迎回到 Velmora' }).waitFor();

    await fillPasswordForm(email, PASSWORD);
    await page.getByRole('button', { name: '登录', exact: true }).click();
    await page.waitForURL('**/#/rooms');
    // Every sign-in registers the key once more; it is the same key.
    const again = await uploadsOf(email, 2);
    expect(again.pubkeys.map((k) => k.pubkey_b64)).toEqual([key]);
  });

  it('shows the server refusal for a wrong password and remembers nothing', async () => {
    const email = uniqueEmail('wrong');
    await api('POST', '/auth/password/signup', { email, password: PASSWORD });
    await page.goto(ORIGIN + '/');
    await fillPasswordForm(email, 'wrongpass1');
    await page.getByLabel('记住密码').check();
    expect(await page.getByLabel('记住账号').isChecked()).toBe(true);
    await page.getByRole('button', { name: '登录', exact: true }).click();
    await page.locator('.login-hint--error').getByText('邮箱或密码错误').waitFor();
    expect(
      await page.evaluate(() => [
        localStorage.getItem('velmora.login.email'),
        localStorage.getItem('velmora.login.password'),
      ]),
    ).toEqual([null, null]);
    expect(page.url()).not.toMatch(/rooms/);

    // The right password, remembered: the form comes back filled after signing out.
    await page.locator('input[type=password]').fill(PASSWORD);
    await page.getByRole('button', { name: '登录', exact: true }).click();
    await page.waitForURL('**/#/rooms');
    await expect.poll(() => page.evaluate(() => localStorage.getItem('velmora.login.password') ?? '')).toMatch(/^vp1:/);
    await signOut();
    await expect.poll(() => page.getByLabel('邮箱').inputValue()).toBe(email);
    await expect.poll(() => page.locator('input[type=password]').inputValue()).toBe(PASSWORD);
    expect(await page.getByLabel('记住密码').isChecked()).toBe(true);
  });

  it('signs in through the e-mailed link', async () => {
    const email = uniqueEmail('magic');
    await page.goto(ORIGIN + '/');
    await page.getByRole('tab', { name: 'Magic link' }).click();
    await page.getByLabel('邮箱').fill(email);
    await page.getByRole('button', { name: '发送登录链接' }).click();
    await page.getByText('已发送链接到').waitFor();
    expect(await page.getByRole('button', { name: '已发送' }).isDisabled()).toBe(true);
    const mail = await latestMail(email, 'magic-link');
    expect(mail.link.startsWith(ORIGIN + '/#/auth-success?session=')).toBe(true);
    await page.goto(mail.link);
    await page.waitForURL('**/#/rooms');
    await page.locator('.user-chip__btn').getByText(email).waitFor();
    await uploadsOf(email, 1);
  });

  it('resets a forgotten password through the e-mailed link', async () => {
    const email = uniqueEmail('reset');
    await api('POST', '/auth/password/signup', { email, password: PASSWORD });
    await page.goto(ORIGIN + '/');
    await page.getByRole('button', { name: '忘记密码？' }).click();
    await page.getByRole('heading', { name: '找回密码' }).waitFor();
    await page.getByLabel('邮箱').fill(email);
    await page.getByRole('button', { name: '发送重置邮件' }).click();
    await page.getByText('已发送重置链接到').waitFor();

    await page.goto((await latestMail(email, 'password-reset')).link);
    await page.getByRole('heading', { name: '设置新密码' }).waitFor();
    const save = page.getByRole('button', { name: '保存新密码' });
    await page.getByLabel('新密码').fill('short12');
    await page.getByLabel('再输一次').fill('short12');
    expect(await save.isDisabled()).toBe(true);
    await page.getByLabel('新密码').fill('newpass99');
    await page.getByLabel('再输一次').fill('newpass98');
    expect(await save.isDisabled()).toBe(true);
    await page.getByLabel('再输一次').fill('newpass99');
    await save.click();
    await page.getByRole('heading', { name: '密码已重置 ✓' }).waitFor();
    await page.waitForURL('**/#/rooms');
    expect((await api('POST', '/auth/password/login', { email, password: 'newpass99' })).status).toBe(200);
    expect((await api('POST', '/auth/password/login', { email, password: PASSWORD })).status).toBe(401);
  });

  it('refuses links without a token or with a token the server does not know', async () => {
    await page.goto(ORIGIN + '/#/auth-success');
    await page.getByRole('heading', { name: '登录失败' }).waitFor();
    await page.getByText('缺少 session 参数').waitFor();
    await page.goto(ORIGIN + '/#/auth-success?session=ses_unknown');
    await page.getByText(/^auth api 401: /).waitFor();
    await page.goto(ORIGIN + '/#/reset-password?session=ses_unknown');
    await page.getByRole('heading', { name: '无法重置' }).waitFor();
    await page.getByRole('button', { name: '重新申请重置邮件' }).waitFor();
    await page.goto(ORIGIN + '/#/reset-password');
    await page.getByRole('heading', { name: '欢迎回到 Velmora' }).waitFor();
  });

  it('serves the same page on the IPv6 loopback address', async (ctx) => {
    if (!suite.service.hosts.includes('::1')) ctx.skip();
    const email = uniqueEmail('v6');
    await page.goto(`http://[::1]:${suite.service.port}/`);
    await page.getByRole('button', { name: '还没账号？立刻注册 →' }).click();
    await fillPasswordForm(email, PASSWORD);
    await page.getByRole('button', { name: '注册', exact: true }).click();
    await page.waitForURL('**/#/rooms');
    await uploadsOf(email, 1);
  });
});
