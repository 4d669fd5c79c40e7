// The daemon settings section in Chromium: in a plain browser (copy, download, the draft), and
// with a stand-in for the desktop program's injected global that writes the configuration file
// and, when a daemon build is at hand, checks it with the daemon's own doctor.
import { execFile } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import type { Page } from 'playwright-core';
import { parse } from 'smol-toml';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { ADAPTER_TEMPLATES, DEFAULT_AGENT_TOKEN, buildFullConfig } from '../../src/features/daemon/adapter-templates';
import type { TandrelDoctorResult, TandrelStatus } from '../../src/features/daemon/tandrel-bridge';
import { APP_DIR, browserSuite, ORIGIN, uniqueEmail, userState } from './support';

const suite = browserSuite({ harness: true });
let page: Page;
beforeEach(() => {
  page = suite.page;
});

const DAEMON = process.env.TANDREL_BIN ?? path.join(APP_DIR, '../../build/apps/tandrel/tandrel');
const haveDaemon = existsSync(DAEMON);
const DRAFT_KEY = 'velmora.tandrel.configDraft.v1';
const API_KEY = 'sk-test-SECRET-4711';

async function seedRooms(rooms: [string, string][]) {
  await page.goto(ORIGIN + '/__harness/');
  await page.locator('body[data-ready=yes]').waitFor({ state: 'attached' });
  await page.evaluate(async (list) => {
    const store = await window.harness.getStorage();
    for (const [id, name] of list) await store.upsertRoom(window.harness.newRoom(id, name));
  }, rooms);
}

async function signUp(email: string) {
  await page.goto(ORIGIN + '/');
  await page.getByRole('button', { name: '还没账号？立刻注册 →' }).click();
  await page.getByLabel('邮箱').fill(email);
  await page.locator('input[type=password]').fill('abcd1234');
  await page.getByRole('button', { name: '注册', exact: true }).click();
  await page.waitForURL('**/#/rooms');
  // The key upload goes to the account server the page chose at sign-in; let it finish first.
  await expect.poll(async () => (await userState(email))?.pubkey_uploads, { timeout: 15_000 }).toBe(1);
}

const section = () => page.locator('.adapter-config');
const alertBox = () => page.locator('.modal.dialog');

async function expectAlert(title: string, message: string | RegExp) {
  await alertBox().waitFor();
  expect(await alertBox().locator('h2').textContent()).toBe(title);
  const text = (await alertBox().locator('.dialog__msg').textContent()) ?? '';
  if (typeof message === 'string') expect(text).toBe(message);
  else expect(text).toMatch(message);
  await alertBox().getByRole('button', { name: '知道了' }).click();
  await alertBox().waitFor({ state: 'detached' });
}

async function pickTemplate(label: string) {
  await section().locator('.adapter-config__template', { hasText: label }).click();
  await section().locator('.adapter-config__form').waitFor();
}

const field = (label: string) =>
  section().locator('.adapter-config__field', { hasText: label }).locator('input, select');

/** Plays the desktop program's six commands: the file goes to a folder of its own. */
class FakeShell {
  readonly dir = mkdtempSync(path.join(tmpdir(), 'velmora-shell-'));
  readonly configPath = path.join(this.dir, '.velmora', 'tandrel.toml');
  readonly calls: string[] = [];
  running = false;
  failNext: { cmd: string; error: string } | null = null;
  hold: Promise<void> | null = null;

  status(): TandrelStatus {
    return {
      available: true,
      running: this.running,
      config_path: this.configPath,
      exe_path: haveDaemon ? DAEMON : '/opt/velmora/tandrel',
      error: null,
    };
  }

  saved(): string {
    return readFileSync(this.configPath, 'utf8');
  }

  async answer(cmd: string, args: { toml?: unknown }): Promise<unknown> {
    this.calls.push(cmd);
    if (this.hold) await this.hold;
    if (this.failNext?.cmd === cmd) {
      const { error } = this.failNext;
      this.failNext = null;
      throw error;
    }
    switch (cmd) {
      case 'tandrel_status':
        return this.status();
      case 'tandrel_start':
      case 'tandrel_restart':
        this.running = true;
        return this.status();
      case 'tandrel_stop':
        this.running = false;
        return this.status();
      case 'tandrel_save_config':
        if (typeof args.toml !== 'string') throw 'invalid args `toml`';
        mkdirSync(path.dirname(this.configPath), { recursive: true });
        writeFileSync(this.configPath, args.toml);
        return this.configPath;
      case 'tandrel_doctor':
        return this.doctor();
      default:
        throw `command ${cmd} not found`;
    }
  }

  private doctor(): Promise<TandrelDoctorResult> {
    if (!haveDaemon)
      return Promise.resolve({ ok: true, stdout: `checking ${this.configPath}\n\nOK · config is valid\n`, stderr: '' });
    return new Promise((resolve) => {
      execFile(
        DAEMON,
        ['doctor', '--config', this.configPath],
        { env: { ...process.env, NO_COLOR: '1' }, timeout: 60_000 },
        (err, stdout, stderr) => resolve({ ok: !err, stdout, stderr }),
      );
    });
  }

