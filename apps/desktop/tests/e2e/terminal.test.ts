// The run block as a remote terminal in real use: the real page in Chromium, the stand-in relay,
// and the real daemon running bash in a pseudo-terminal. Two viewers of one run, input through the
// keyboard focus while output streams.
import { describe, expect, it } from 'vitest';
import type { Locator, Page } from 'playwright-core';
import { openBrowser, uniqueEmail } from '../browser/support';
import { enterRoom, roadSuite, runBlock, say, screenLines, screenText, signUp } from './support';

const ROOMS = {
  query: `e2e-term-query-${process.pid}`,
  focus: `e2e-term-focus-${process.pid}`,
  bridge: `e2e-term-bridge-${process.pid}`,
  others: `e2e-term-others-${process.pid}`,
  own: `e2e-term-own-${process.pid}`,
};

const suite = roadSuite({
  rooms: Object.values(ROOMS),
  adapters: [{ id: 'bash', kind: 'cli', command: '/bin/bash' }],
});

/** Summons bash in terminal mode in a room of its own and gives its block once the prompt shows. */
async function bashRun(on: Page, room: string): Promise<Locator> {
  await enterRoom(on, room);
  await say(on, '@bash terminal');
  const block = runBlock(on, 'bash').last();
  await expect.poll(() => screenText(block), { timeout: 30_000 }).toMatch(/[$#] ?$/m);
  return block;
}

/** Types a command line into the block's terminal, as a person at the keyboard would. */
async function typeLine(on: Page, block: Locator, line: string): Promise<void> {
  await block.locator('.term-host').click();
  await on.keyboard.type(line);
  await on.keyboard.press('Enter');
}

const lastMatch = async (block: Locator, pattern: RegExp) =>
  (await screenLines(block))
    .map((l) => pattern.exec(l))
    .filter((m) => m !== null)
    .pop();

describe('the run block in real use', () => {
  it("answers a terminal query of the program once, from the summoner's page, while another member who clicked into the run views it", async () => {
    await signUp(suite.page, uniqueEmail('e2e-term-a'));
    suite.second = await openBrowser();
    const viewer = suite.second.page;
    await signUp(viewer, uniqueEmail('e2e-term-b'));
    const room = ROOMS.query;
    await enterRoom(viewer, room);
    const block = await bashRun(suite.page, room);
    const viewed = runBlock(viewer, 'bash').last();
    await expect.poll(() => screenText(viewed), { timeout: 30_000 }).toMatch(/[$#]/);
    // The viewer has clicked into the block too: its widget holds the keyboard.
    await viewed.locator('.term-host').click();
    await expect.poll(() => viewer.evaluate(() => !!document.activeElement?.closest('.term-host'))).toBe(true);

    // Device attributes, then every byte that comes back within 3 s: each answer ends in "c".
    await typeLine(
      suite.page,
      block,
      `printf '\\033[c'; IFS= read -rs -n 200 -t 3 x; a=\${x//[^c]/}; echo "answers=\${#a}"`,
    );
    await expect.poll(() => lastMatch(block, /^answers=(\d+)$/), { timeout: 30_000 }).toBeTruthy();
    expect((await lastMatch(block, /^answers=(\d+)$/))![1]).toBe('1');
    // The viewer's widget showed the same screen, and kept its own answer to itself.
    await expect.poll(() => screenLines(viewed)).toContain('answers=1');
  });

  it('keeps the keyboard focus where the person put it while output streams, and the keys typed there', async () => {
    await signUp(suite.page, uniqueEmail('e2e-term-focus'));
    const block = await bashRun(suite.page, ROOMS.focus);
    const composer = suite.page.locator('.composer textarea');
    await typeLine(suite.page, block, 'for i in $(seq 1 30); do seq 1 4000; sleep 0.1; done; echo STREAM-END');
    await expect.poll(() => screenText(block), { timeout: 30_000 }).toMatch(/^\d+$/m);

    // A press on the block's title bar, and the composer focused before the next frame: the
    // block's deferred focus must not take the keyboard back.
    for (const press of ['.term-titlebar']) {
      await suite.page.evaluate(
        ([selector]) => {
          const target = document.querySelector(`li.bubble--term ${selector}`) as HTMLElement;
          target.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
          target.click();
          (document.querySelector('.composer textarea') as HTMLTextAreaElement).focus();
        },
        [press],
      );
      await suite.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      expect(await suite.page.evaluate(() => document.activeElement?.matches('.composer textarea'))).toBe(true);
      await suite.page.keyboard.type('abc');
      await expect.poll(() => composer.inputValue()).toBe('abc');
      await composer.fill('');
    }
    await expect.poll(() => screenLines(block), { timeout: 60_000 }).toContain('STREAM-END');
    // Nothing of "abc" reached the shell: the next line it reads is only what is typed now.
    await typeLine(suite.page, block, 'read -r line; echo "read=[$line]"');
    await suite.page.keyboard.type('done');
    await suite.page.keyboard.press('Enter');
    await expect.poll(() => lastMatch(block, /^read=\[(.*)\]$/), { timeout: 30_000 }).toBeTruthy();
    expect((await lastMatch(block, /^read=\[(.*)\]$/))![1]).toBe('done');
  });

  it("leaves the keyboard with the person typing in the composer when another member's block appears, and with the composer after one's own one-shot summon", async () => {
    await signUp(suite.page, uniqueEmail('e2e-term-typist'));
    suite.second = await openBrowser();
    const other = suite.second.page;
    await signUp(other, uniqueEmail('e2e-term-other'));
    const room = ROOMS.others;
    await enterRoom(suite.page, room);
    const composer = suite.page.locator('.composer textarea');
    await composer.click();
    await suite.page.keyboard.type('alice says hello');

    // Another member's interactive run shows up in this page while its person is mid-line.
    const theirs = await bashRun(other, room);
    const seenHere = runBlock(suite.page, 'bash').last();
    await expect.poll(() => screenText(seenHere), { timeout: 30_000 }).toMatch(/[$#]/);
    await suite.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await suite.page.keyboard.type(' to everyone');
    await suite.page.keyboard.press('Enter');
    await expect.poll(() => composer.inputValue()).toBe('');
    // The whole line went out as chat; the shell got none of it.
    await expect
      .poll(() => other.locator('.bubble__body').allInnerTexts(), { timeout: 20_000 })
      .toContainEqual(expect.stringContaining('alice says hello to everyone'));
    await typeLine(other, theirs, 'echo "shell-read=[$(cat /dev/null)]"');
    await expect.poll(() => lastMatch(theirs, /^shell-read=\[(.*)\]$/), { timeout: 30_000 }).toBeTruthy();
    expect((await screenText(theirs)).includes('everyone')).toBe(false);
    expect((await screenText(theirs)).includes('alice')).toBe(false);

    // One's own one-shot run: what is typed next stays in the composer.
    await say(suite.page, '@bash -c "echo one-shot-ran"');
    const once = runBlock(suite.page, 'bash').last();
    await expect.poll(() => screenText(once), { timeout: 30_000 }).toContain('one-shot-ran');
    await suite.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await suite.page.keyboard.type('still mine');
    expect(await composer.inputValue()).toBe('still mine');
  });

  it("gives the keyboard to the block of one's own interactive summon", async () => {
    await signUp(suite.page, uniqueEmail('e2e-term-own'));
    const block = await bashRun(suite.page, ROOMS.own);
    await expect.poll(() => suite.page.evaluate(() => !!document.activeElement?.closest('li.bubble--term'))).toBe(true);
    await suite.page.keyboard.type('echo "typed=[$((40 + 2))]"');
    await suite.page.keyboard.press('Enter');
    await expect.poll(() => lastMatch(block, /^typed=\[(.*)\]$/), { timeout: 30_000 }).toBeTruthy();
    expect((await lastMatch(block, /^typed=\[(.*)\]$/))![1]).toBe('42');
  });
});
