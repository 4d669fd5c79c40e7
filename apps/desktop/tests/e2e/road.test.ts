// The whole road of a request: the real page in Chromium, the stand-in relay and account service,
// and the real daemon program with its gate, audit file, approvals and adapters.
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { api, openBrowser, uniqueEmail, userState } from '../browser/support';
import {
  alive,
  auditRows,
  compact,
  enterRoom,
  isRegistered,
  liveDescendants,
  roadSuite,
  runBlock,
  say,
  screenCompact,
  screenLines,
  screenText,
  signUp,
  startE2eService,
} from './support';

const ROOMS = {
  echo: `e2e-echo-${process.pid}`,
  approval: `e2e-approval-${process.pid}`,
  shell: `e2e-shell-${process.pid}`,
  gate: `e2e-gate-${process.pid}`,
  restart: `e2e-restart-${process.pid}`,
};

const suite = roadSuite({
  rooms: Object.values(ROOMS),
  adapters: [
    { id: 'echo-builtin', kind: 'builtin' },
    { id: 'now', kind: 'builtin', trust_scope: 'confirm-each' },
    // Terminal mode passes no arguments; the configured ones only serve one-shot prompts.
    { id: 'sh', kind: 'cli', command: '/bin/sh', args: ['-c'] },
  ],
});

/** Summons a held-back adapter, answers its card (the nth of the room) and gives the run's block. */
async function decide(on: Page, text: string, nth: number, button: '批准并执行' | '拒绝') {
  await say(on, text);
  const card = on.locator('.approval-card').nth(nth);
  await card.getByRole('button', { name: button }).waitFor({ timeout: 30_000 });
  const invocation = (await card.getAttribute('data-invocation'))!;
  await card.getByRole('button', { name: button }).click();
  await expect.poll(() => card.locator('.approval-card__hint--ok').count()).toBe(1);
  return on.locator(`li.bubble--term[data-invocation="${invocation}"]`);
}

