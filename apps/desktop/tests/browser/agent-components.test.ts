// The terminal block and the approval card in real Chromium, on a real relay link through the
// stand-in, against a fake daemon on the agent endpoint written here with the ws package.
import { createHash, createPublicKey, verify } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { WebSocket } from 'ws';
import type { Page } from 'playwright-core';
import {
  api,
  APP_DIR,
  ensureDist,
  openBrowser,
  ORIGIN,
  PORT,
  startService,
  uniqueEmail,
  type Browser,
  type Service,
} from './support';

let service: Service;
let harnessDir: string;
let browser: Browser;
let page: Page;

beforeAll(async () => {
  await ensureDist();
  harnessDir = mkdtempSync(path.join(tmpdir(), 'velmora-agent-harness-'));
  await build({
    logLevel: 'error',
    configFile: path.join(APP_DIR, 'vite.config.ts'),
    root: fileURLToPath(new URL('./agent-harness', import.meta.url)),
    build: { outDir: harnessDir, emptyOutDir: true, sourcemap: false },
  });
  service = await startService({ '/__agent/': harnessDir });
});
afterAll(async () => {
  await service?.close();
  rmSync(harnessDir, { recursive: true, force: true });
});
beforeEach(async () => {
  browser = await openBrowser();
  page = browser.page;
});
afterEach(async () => {
  expect(browser.errors).toEqual([]);
  await browser.close();
});

async function signUp(): Promise<{ id: string; token: string }> {
  const res = await api('POST', '/auth/password/signup', { email: uniqueEmail('agent'), password: 'abcd1234' });
  expect(res.status).toBe(200);
  return { id: res.body.user.id, token: res.body.session };
}

/** A daemon on the agent endpoint: registers the adapters for the room and records what arrives. */
async function fakeDaemon(token: string, room: string, adapters: string[]) {
  const ws = new WebSocket(`ws://127.0.0.1:${PORT}/agent/connect`, { headers: { Authorization: `Bearer ${token}` } });
  const received: any[] = [];
  ws.on('message', (d) => received.push(JSON.parse(d.toString())));
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  ws.send(
    JSON.stringify({
      op: 'register',
      device_id: 'dev_fake',
      rooms: [room],
      adapters,
      adapters_meta: adapters.map((id) => ({ id, trust_scope: 'auto' })),
    }),
  );
  await expect.poll(() => received.some((m) => m.op === 'registered')).toBe(true);
  const next = async (op: string) => {
    await expect.poll(() => received.some((m) => m.op === op), { timeout: 20_000 }).toBe(true);
    const at = received.findIndex((m) => m.op === op);
    return received.splice(at, 1)[0];
  };
  return { ws, received, next, send: (msg: unknown) => ws.send(JSON.stringify(msg)) };
}

async function openRoom(room: string, device: string, userId: string | null) {
  await page.goto(ORIGIN + '/__agent/');
  await page.waitForSelector('body[data-ready=yes]', { state: 'attached' });
  await page.evaluate(([r, d, u]) => window.agentHarness.mount(r!, d!, u), [room, device, userId] as const);
  await page.waitForSelector('body[data-link=open]', { state: 'attached' });
}

async function say(text: string) {
  await page.fill('#said', text);
  await page.click('#say');
}

const b64 = (bytes: Uint8Array | string) => Buffer.from(bytes).toString('base64');

