// Account settings and invitations in Chromium against the stand-in: a nickname changed in the
// settings dialog shows in the room; a room invitation is made in the room's dialog, accepted by a
// second person who signs up on the way, and its maker sees who joined and revokes it.
import { afterEach, describe, expect, it } from 'vitest';
import {
  api,
  browserSuite,
  enterRoom,
  openBrowser,
  ORIGIN,
  signUpFromPage,
  uniqueEmail,
  type Browser,
} from './support';

const suite = browserSuite();
let second: Browser | null = null;

afterEach(async () => {
  if (second) expect(second.errors).toEqual([]);
  await second?.close();
  second = null;
});

describe('account settings', () => {
  it('changes the nickname in the settings dialog and shows it in the room', async () => {
    const page = suite.page;
    const room = `nick-${process.pid}`;
    await signUpFromPage(page, uniqueEmail('nick'));
    await enterRoom(page, room);

    await page.locator('.user-chip__btn').click();
    await page.getByRole('menuitem', { name: '账号设置' }).click();
    const panel = page.locator('.settings-modal');
    await expect(panel.locator('.settings__title').textContent()).resolves.toBe('未设昵称');
    await expect(panel.locator('.settings__foot').textContent()).resolves.toMatch(
      /^Velmora v0\.0\.2·build \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC·[0-9a-f]{40}$/,
    );
    await panel.locator('.settings__kv dd').first().getByRole('button', { name: '编辑' }).click();
    const input = panel.getByLabel('昵称');
    await input.fill('  小测  ');
    await input.press('Enter');
    await panel.locator('.settings__title', { hasText: '小测' }).waitFor();
    await panel.getByRole('button', { name: '关闭' }).click();
    await panel.waitFor({ state: 'detached' });

    await page.locator('.room-member__name', { hasText: '小测' }).waitFor();
    await expect(page.locator('.user-chip__email').textContent()).resolves.toBe('小测');
    // The server kept it: a fresh start loads the same name.
    await page.reload();
    await page.locator('.room-member__name', { hasText: '小测' }).waitFor();
  });

  it('checks the username while it is typed and saves it only once the server says it is free', async () => {
    const page = suite.page;
    const taken = `taken_${process.pid}`;
    const other = (await api('POST', '/auth/password/signup', { email: uniqueEmail('taken'), password: 'abcd1234' }))
      .body;
    expect((await api('POST', '/auth/me/username', { username: taken }, other.session)).status).toBe(200);
    await signUpFromPage(page, uniqueEmail('uname'));
    await page.goto(ORIGIN + '/#/settings');
    const asked: string[] = [];
    page.on('request', (r) => {
      if (r.url().includes('/username-available/')) asked.push(decodeURIComponent(r.url().split('/').pop()!));
    });
    const row = page.locator('.settings__kv dd').nth(1);
    const hint = row.locator('.settings__hint');
    await row.getByRole('button', { name: '编辑' }).click();
    const input = row.getByLabel('微信号');
    await expect(hint.textContent()).resolves.toBe('用户名长度必须 6-20 字符');
    await input.fill('1abcdefg');
    await expect(hint.textContent()).resolves.toBe('必须以字母开头');
    await input.press('Enter');
    await input.fill(taken);
    await expect.poll(() => hint.textContent()).toBe('该用户名已被占用');
    await input.press('Enter');

    const mine = `mine_${process.pid}`;
    await input.fill('');
    await input.pressSequentially(mine);
    await expect.poll(() => hint.textContent()).toBe('✓ 可用');
    expect(asked[0]).toBe(taken);
    expect(asked.at(-1)).toBe(mine);
    const questions = asked.length;
    await input.press('Enter');
    await expect.poll(() => row.locator('.settings__uname').textContent()).toBe('@' + mine);

    // The current username needs no question; Escape ends the editing.
    await row.getByRole('button', { name: '编辑' }).click();
    await expect(hint.textContent()).resolves.toBe('字母开头, 6-20 字符 · 仅字母 / 数字 / 下划线 / 短横线 · 全站唯一');
    await row.getByLabel('微信号').press('Escape');
    await row.locator('.settings__uname').waitFor();
    expect(asked.length).toBe(questions);
  });

  it('keeps an alert opened by Enter in the password editor until it is answered', async () => {
    const page = suite.page;
    await signUpFromPage(page, uniqueEmail('pwd'));
    await page.goto(ORIGIN + '/#/settings');
    await page.getByRole('button', { name: '修改' }).click();
    const [first, second] = [page.getByPlaceholder('新密码 (≥ 8 字符)'), page.getByPlaceholder('确认新密码')];
    const alertBox = page.locator('.modal.dialog');
    const answerWithEnter = async (title: string) => {
      await second.press('Enter');
      await expect(alertBox.locator('h2').textContent()).resolves.toBe(title);
      // The alert holds the focus, so the next Enter (not the one that opened it) answers it.
      await expect.poll(() => page.evaluate(() => document.activeElement?.textContent)).toBe('知道了');
      await page.keyboard.press('Enter');
      await alertBox.waitFor({ state: 'detached' });
    };

    await first.fill('short');
    await second.fill('short');
    await answerWithEnter('密码太短');
    await first.fill('abcd12345');
    await second.fill('abcd12346');
    await answerWithEnter('两次输入不一致');
    await second.fill('abcd12345');
    await answerWithEnter('密码已更新');
    await expect(first.count()).resolves.toBe(0);
  });
});