describe('road of one request', () => {
  it('runs "@echo-builtin hello" from the composer in the daemon, shows it in the run block and audits it as allowed', async () => {
    const userId = await signUp(suite.page, uniqueEmail('e2e-echo'));
    await enterRoom(suite.page, ROOMS.echo);
    await say(suite.page, '@echo-builtin hello');

    const block = runBlock(suite.page, 'echo-builtin');
    await expect.poll(() => screenLines(block), { timeout: 30_000 }).toContain('hello');
    await expect.poll(() => block.locator('.term-state').innerText(), { timeout: 30_000 }).toBe('✓ 完成');
    await expect(block.locator('.term-status-line').innerText()).resolves.toBe('已完成');
    expect(auditRows(suite.daemon.auditDb)).toContainEqual({
      caller: userId,
      adapter: 'echo-builtin',
      prompt: 'hello',
      outcome: 'allowed',
      reason: null,
    });
  });

  it("holds a confirm-each run for the caller's signature, checked against the keys the account service lists; refusals end with the approval notice", async () => {
    const callerEmail = uniqueEmail('e2e-caller');
    const callerId = await signUp(suite.page, callerEmail);
    suite.second = await openBrowser();
    const other = suite.second.page;
    await signUp(other, uniqueEmail('e2e-member'));
    await enterRoom(suite.page, ROOMS.approval);
    await enterRoom(other, ROOMS.approval);

    await say(suite.page, '@now what time is it');
    const card = suite.page.locator('.approval-card').last();
    await card.getByRole('button', { name: '批准并执行' }).waitFor({ timeout: 30_000 });
    const invocation = (await card.getAttribute('data-invocation'))!;
    // The other member sees the request as someone else's, with nothing to press.
    const foreign = other.locator(`.approval-card[data-invocation="${invocation}"]`);
    await foreign.waitFor();
    await expect(foreign.locator('.approval-card__warn').innerText()).resolves.toBe(
      `这条审批属于 ${callerId}，不是你本人，不可代签。`,
    );
    await expect(foreign.locator('button').count()).resolves.toBe(0);

    await card.getByRole('button', { name: '批准并执行' }).click();
    await expect.poll(() => card.locator('.approval-card__hint--ok').count()).toBe(1);
    const approvedRun = suite.page.locator(`li.bubble--term[data-invocation="${invocation}"]`);
    await expect.poll(() => screenText(approvedRun), { timeout: 30_000 }).toMatch(/unix_ms=\d{13}/);
    await expect.poll(() => approvedRun.locator('.term-status-line').innerText(), { timeout: 30_000 }).toBe('已完成');
    expect(await screenText(approvedRun)).not.toContain('[approval]');
    await expect
      .poll(() => screenText(other.locator(`li.bubble--term[data-invocation="${invocation}"]`)))
      .toMatch(/unix_ms=\d{13}/);

    // A refusal is signed too; the daemon ends the run with its notice and runs nothing.
    const refused = await decide(suite.page, '@now once more', 1, '拒绝');
    await expect.poll(() => screenLines(refused), { timeout: 30_000 }).toContain('[approval] rejected (decision=deny)');
    await expect.poll(() => refused.locator('.term-status-line').innerText(), { timeout: 30_000 }).toBe('已完成');
    expect(await screenText(refused)).not.toMatch(/unix_ms=/);

    // The daemon asks the account service for the caller's keys at each approval: once the
    // device key is revoked there, a signature made with it no longer lets the run go.
    const key = (await userState(callerEmail))!.pubkeys[0].pubkey_b64;
    expect((await api('POST', '/__standin/pubkeys/revoke', { user_id: callerId, pubkey_b64: key })).status).toBe(200);
    const revoked = await decide(suite.page, '@now after revocation', 2, '批准并执行');
    await expect
      .poll(() => screenCompact(revoked), { timeout: 30_000 })
      .toContain(compact(`[approval] caller ${callerId} has no registered pubkey; cannot approve`));
    expect(await screenText(revoked)).not.toMatch(/unix_ms=/);
  });

  it('drives a shell in terminal mode from the run block, and a cancel ends it with no process left', async () => {
    await signUp(suite.page, uniqueEmail('e2e-shell'));
    await enterRoom(suite.page, ROOMS.shell);
    await say(suite.page, '@sh terminal');
    const block = runBlock(suite.page, 'sh');
    // The shell's prompt is its first output.
    await expect.poll(() => screenText(block), { timeout: 30_000 }).toMatch(/[$#]/);
    const shells = liveDescendants(suite.daemon.child.pid!, 'sh');
    expect(shells).toHaveLength(1);

    await block.locator('.term-host').click();
    await suite.page.keyboard.type('echo hi');
    await suite.page.keyboard.press('Enter');
    await expect.poll(() => screenLines(block), { timeout: 30_000 }).toContain('hi');

    // The pseudo-terminal took the size that the block's terminal fitted itself to.
    await suite.page.keyboard.type('stty size');
    await suite.page.keyboard.press('Enter');
    const size = async () => (await screenLines(block)).map((l) => /^(\d+) (\d+)$/.exec(l)).find((m) => m !== null);
    await expect.poll(size, { timeout: 30_000 }).toBeTruthy();
    const [, rows, cols] = (await size())!.map(Number);
    expect(rows).toBe(await block.locator('.xterm-rows > div').count());
    expect(cols).toBeGreaterThanOrEqual(20);
    expect(cols).toBeLessThanOrEqual(240);

    await suite.page.keyboard.type('sleep 30');
    await suite.page.keyboard.press('Enter');
    await expect.poll(() => liveDescendants(suite.daemon.child.pid!, 'sleep').length, { timeout: 30_000 }).toBe(1);
    const sleeper = liveDescendants(suite.daemon.child.pid!, 'sleep')[0];

    await block.locator('.term-dot--close').click();
    await expect.poll(() => block.locator('.term-status-line').innerText(), { timeout: 30_000 }).toBe('已取消');
    await expect.poll(() => screenLines(block)).toContain('[cancel] 已取消');
    await expect.poll(() => [sleeper, ...shells].filter(alive), { timeout: 20_000 }).toEqual([]);
  });

  it('refuses a prompt that names a path outside the allowed folders with the gate notice, and audits it as denied', async () => {
    const userId = await signUp(suite.page, uniqueEmail('e2e-gate'));
    await enterRoom(suite.page, ROOMS.gate);
    await say(suite.page, '@echo-builtin cat /etc/passwd');
    const block = runBlock(suite.page, 'echo-builtin');
    await expect
      .poll(() => screenCompact(block), { timeout: 30_000 })
      .toContain(compact('[gate] denied: path outside sandbox: /etc/passwd'));
    await expect.poll(() => block.locator('.term-status-line').innerText(), { timeout: 30_000 }).toBe('已完成');
    expect(await screenText(block)).not.toContain('cat /etc/passwd');
    expect(auditRows(suite.daemon.auditDb)).toContainEqual({
      caller: userId,
      adapter: 'echo-builtin',
      prompt: 'cat /etc/passwd',
      outcome: 'denied',
      reason: 'path outside sandbox: /etc/passwd',
    });
  });

  // Last: it replaces the stand-in, and with it every account made so far.
  it('goes on after the relay restarts: the daemon and the page connect again and the next summons runs', async () => {
    await signUp(suite.page, uniqueEmail('e2e-restart'));
    await enterRoom(suite.page, ROOMS.restart);
    await say(suite.page, '@echo-builtin before the restart');
    await expect
      .poll(() => screenLines(runBlock(suite.page, 'echo-builtin').first()), { timeout: 30_000 })
      .toContain('before the restart');

    await suite.service.close();
    suite.service = await startE2eService();
    await expect.poll(() => isRegistered(suite.daemon.deviceId), { timeout: 60_000, interval: 200 }).toBe(true);
    await suite.page.locator('.room-header__meta', { hasText: 'WS 在线' }).waitFor({ timeout: 60_000 });

    await say(suite.page, '@echo-builtin after the restart');
    const after = runBlock(suite.page, 'echo-builtin').nth(1);
    await expect.poll(() => screenLines(after), { timeout: 30_000 }).toContain('after the restart');
    await expect.poll(() => after.locator('.term-status-line').innerText(), { timeout: 30_000 }).toBe('已完成');
  });
});