describe('agent terminal block', () => {
  it('shows base64 output from the daemon in the terminal and sends what is typed, the size and the end', async () => {
    const user = await signUp();
    const room = 'term-room';
    const daemon = await fakeDaemon(user.token, room, ['shell']);
    await openRoom(room, user.id, user.id);
    await say('@shell interactive');
    const invoke = await daemon.next('invoke');
    expect(invoke).toMatchObject({ caller_device: user.id, room_id: room, adapter_id: 'shell', prompt: 'interactive' });
    const id = invoke.invocation_id;

    // "wörld" with its two-byte character split across two frames, and colour escapes.
    const bytes = Buffer.from('\x1b[1;32mhello\x1b[0m w\u00f6rld\n$ ');
    const cut = bytes.indexOf(0xc3) + 1;
    daemon.send({
      op: 'output',
      invocation_id: id,
      adapter_id: 'shell',
      stream: 'stdout',
      data: b64(bytes.subarray(0, cut)),
    });
    daemon.send({
      op: 'output',
      invocation_id: id,
      adapter_id: 'shell',
      stream: 'stdout',
      data: b64(bytes.subarray(cut)),
    });
    const screen = () => page.locator('.term-host .xterm-rows').innerText();
    await expect.poll(screen).toContain('hello wörld');
    await expect.poll(screen).toContain('$');
    await expect(page.locator('.term-state').innerText()).resolves.toBe('运行中…');

    // The widget's fitted size goes out on open; the daemon answers with what it applied.
    const resize = await daemon.next('terminal_resize');
    expect(resize.invocation_id).toBe(id);
    expect(resize.cols).toBeGreaterThanOrEqual(40);
    expect(resize.rows).toBeGreaterThan(0);
    daemon.send({
      op: 'terminal_resize_ack',
      kind: 'terminal-resize-ack',
      invocation_id: id,
      cols: resize.cols,
      rows: resize.rows,
      applied_at_ms: Date.now(),
    });

    // The new block took the keyboard focus; typing goes to the daemon as terminal input.
    await page.locator('.term-host').click();
    await page.keyboard.type('ls');
    await page.keyboard.press('Enter');
    await expect
      .poll(() =>
        daemon.received
          .filter((m) => m.op === 'terminal_input')
          .map((m) => m.data)
          .join(''),
      )
      .toBe('ls\r');

    // Cancel: the red dot sends the frame and turns grey until the end arrives.
    await page.click('.term-dot--close');
    expect((await daemon.next('cancel_invocation')).invocation_id).toBe(id);
    await expect(page.locator('.term-dot--pending').count()).resolves.toBe(1);
    await expect.poll(() => page.locator('.term-status-line').innerText()).toBe('正在取消…');
    daemon.send({
      op: 'output',
      invocation_id: id,
      adapter_id: 'shell',
      stream: 'stderr',
      data: b64('[cancel] 已取消\n'),
    });
    daemon.send({ op: 'output_eof', adapter_id: 'shell', invocation_id: id, reason: 'cancelled' });
    await expect.poll(() => page.locator('.term-state').innerText()).toBe('✓ 完成');
    await expect.poll(screen).toContain('[cancel] 已取消');
    await expect(page.locator('.term-status-line').innerText()).resolves.toBe('已取消');
    await expect(page.locator('.term-dot--placeholder').count()).resolves.toBe(1);
    await expect(page.locator('.term-mobile-input-bar').count()).resolves.toBe(0);

    // Keys typed into a finished run go nowhere; the zoom dot still expands the block.
    const before = daemon.received.filter((m) => m.op === 'terminal_input').length;
    await page.locator('.term-host').click();
    await page.keyboard.type('x');
    await page.click('.term-dot--zoom');
    await expect(page.locator('li.bubble--term-expanded').count()).resolves.toBe(1);
    await expect.poll(() => daemon.received.filter((m) => m.op === 'terminal_resize').length).toBeGreaterThan(0);
    expect(daemon.received.filter((m) => m.op === 'terminal_input')).toHaveLength(before);
    daemon.ws.close();
  });

  it('takes the keyboard focus after an expand or collapse, unless the person put it elsewhere before the block could', async () => {
    const user = await signUp();
    const room = 'term-zoom';
    const daemon = await fakeDaemon(user.token, room, ['shell']);
    await openRoom(room, user.id, user.id);
    await say('@shell interactive');
    await page.fill('#said', '');
    const id = (await daemon.next('invoke')).invocation_id;
    daemon.send({ op: 'output', invocation_id: id, adapter_id: 'shell', stream: 'stdout', data: b64('$ ') });
    await expect.poll(() => page.locator('.term-host .xterm-rows').innerText()).toContain('$');
    const focusIn = () =>
      page.evaluate(() => (document.activeElement?.closest('.term-host') ? 'widget' : document.activeElement?.id));
    const expanded = () => page.locator('li.bubble--term-expanded').count();

    // Expanded from the composer with the zoom dot: the block takes the keyboard.
    await page.click('#said');
    await page.click('.term-dot--zoom');
    await expect.poll(expanded).toBe(1);
    await expect.poll(focusIn).toBe('widget');

    // Collapsed, then expanded, and each time the person is in the composer before the block's
    // next frame (a press on the dot focuses it, then the click, then the composer's press): the
    // focus stays there and what they type with it.
    for (const [sizing, after] of [
      ['collapse', 0],
      ['expand', 1],
    ] as const) {
      await page.evaluate(() => {
        const dot = document.querySelector<HTMLElement>('.term-dot--zoom')!;
        dot.focus();
        dot.click();
        document.querySelector<HTMLElement>('#said')!.focus();
      });
      await expect.poll(expanded, { message: sizing }).toBe(after);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      await page.keyboard.type(sizing);
      expect(await focusIn(), sizing).toBe('said');
    }
    expect(await page.inputValue('#said')).toBe('collapseexpand');
    expect(daemon.received.filter((m) => m.op === 'terminal_input')).toEqual([]);
    daemon.ws.close();
  });

  it('lets a finished run off screen go of its terminal widget and writes its output again when it is scrolled back', async () => {
    const user = await signUp();
    const room = 'term-many';
    const daemon = await fakeDaemon(user.token, room, ['shell']);
    await openRoom(room, user.id, user.id);
    const RUNS = 8;
    for (let i = 0; i < RUNS; i++) {
      await say(`@shell run ${i}`);
      const id = (await daemon.next('invoke')).invocation_id;
      daemon.send({
        op: 'output',
        invocation_id: id,
        adapter_id: 'shell',
        stream: 'stdout',
        data: b64(`output of run ${i}\n`),
      });
      daemon.send({ op: 'output_eof', adapter_id: 'shell', invocation_id: id, reason: 'exit' });
      await expect.poll(() => page.locator('.bubble--term .term-state--done').count()).toBe(i + 1);
    }
    const blocks = page.locator('li.bubble--term');
    const rows = (i: number) => blocks.nth(i).locator('.xterm-rows').innerText();
    const widgets = () => page.locator('.bubble--term .xterm').count();

    // At the top only the blocks around the view (and the one holding the focus) keep a widget.
    await page.evaluate(() => (document.querySelector('.msg-list')!.scrollTop = 0));
    await expect.poll(() => rows(0)).toContain('output of run 0');
    await expect.poll(widgets).toBeLessThan(RUNS - 2);
    await expect
      .poll(() =>
        blocks
          .nth(RUNS - 2)
          .locator('.xterm')
          .count(),
      )
      .toBe(0);
    await expect(
      blocks
        .nth(RUNS - 2)
        .locator('.term-frame')
        .boundingBox(),
    ).resolves.toMatchObject({ height: 360 });

    // Scrolled back into view, the block's output is there again; the top ones let theirs go.
    await blocks.nth(RUNS - 2).scrollIntoViewIfNeeded();
    await expect.poll(() => rows(RUNS - 2)).toContain(`output of run ${RUNS - 2}`);
    await expect.poll(() => blocks.nth(0).locator('.xterm').count()).toBe(0);
  });
});