describe('invitations', () => {
  it("invites a second person who signs up, accepts, joins the room, and shows in the maker's list", async () => {
    const owner = suite.page;
    const room = `club-${process.pid}`;
    const guestEmail = uniqueEmail('guest');
    await signUpFromPage(owner, uniqueEmail('host'));
    await enterRoom(owner, room);

    await owner.getByRole('button', { name: '⊕ 邀请' }).click();
    const dialog = owner.locator('.invite-modal');
    await expect(dialog.locator('h2').textContent()).resolves.toBe(`邀请加入 #${room}`);
    await dialog.getByRole('button', { name: '1 次' }).click();
    await dialog.getByRole('button', { name: '30 天' }).click();
    await dialog.getByPlaceholder('只你自己看得到，可以留空').fill(' for guest ');
    await dialog.getByRole('button', { name: '生成邀请链接' }).click();
    await dialog.getByText('链接已生成（1 个名额）').waitFor();
    await dialog.getByText('把链接发给对方即可。30天后失效。').waitFor();
    const url = await dialog.locator('.copy-row__url').inputValue();
    expect(url).toMatch(new RegExp(`^${ORIGIN}/#/invite/inv_`));
    await dialog.locator('summary', { hasText: '我发出的邀请（1）' }).waitFor();
    await dialog.getByRole('button', { name: '关闭' }).click();

    second = await openBrowser();
    const guest = second.page;
    await guest.goto(url);
    await expect(guest.locator('.invite__title').textContent()).resolves.toBe(`(匿名) 邀请你加入 #${room}`);
    await expect(guest.locator('.invite__meta').textContent()).resolves.toBe('剩余 1 个名额＿30 天后过期');
    await guest.getByText('未登录? 注册或登录后会自动接受此邀请').waitFor();
    await guest.getByRole('button', { name: '登录后接受' }).click();
    // Signing up on the sign-in page brings the person back to the invitation.
    await guest.getByRole('button', { name: '还没账号？立刻注册 →' }).click();
    await guest.getByLabel('邮箱').fill(guestEmail);
    await guest.locator('input[type=password]').fill('abcd1234');
    await guest.getByRole('button', { name: '注册', exact: true }).click();
    await guest.waitForURL('**/#/invite/**');
    await guest.getByRole('button', { name: '接受邀请' }).click();
    await guest.waitForURL(`**/#/rooms/${room}`);
    await guest.locator('.room-header__meta', { hasText: 'WS 在线' }).waitFor();
    await owner.locator('.room-member:not(.room-member--self)').first().waitFor();

    // The link is used up for anybody else.
    await guest.goto(url);
    await expect(guest.locator('.invite__title').textContent()).resolves.toBe('邀请不可用');
    await expect(guest.locator('.invite__reason').textContent()).resolves.toBe('邀请已用完名额。');

    await owner.getByRole('button', { name: '⊕ 邀请' }).click();
    await dialog.locator('summary', { hasText: '我发出的邀请（1）' }).click();
    const entry = dialog.locator('.invite-list > li');
    await expect(entry.locator('.invite-list__meta').textContent()).resolves.toBe('1/1 已用 · 30 天剩余 · for guest');
    await entry.getByRole('button', { name: '查看谁加入 (1)' }).click();
    await entry.locator('.redemptions__who', { hasText: guestEmail }).waitFor();
    await entry.getByRole('button', { name: '收起谁加入' }).click();
    await entry.locator('.redemptions').waitFor({ state: 'detached' });

    // Closed while loading, the block stays closed when the late answer comes.
    let answer: () => void = () => {};
    const held = new Promise<void>((r) => (answer = r));
    await owner.route('**/redemptions', async (route) => {
      await held;
      await route.continue();
    });
    await entry.getByRole('button', { name: '查看谁加入 (1)' }).click();
    await entry.locator('.redemptions', { hasText: '加载中…' }).waitFor();
    await entry.getByRole('button', { name: '查看谁加入 (1)' }).click();
    await entry.locator('.redemptions').waitFor({ state: 'detached' });
    const late = owner.waitForResponse('**/redemptions');
    answer();
    await late;
    await owner.waitForTimeout(500);
    await expect(entry.locator('.redemptions').count()).resolves.toBe(0);
    await owner.unroute('**/redemptions');

    owner.once('dialog', (d) => void d.accept());
    await entry.getByRole('button', { name: '撤销' }).click();
    await entry.locator('.invite-list__meta', { hasText: '· 已撤销' }).waitFor();
    await expect(entry.getByRole('button', { name: '撤销' }).count()).resolves.toBe(0);
  });
});
