// The room screens in Chromium against the stand-in: two signed-in pages in one room see each
// other's chat and presence; "@adapter prompt" from the composer reaches a daemon connected to
// /agent/connect as an invoke, and its output comes back into both rooms.
import { afterEach, describe, expect, it } from 'vitest';
import { WebSocket } from 'ws';
import type { Page } from 'playwright-core';
import { api, browserSuite, enterRoom, openBrowser, PORT, signUpFromPage, uniqueEmail, type Browser } from './support';

const suite = browserSuite();
const PASSWORD = 'abcd1234';
let second: Browser | null = null;

afterEach(async () => {
  if (second) expect(second.errors).toEqual([]);
  await second?.close();
  second = null;
});

const signUp = (page: Page, email: string) => signUpFromPage(page, email, PASSWORD);

async function say(page: Page, text: string) {
  const field = page.locator('.composer textarea');
  await field.fill(text);
  await field.press('Escape');
  await field.press('Enter');
}

/** A daemon on the agent endpoint, written against the relay's "op" messages. */
async function daemon(token: string, room: string) {
  const ws = new WebSocket(`ws://127.0.0.1:${PORT}/agent/connect`, { headers: { Authorization: `Bearer ${token}` } });
  const inbox: Record<string, unknown>[] = [];
  const waiters: (() => void)[] = [];
  ws.on('message', (d) => {
    inbox.push(JSON.parse(d.toString()));
    waiters.splice(0).forEach((w) => w());
  });
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  const next = async (op: string) => {
    for (;;) {
      const at = inbox.findIndex((m) => m.op === op);
      if (at >= 0) return inbox.splice(at, 1)[0] as Record<string, any>;
      await new Promise<void>((r) => waiters.push(r));
    }
  };
  const send = (obj: unknown) => ws.send(JSON.stringify(obj));
  send({
    op: 'register',
    device_id: 'dev_test',
    rooms: [room],
    adapters: ['echo'],
    adapters_meta: [
      { id: 'echo', description: '回声', usages: [{ label: 'hi', template: 'say hi' }], trust_scope: 'auto' },
    ],
  });
  await next('registered');
  return { ws, next, send };
}