  /** Puts the global into the running page the way the program's script does. */
  async install(target: Page) {
    await target.exposeFunction('__fakeShellCall', async (cmd: string, args: { toml?: unknown }) => {
      try {
        return { ok: true, value: await this.answer(cmd, args) };
      } catch (error) {
        return { ok: false, error: String(error) };
      }
    });
    await target.evaluate(() => {
      const call = (
        window as unknown as {
          __fakeShellCall: (c: string, a: unknown) => Promise<{ ok: boolean; value?: unknown; error?: string }>;
        }
      ).__fakeShellCall;
      const invoke = (cmd: string, args?: unknown) =>
        call(cmd, args ?? {}).then((r) => {
          if (r.ok) return r.value;
          throw r.error;
        });
      Object.defineProperty(window, '__VELMORA_INTERNAL__', { value: Object.freeze({ invoke }) });
    });
  }

  remove() {
    rmSync(this.dir, { recursive: true, force: true });
  }
}

describe('daemon settings section', () => {
  let shell: FakeShell | null = null;
  afterEach(() => {
    shell?.remove();
    shell = null;
  });

  it('in the desktop program: adds, applies, checks, saves, stops and removes through the six commands', async () => {
    if (!haveDaemon)
      console.warn(`[adapter-config] ${DAEMON} not found: doctor answers are played, not the daemon's own`);
    const fake = (shell = new FakeShell());
    await seedRooms([
      ['a', 'Alpha'],
      ['b', 'Beta'],
    ]);
    await signUp(uniqueEmail('daemon'));
    await fake.install(page);
    await page.evaluate(() => (location.hash = '#/settings'));
    await section().waitFor();
    expect(await section().locator(':scope > p').first().textContent()).toContain(
      '桌面版会直接保存配置并管理本机 Tandrel。',
    );
    await expect.poll(() => fake.calls).toEqual(['tandrel_status']);
    expect(await section().locator('.adapter-config__output').count()).toBe(0);

    // An Ollama model with apostrophes, applied at once: saved, restarted, status read again.
    await pickTemplate('本地 Ollama (完全离线)');
    expect(await section().locator('.adapter-config__pre pre').textContent()).toContain('ollama serve');
    await field('Model (须先 ollama pull)').fill("qwen'''2");
    await section().getByRole('button', { name: '添加并应用' }).click();
    await expect.poll(() => fake.calls.slice(1)).toEqual(['tandrel_save_config', 'tandrel_restart', 'tandrel_status']);
    let saved = parse(fake.saved()) as Record<string, any>;
    expect(saved.join_rooms).toEqual(['a', 'b']);
    expect(JSON.parse(saved.adapter[0].body_template.replace('{prompt}', '"p"')).model).toBe("qwen'''2");
    await section().getByText('Tandrel 运行中').waitFor();
    expect(await section().locator('.adapter-config__paths').textContent()).toContain('配置: ' + fake.configPath);
    expect(await section().locator('.adapter-config__added-item').textContent()).toContain(
      '本地 Ollama (完全离线) · @llama3',
    );

    // The API key is required, the id must be new, and the key never shows.
    await pickTemplate('OpenAI API (按 token 计费)');
    await section().getByRole('button', { name: '添加并应用' }).click();
    await expectAlert('缺必填项', 'OpenAI API Key 不能为空');
    await field('OpenAI API Key').fill(API_KEY);
    await field('Adapter ID').fill(' llama3 ');
    await section().getByRole('button', { name: '添加并应用' }).click();
    await expectAlert('Adapter ID 重复', '已经有一个 id = llama3 的 AI，请换一个名字');
    await section().locator('.adapter-config__preview summary').click();
    expect(await section().locator('.adapter-config__preview pre').textContent()).toContain(
      '"Authorization" = "Bearer ••••••••"',
    );
    await field('Adapter ID').fill('gpt');
    await section().getByRole('button', { name: '添加并应用' }).click();
    await expect.poll(() => fake.calls.length).toBe(7);
    expect(fake.saved()).toContain(`"Authorization" = "Bearer ${API_KEY}"`);
    await section().locator('.adapter-config__advanced summary').click();
    const shown = (await section().locator('.adapter-config__toml').textContent()) ?? '';
    expect(shown).toContain('auth_token  = "••••••••"');
    expect(await page.locator('body').innerText()).not.toContain(API_KEY);
    expect(shown).not.toContain(DEFAULT_AGENT_TOKEN);

    // Doctor with the file as generated, then with the device id cleared.
    await section().getByRole('button', { name: '校验配置' }).click();
    await section().locator('.adapter-config__desktop summary', { hasText: 'doctor 通过' }).waitFor();
    expect(fake.calls.slice(7, 9)).toEqual(['tandrel_save_config', 'tandrel_doctor']);
    await page.getByLabel('device_id:').fill('');
    if (haveDaemon) {
      await section().getByRole('button', { name: '校验配置' }).click();
      await expectAlert('配置校验失败', /device_id 不能为空/);
      expect(await section().locator('.adapter-config__desktop details[open] summary').textContent()).toBe(
        'doctor 输出',
      );
    }
    await page.getByLabel('device_id:').fill('pc-1');

    // Unticking every room writes the one room "default", on the next save.
    await section().locator('.adapter-config__room-chk', { hasText: 'Alpha' }).locator('input').uncheck();
    await section().locator('.adapter-config__room-chk', { hasText: 'Beta' }).locator('input').uncheck();
    await section().getByRole('button', { name: '仅保存' }).click();
    await expectAlert('已保存', '配置已写入 ' + fake.configPath);
    saved = parse(fake.saved()) as Record<string, any>;
    expect(saved).toMatchObject({ join_rooms: ['default'], device_id: 'pc-1', auth_token: DEFAULT_AGENT_TOKEN });

    // Stop, then a restart the program refuses; busy disables every daemon button meanwhile.
    await section().getByRole('button', { name: '停止' }).click();
    await section().getByText('Tandrel 未运行').waitFor();
    expect(await section().getByRole('button', { name: '启动' }).isEnabled()).toBe(true);
    let release = () => {};
    fake.hold = new Promise<void>((resolve) => (release = resolve));
    fake.failNext = { cmd: 'tandrel_restart', error: 'Permission denied (os error 13)' };
    await section().getByRole('button', { name: '保存并重启' }).click();
    await expect.poll(() => section().locator('.adapter-config__desktop button:disabled').count()).toBe(6);
    expect(await section().locator('.adapter-config__added-item button:disabled').count()).toBe(2);
    fake.hold = null;
    release();
    await expectAlert('操作失败', 'Permission denied (os error 13)');
    expect(fake.calls.slice(-3)).toEqual(['tandrel_save_config', 'tandrel_restart', 'tandrel_status']);

    // Removing applies the shorter list; removing the last one saves and restarts nothing.
    const before = fake.calls.length;
    await section()
      .locator('.adapter-config__added-item', { hasText: '@gpt' })
      .getByRole('button', { name: '移除' })
      .click();
    await expect
      .poll(() => fake.calls.slice(before))
      .toEqual(['tandrel_save_config', 'tandrel_restart', 'tandrel_status']);
    expect(fake.saved()).not.toContain(API_KEY);
    await section().getByRole('button', { name: '移除' }).click();
    await section().locator('.adapter-config__output').waitFor({ state: 'detached' });
    expect(fake.calls.length).toBe(before + 3);

    // The draft is kept only in protected form.
    const stored = await page.evaluate(() => JSON.stringify(localStorage));
    expect(stored).not.toContain(API_KEY);
    expect(await page.evaluate((key) => localStorage.getItem(key), DRAFT_KEY)).toMatch(/^vp1:/);
  });

  it('in a plain browser: copies and downloads the full text, and keeps the choices across a reload', async () => {
    await signUp(uniqueEmail('web'));
    await page.evaluate(() => (location.hash = '#/settings'));
    await section().waitFor();
    expect(await section().locator(':scope > p').first().textContent()).toContain('Web 版可复制或下载配置文件。');

    await pickTemplate('Claude (Pro 订阅)');
    await section().getByRole('button', { name: '添加', exact: true }).click();
    await section().locator('.adapter-config__output').waitFor();
    expect(await section().locator('.adapter-config__desktop').count()).toBe(0);
    // The room list made the default room when the rooms view first showed an empty list.
    await expect.poll(() => section().locator('.adapter-config__rooms').textContent()).toContain('主会话@default');
    const expected = buildFullConfig([ADAPTER_TEMPLATES[0].toToml({ id: 'claude' })], {
      device_id: 'my-mac',
      auth_token: DEFAULT_AGENT_TOKEN,
      rooms: ['default'],
    });

    const [download] = await Promise.all([
      page.waitForEvent('download'),
      section().getByRole('button', { name: '下载 tandrel.toml' }).click(),
    ]);
    expect(download.suggestedFilename()).toBe('tandrel.toml');
    expect(readFileSync(await download.path(), 'utf8')).toBe(expected);

    await suite.browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: ORIGIN });
    await section().getByRole('button', { name: '复制' }).click();
    await expectAlert('已复制', '完整 toml 已复制到剪贴板');
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(expected);

    await page.reload();
    await section().locator('.adapter-config__added-item', { hasText: 'Claude (Pro 订阅) · @claude' }).waitFor();
    expect(await page.evaluate((key) => localStorage.getItem(key), DRAFT_KEY)).toMatch(/^vp1:/);
  });
});