describe('approval card', () => {
  it("signs the invoking user's approval with the device key the account server lists", async () => {
    const user = await signUp();
    const room = 'approval-room';
    const daemon = await fakeDaemon(user.token, room, ['guard']);
    await openRoom(room, user.id, user.id);
    const pubkey = await page.evaluate((t) => window.agentHarness.uploadKey(t), user.token);
    const prompt = 'rm -rf ./build\n二行';
    await say(`@guard ${prompt}`);
    const invoke = await daemon.next('invoke');
    expect(invoke.prompt).toBe(prompt);
    const digest = createHash('sha256').update(invoke.prompt, 'utf8').digest('hex');
    daemon.send({
      op: 'approval_request',
      invocation_id: invoke.invocation_id,
      caller_user_id: invoke.caller_device,
      room_id: invoke.room_id,
      adapter_id: invoke.adapter_id,
      prompt: invoke.prompt,
      prompt_sha256: digest,
      expires_at: Date.now() + 30_000,
    });
    const card = page.locator('.approval-card');
    await expect.poll(() => card.count()).toBe(1);
    await expect(card.locator('.approval-card__prompt').innerText()).resolves.toBe(prompt);
    await expect(card.locator('.approval-card__meta span').getAttribute('title')).resolves.toBe(`sha256: ${digest}`);
    await expect(card.locator('.approval-card__warn').count()).resolves.toBe(0);

    const clickedAt = Date.now();
    await card.getByRole('button', { name: '批准并执行' }).click();
    const response = await daemon.next('approval_response');
    await expect.poll(() => card.locator('.approval-card__hint--ok').innerText()).toBe('已发送签名，等待 agent 执行');
    await expect(card.locator('button').count()).resolves.toBe(0);

    // Checked as the daemon checks it: the key among the caller's listed keys, the signature over
    // the payload bytes as received, and the payload against the invocation.
    expect(response).toMatchObject({
      invocation_id: invoke.invocation_id,
      decision: 'approve',
      caller_device: user.id,
      pubkey_b64: pubkey,
    });
    const listed = (
      await api('GET', `/auth/users/${encodeURIComponent(invoke.caller_device)}/pubkeys`)
    ).body.pubkeys.map((k: { pubkey_b64: string }) => k.pubkey_b64);
    expect(listed).toContain(response.pubkey_b64);
    const spki = Buffer.concat([
      Buffer.from('302a300506032b6570032100', 'hex'),
      Buffer.from(response.pubkey_b64, 'base64'),
    ]);
    const payloadBytes = Buffer.from(response.payload_b64, 'base64');
    expect(
      verify(
        null,
        payloadBytes,
        createPublicKey({ key: spki, format: 'der', type: 'spki' }),
        Buffer.from(response.signature_b64, 'base64'),
      ),
    ).toBe(true);
    const payload = JSON.parse(payloadBytes.toString('utf8'));
    expect(payload).toMatchObject({
      version: 1,
      invocation_id: invoke.invocation_id,
      caller_user_id: invoke.caller_device,
      room_id: invoke.room_id,
      adapter_id: invoke.adapter_id,
      prompt_sha256: digest,
      decision: 'approve',
    });
    expect(Math.abs(payload.ts - clickedAt)).toBeLessThan(60_000);
    daemon.ws.close();
  });

  it('shows another member the foreign note and no buttons', async () => {
    const owner = await signUp();
    const other = await signUp();
    const room = 'approval-foreign';
    const daemon = await fakeDaemon(owner.token, room, ['guard']);
    await openRoom(room, other.id, other.id);
    // The invocation is the owner's: summoned from a plain peer standing in for the owner's page.
    const ownerPage = new WebSocket(`ws://127.0.0.1:${PORT}/ws?room=${room}&device=${owner.id}`);
    await new Promise((resolve) => ownerPage.once('open', resolve));
    ownerPage.send('@guard ls');
    const invoke = await daemon.next('invoke');
    daemon.send({
      op: 'approval_request',
      invocation_id: invoke.invocation_id,
      caller_user_id: owner.id,
      room_id: room,
      adapter_id: 'guard',
      prompt: 'ls',
      prompt_sha256: 'f'.repeat(64),
      expires_at: Date.now() + 30_000,
    });
    const card = page.locator('.approval-card');
    await expect.poll(() => card.count()).toBe(1);
    await expect(card.locator('.approval-card__warn').innerText()).resolves.toBe(
      `这条审批属于 ${owner.id}，不是你本人，不可代签。`,
    );
    await expect(card.locator('button').count()).resolves.toBe(0);
    ownerPage.close();
    daemon.ws.close();
  });
});