describe('room', () => {
  it('carries chat and presence between two members and keeps the history across a reload', async () => {
    const room = `lobby-${process.pid}`;
    const a = suite.page;
    second = await openBrowser();
    const b = second.page;
    await signUp(a, uniqueEmail('room-a'));
    await signUp(b, uniqueEmail('room-b'));
    await enterRoom(a, room);
    await enterRoom(b, room);

    // Each page lists the other as a member; the page's own connection is not a peer.
    await expect.poll(() => a.locator('.room-member').count()).toBe(2);
    await expect.poll(() => b.locator('.room-member').count()).toBe(2);

    await say(a, '  hello from a  ');
    await b.locator('.bubble--peer .bubble__body', { hasText: 'hello from a' }).waitFor();
    await a.locator('.bubble--self .bubble__body', { hasText: 'hello from a' }).waitFor();
    await say(b, 'hi back');
    await a.locator('.bubble--peer .bubble__body', { hasText: 'hi back' }).waitFor();

    // The relay got the trimmed text; the room list shows the room's preview once it has a card.
    const chat = ((await api('GET', '/__standin/state')).body.chat[room] as { text: string }[]).map((c) => c.text);
    expect(chat).toEqual(['hello from a', 'hi back']);

    await a.reload();
    await a.locator('.room-header__meta', { hasText: 'WS 在线' }).waitFor();
    await expect.poll(() => a.locator('.bubble__body').allInnerTexts()).toEqual(['hello from a', 'hi back']);
    await expect.poll(() => a.locator('.room-card__name').allInnerTexts()).toEqual(['主会话']);
  });

  it('creates, renames and deletes rooms from the room list, and brings the default room back', async () => {
    const page = suite.page;
    await signUp(page, uniqueEmail('rooms'));
    await expect.poll(() => page.locator('.room-card__name').allInnerTexts()).toEqual(['主会话']);
    const dialog = page.locator('.modal.dialog');

    await page.getByTitle('新建会话').click();
    await dialog.locator('input').fill('  Hello World!  ');
    await dialog.getByRole('button', { name: '创建' }).click();
    await page.waitForURL('**/#/rooms/hello-world');
    await page.locator('.room-card--active .room-card__name', { hasText: 'Hello World!' }).waitFor();

    await say(page, 'first words');
    await expect.poll(() => page.locator('.room-card__msg').allInnerTexts()).toEqual(['first words', '（暂无消息）']);

    await page.locator('.room-card', { hasText: 'Hello World!' }).click({ button: 'right' });
    await page.getByRole('menuitem', { name: '重命名' }).click();
    await dialog.locator('input').fill('Pairing');
    await dialog.getByRole('button', { name: '保存' }).click();
    await page.locator('.room-card__name', { hasText: 'Pairing' }).waitFor();

    for (const name of ['Pairing', '主会话']) {
      await page.locator('.room-card', { hasText: name }).click({ button: 'right' });
      await page.getByRole('menuitem', { name: '删除会话' }).click();
      await dialog.getByRole('button', { name: '删除' }).click();
    }
    await page.waitForURL((url) => url.hash === '#/rooms');
    await expect.poll(() => page.locator('.room-card').allInnerTexts()).toEqual([expect.stringContaining('主会话')]);
    await expect.poll(() => page.locator('.room-card__msg').allInnerTexts()).toEqual(['（暂无消息）']);
  });

  it('enlarges a picture 40 px inside the window and shrinks it again with its ✕ button', async () => {
    const page = suite.page;
    await signUp(page, uniqueEmail('media'));
    await enterRoom(page, `media-${process.pid}`);
    const pixel = Buffer.from(
      'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==',
      'base64',
    );
    await page
      .locator('.composer input[type=file]')
      .setInputFiles({ name: 'dot.png', mimeType: 'image/png', buffer: pixel });
    const frame = page.locator('.exp-media', { hasText: 'dot.png' });
    await frame.getByRole('button', { name: '放大' }).click();
    await page.locator('.exp-media.is-expanded').waitFor();

    const { width, height } = page.viewportSize()!;
    expect(width).toBe(1200);
    expect(await frame.boundingBox()).toEqual({ x: 40, y: 40, width: width - 80, height: height - 80 });
    await frame.getByRole('button', { name: '收起' }).click();
    await page.locator('.exp-media.is-expanded').waitFor({ state: 'detached' });
    expect((await frame.boundingBox())!.width).toBeLessThanOrEqual(420);
  });

  it('records a voice message and sends it, and writes a dictation into the field', async () => {
    const page = suite.page;
    // The microphone is a tone from the page's own audio graph, and speech recognition a stand-in
    // whose events the test fires; either can be made to refuse.
    await page.addInitScript(() => {
      const w = window as unknown as Record<string, unknown>;
      navigator.mediaDevices.getUserMedia = async () => {
        if (w.micRefused) throw new DOMException('denied', 'NotAllowedError');
        const audio = new AudioContext();
        const tone = audio.createOscillator();
        const out = audio.createMediaStreamDestination();
        tone.connect(out);
        tone.start();
        return out.stream;
      };
      w.SpeechRecognition = class {
        constructor() {
          w.recognition = this;
        }
        start() {}
      };
    });
    type Recognition = { onresult(ev: unknown): void; onend(): void; onerror(ev: unknown): void };
    const recognition = (fire: (r: Recognition) => void) => page.evaluate(`(${fire.toString()})(window.recognition)`);
    const dialog = page.locator('.modal.dialog');
    const answer = async (title: string) => {
      await dialog.locator('h2', { hasText: title }).waitFor();
      await dialog.getByRole('button', { name: '知道了' }).click();
      await dialog.waitFor({ state: 'detached' });
    };
    await signUp(page, uniqueEmail('voice'));
    await enterRoom(page, `voice-${process.pid}`);
    const tools = page.locator('.composer__tools');
    const field = page.locator('.composer textarea');

    await tools.getByRole('button', { name: '发语音' }).click();
    await tools.getByRole('button', { name: '停止录音' }).click();
    await tools.getByRole('button', { name: '发语音' }).waitFor();
    await page.locator('.attach--audio .voice-player__name', { hasText: /^voice-.*\.webm$/ }).waitFor();
    await page.evaluate(() => ((window as unknown as Record<string, unknown>).micRefused = true));
    await tools.getByRole('button', { name: '发语音' }).click();
    await answer('无法访问麦克风');
    await expect.poll(() => page.locator('.attach--audio').count()).toBe(1);

    await tools.getByRole('button', { name: '语音转文字' }).click();
    await tools.getByRole('button', { name: '听写中' }).waitFor();
    await recognition((r) => r.onresult({ results: [[{ transcript: '你好' }], [{ transcript: '世界' }]] }));
    await expect.poll(() => field.inputValue()).toBe('你好世界');
    await recognition((r) => r.onend());
    await tools.getByRole('button', { name: '语音转文字' }).waitFor();
    await tools.getByRole('button', { name: '语音转文字' }).click();
    await recognition((r) => r.onerror({ error: 'not-allowed' }));
    await answer('麦克风权限被拒');
    await tools.getByRole('button', { name: '语音转文字' }).waitFor();
    await page.evaluate(() => {
      const w = window as unknown as Record<string, unknown>;
      w.SpeechRecognition = undefined;
      w.webkitSpeechRecognition = undefined;
    });
    await tools.getByRole('button', { name: '语音转文字' }).click();
    await answer('当前环境不支持语音转文字');
    expect(await field.inputValue()).toBe('你好世界');
  });

  it('sends "@adapter prompt" from the composer to the daemon as an invoke and shows its output', async () => {
    const room = `agents-${process.pid}`;
    const a = suite.page;
    second = await openBrowser();
    const b = second.page;
    const owner = (await api('POST', '/auth/password/signup', { email: uniqueEmail('daemon'), password: PASSWORD }))
      .body;
    const d = await daemon(owner.session, room);
    await signUp(a, uniqueEmail('caller'));
    await signUp(b, uniqueEmail('watcher'));
    await enterRoom(a, room);
    await enterRoom(b, room);
    // The room's adapter list reaches the members panel and the mention menu.
    await a.locator('.room-member--agent', { hasText: 'echo' }).waitFor();
    const field = a.locator('.composer textarea');
    await field.fill('');
    await field.pressSequentially('@ec');
    await a.locator('.mention-dropdown__item', { hasText: 'echo' }).waitFor();
    await field.press('Enter');
    await expect.poll(() => field.inputValue()).toBe('@echo ');
    await a.locator('[aria-label="参数候选"] .mention-dropdown__item', { hasText: 'hi' }).waitFor();
    await field.press('Escape');
    await field.pressSequentially('ping the daemon');
    await field.press('Enter');
    await expect.poll(() => field.inputValue()).toBe('');

    const invoke = await d.next('invoke');
    expect(invoke).toMatchObject({ room_id: room, adapter_id: 'echo', prompt: 'ping the daemon' });
    expect(invoke.caller_device).toMatch(/^usr_/);
    const b64 = (s: string) => Buffer.from(s).toString('base64');
    d.send({
      op: 'output',
      invocation_id: invoke.invocation_id,
      adapter_id: 'echo',
      stream: 'stdout',
      data: b64('echo says: '),
    });
    d.send({
      op: 'output',
      invocation_id: invoke.invocation_id,
      adapter_id: 'echo',
      stream: 'stdout',
      data: b64('ping the daemon'),
    });
    d.send({ op: 'output_eof', invocation_id: invoke.invocation_id, reason: 'done' });
    for (const page of [a, b]) {
      await expect
        .poll(() => page.locator('.msg-list').innerText(), { timeout: 20_000 })
        .toContain('echo says: ping the daemon');
    }
    // The summons itself is chat: the other member sees it as the caller wrote it.
    await b.locator('.bubble--peer .bubble__body', { hasText: '@echo ping the daemon' }).waitFor();
    d.ws.close();
  });

  it('decodes a character of a run’s output split across leaving its room and entering it again', async () => {
    const room = `split-${process.pid}`;
    const page = suite.page;
    const owner = (
      await api('POST', '/auth/password/signup', { email: uniqueEmail('split-daemon'), password: PASSWORD })
    ).body;
    const d = await daemon(owner.session, room);
    await signUp(page, uniqueEmail('split'));
    await enterRoom(page, room);
    await page.locator('.room-member--agent', { hasText: 'echo' }).waitFor();
    await say(page, '@echo split');
    const invoke = await d.next('invoke');
    const zhong = Buffer.from('中');
    const out = (bytes: Buffer) =>
      d.send({
        op: 'output',
        invocation_id: invoke.invocation_id,
        adapter_id: 'echo',
        stream: 'stdout',
        data: bytes.toString('base64'),
      });
    out(Buffer.concat([Buffer.from('a'), zhong.subarray(0, 2)]));
    await page.locator('.bubble--term').waitFor();
    // The relay's view decides: the page has left the room, then joined it again.
    const pagesIn = async (r: string) => ((await api('GET', '/__standin/state')).body.rooms[r] ?? []).length;
    await enterRoom(page, `elsewhere-${process.pid}`);
    await expect.poll(() => pagesIn(room)).toBe(0);
    await enterRoom(page, room);
    await expect.poll(() => pagesIn(room)).toBe(1);
    out(Buffer.concat([zhong.subarray(2), Buffer.from('b')]));
    d.send({ op: 'output_eof', invocation_id: invoke.invocation_id, reason: 'done' });
    await expect.poll(() => page.locator('.msg-list').innerText(), { timeout: 20_000 }).toContain('中b');
    expect(await page.locator('.msg-list').innerText()).not.toContain('\uFFFD');
    d.ws.close();
  });
});
