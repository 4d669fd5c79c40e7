// Shared set-up of the browser tests: the built page, a harness page for the page's modules,
// the stand-in on its fixed development port, and Debian's Chromium driven by playwright-core.
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, beforeEach, expect } from 'vitest';
import { build } from 'vite';
// Debian's Chromium, headless, with no network of its own; the page benchmark launches the same.
import CHROMIUM_LAUNCH from '../chromium-launch.json';
// @ts-expect-error plain JavaScript module without type declarations
import { startStandin } from '../../standin/server.mjs';

export const APP_DIR = fileURLToPath(new URL('../..', import.meta.url));
export const DIST = path.join(APP_DIR, 'dist');
export const PORT = 8787;
export const ORIGIN = `http://127.0.0.1:${PORT}`;

export interface Service {
  port: number;
  hosts: string[];
  /** The stand-in's relay: `toRoom` hands a text, exactly as given, to every page of the room. */
  relay: { toRoom(room: string, frame: string): void };
  close(): Promise<void>;
}

const quiet = { logLevel: 'error' as const, configFile: path.join(APP_DIR, 'vite.config.ts') };

/** The page as CI builds it; built here only when missing. */
export async function ensureDist(): Promise<void> {
  if (!existsSync(path.join(DIST, 'index.html'))) await build({ ...quiet, root: APP_DIR });
}

/** Builds the harness into a fresh folder; removed by the returned function. */
export async function buildHarness(): Promise<{ dir: string; remove: () => void }> {
  const dir = mkdtempSync(path.join(tmpdir(), 'velmora-harness-'));
  await build({
    ...quiet,
    root: fileURLToPath(new URL('./harness', import.meta.url)),
    build: { outDir: dir, emptyOutDir: true, sourcemap: false },
  });
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

/** How long a busy port is waited for: another test run holds it one file at a time. */
const PORT_WAIT_MS = 120_000;

export async function startService(mounts: Record<string, string> = {}, agentTokens: string[] = []): Promise<Service> {
  const deadline = Date.now() + PORT_WAIT_MS;
  for (;;) {
    try {
      return await startStandin({ port: PORT, hosts: ['127.0.0.1', '::1'], distDir: DIST, mounts, agentTokens });
    } catch (err) {
      if ((err as NodeJS.ErrnoException).code !== 'EADDRINUSE') throw err;
      if (Date.now() > deadline) {
        throw new Error(
          `port ${PORT} is in use: the browser tests need it for the stand-in (is "npm run standin" running?)`,
          { cause: err },
        );
      }
      await new Promise((r) => setTimeout(r, 500));
    }
  }
}

export interface Browser {
  context: BrowserContext;
  page: Page;
  errors: string[];
  close(): Promise<void>;
}

/** A fresh Chromium profile, so each test starts with empty storage. */
export async function openBrowser(): Promise<Browser> {
  const profile = mkdtempSync(path.join(tmpdir(), 'velmora-chromium-'));
  const context = await chromium.launchPersistentContext(profile, CHROMIUM_LAUNCH);
  const page = context.pages()[0] ?? (await context.newPage());
  const errors: string[] = [];
  page.on('pageerror', (err) => errors.push(err.message));
  return {
    context,
    page,
    errors,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export async function api<T = any>(
  method: string,
  route: string,
  body?: unknown,
  token?: string,
): Promise<{ status: number; body: T }> {
  const res = await fetch(ORIGIN + route, {
    method,
    headers: { 'Content-Type': 'application/json', ...(token ? { Authorization: `Bearer ${token}` } : {}) },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  return { status: res.status, body: text ? JSON.parse(text) : undefined };
}

export async function userState(email: string) {
  const state = (await api('GET', '/__standin/state')).body as {
    users: { id: string; email: string; pubkeys: { pubkey_b64: string }[]; pubkey_uploads: number }[];
  };
  return state.users.find((u) => u.email === email);
}

export async function latestMail(email: string, kind: string): Promise<{ link: string; token: string }> {
  const { mails } = (await api('GET', `/__standin/outbox?to=${encodeURIComponent(email)}`)).body as {
    mails: { kind: string; link: string; token: string }[];
  };
  const found = mails.filter((m) => m.kind === kind).pop();
  if (!found) throw new Error(`no ${kind} mail for ${email}`);
  return found;
}

/** Signs up a new account through the sign-in page and lands on the room list. */
export async function signUpFromPage(page: Page, email: string, password = 'abcd1234'): Promise<void> {
  await page.goto(ORIGIN + '/');
  await page.getByRole('button', { name: '还没账号？立刻注册 →' }).click();
  await page.getByLabel('邮箱').fill(email);
  await page.locator('input[type=password]').fill(password);
  await page.getByRole('button', { name: '注册', exact: true }).click();
  await page.waitForURL('**/#/rooms');
}

/** Opens a room by its address and waits for its relay link. */
export async function enterRoom(page: Page, room: string): Promise<void> {
  await page.goto(`${ORIGIN}/#/rooms/${encodeURIComponent(room)}`);
  await page.locator('.room-header__meta', { hasText: 'WS 在线' }).waitFor();
}

let counter = 0;
export const uniqueEmail = (tag: string) => `${tag}-${process.pid}-${++counter}@example.com`;

export interface Suite {
  service: Service;
  browser: Browser;
  page: Page;
  /** Stops the stand-in the way a crash would, or starts it again on the same port. */
  stopService(): Promise<void>;
  startService(): Promise<void>;
}

/**
 * Registers the hooks every browser test file shares: the stand-in for the file (with the
 * harness page mounted at /__harness/ when asked), a fresh browser for each test, and no page
 * errors allowed.
 */
export function browserSuite(opts: { harness?: boolean } = {}): Suite {
  const suite = {} as Suite;
  let harness: { dir: string; remove: () => void } | null = null;
  const mounts = (): Record<string, string> => (harness ? { '/__harness/': harness.dir } : {});
  suite.stopService = () => suite.service.close();
  suite.startService = async () => {
    suite.service = await startService(mounts());
  };
  beforeAll(async () => {
    await ensureDist();
    if (opts.harness) harness = await buildHarness();
    await suite.startService();
  });
  afterAll(async () => {
    await suite.service?.close();
    harness?.remove();
  });
  beforeEach(async () => {
    suite.browser = await openBrowser();
    suite.page = suite.browser.page;
  });
  afterEach(async () => {
    expect(suite.browser.errors).toEqual([]);
    await suite.browser.close();
  });
  return suite;
}
