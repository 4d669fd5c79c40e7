// Shared set-up of the end-to-end tests: the stand-in on its fixed port (taking the repository's
// agent token), the real daemon started as a child with a configuration in a private HOME, and
// helpers that drive the real page in Chromium the way a person would.
import { spawn, execFileSync, type ChildProcess } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { afterAll, afterEach, beforeAll, beforeEach, expect } from 'vitest';
import type { Locator, Page } from 'playwright-core';
import {
  api,
  APP_DIR,
  ensureDist,
  openBrowser,
  PORT,
  signUpFromPage,
  startService,
  userState,
  type Browser,
  type Service,
} from '../browser/support';

export { enterRoom } from '../browser/support';

export const TANDREL_BIN = process.env.TANDREL_BIN || path.resolve(APP_DIR, '../../build/apps/tandrel/tandrel');
export const AGENT_TOKEN: string = JSON.parse(
  readFileSync(path.resolve(APP_DIR, '../../velmora.settings.json'), 'utf8'),
).agentToken;
export const PASSWORD = 'abcd1234';

/** The stand-in, taking the repository's agent token on /agent/connect. */
export const startE2eService = (): Promise<Service> => startService({}, [AGENT_TOKEN]);

export interface AdapterEntry {
  id: string;
  kind: 'builtin' | 'cli';
  trust_scope?: 'auto' | 'confirm-each' | 'confirm-once' | 'deny';
  command?: string;
  args?: string[];
}

export interface Daemon {
  deviceId: string;
  home: string;
  auditDb: string;
  child: ChildProcess;
  log(): string;
  stop(): Promise<void>;
}

const tomlValue = (v: string | string[]): string =>
  Array.isArray(v) ? `[${v.map((s) => JSON.stringify(s)).join(', ')}]` : JSON.stringify(v);

function configText(o: {
  deviceId: string;
  rooms: string[];
  home: string;
  auditDb: string;
  adapters: AdapterEntry[];
}): string {
  const lines = [
    `relay_url = ${tomlValue(`ws://127.0.0.1:${PORT}/agent/connect`)}`,
    `auth_token = ${tomlValue(AGENT_TOKEN)}`,
    `device_id = ${tomlValue(o.deviceId)}`,
    `join_rooms = ${tomlValue(o.rooms)}`,
    '',
    '[gate]',
    `allowed_paths = ${tomlValue([path.join(o.home, 'workspace')])}`,
    'rate_per_min = 1000',
    `audit_db = ${tomlValue(o.auditDb)}`,
  ];
  for (const a of o.adapters) {
    lines.push('', '[[adapter]]');
    for (const [key, value] of Object.entries(a)) lines.push(`${key} = ${tomlValue(value as string | string[])}`);
  }
  return lines.join('\n') + '\n';
}

/** Whether a daemon with this device id is registered with the stand-in now. */
export async function isRegistered(deviceId: string): Promise<boolean> {
  const agents = (await api('GET', '/__standin/state')).body.agents as { device_id: string }[];
  return agents.some((a) => a.device_id === deviceId);
}

/**
 * Writes the configuration into a fresh HOME and starts `tandrel start --config FILE`; resolves
 * once the daemon has registered with the stand-in.
 */
export async function startDaemon(opts: { rooms: string[]; adapters: AdapterEntry[] }): Promise<Daemon> {
  if (!existsSync(TANDREL_BIN))
    throw new Error(`no daemon program at ${TANDREL_BIN}: build the tandrel target or set TANDREL_BIN`);
  const home = mkdtempSync(path.join(tmpdir(), 'velmora-e2e-home-'));
  const deviceId = `dev-e2e-${process.pid}-${path.basename(home)}`;
  const auditDb = path.join(home, '.velmora', 'audit.db');
  const config = path.join(home, 'tandrel.toml');
  writeFileSync(config, configText({ deviceId, rooms: opts.rooms, home, auditDb, adapters: opts.adapters }));
  mkdirSync(path.join(home, 'workspace'));

  const child = spawn(TANDREL_BIN, ['start', '--config', config], {
    cwd: home,
    env: { ...process.env, HOME: home, NO_COLOR: '1' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout!.on('data', (d) => (output += d.toString()));
  child.stderr!.on('data', (d) => (output += d.toString()));
  const exited = new Promise<void>((resolve) => child.once('exit', () => resolve()));
  const daemon: Daemon = {
    deviceId,
    home,
    auditDb,
    child,
    log: () => output,
    stop: async () => {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGINT');
        const timer = setTimeout(() => child.kill('SIGKILL'), 15_000);
        await exited;
        clearTimeout(timer);
      }
      rmSync(home, { recursive: true, force: true });
    },
  };

  const deadline = Date.now() + 30_000;
  while (!(await isRegistered(deviceId))) {
    if (child.exitCode !== null || Date.now() > deadline) {
      await daemon.stop();
      throw new Error(`the daemon did not register with the stand-in (exit ${child.exitCode}):\n${output}`);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  return daemon;
}

export interface AuditRow {
  caller: string;
  adapter: string;
  prompt: string;
  outcome: string;
  reason: string | null;
}

/** The audit rows as the sqlite3 program reads them from the daemon's file. */
export function auditRows(file: string): AuditRow[] {
  const text = execFileSync(
    'sqlite3',
    ['-json', '-readonly', file, 'SELECT caller, adapter, prompt, outcome, reason FROM invocations ORDER BY id'],
    {
      encoding: 'utf8',
    },
  );
  return text.trim() === '' ? [] : (JSON.parse(text) as AuditRow[]);
}

/** Processes below `root` in the process tree whose program name is `comm`, alive (not zombies). */
export function liveDescendants(root: number, comm: string): number[] {
  const procs = new Map<number, { ppid: number; comm: string; state: string }>();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat: string;
    try {
      stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
    } catch {
      continue;
    }
    // "pid (comm) state ppid ...": the name may hold spaces and brackets, so split at the last ")".
    const close = stat.lastIndexOf(')');
    const [state, ppid] = stat.slice(close + 2).split(' ');
    procs.set(Number(entry), { ppid: Number(ppid), comm: stat.slice(stat.indexOf('(') + 1, close), state });
  }
  const below = (pid: number): boolean => {
    for (let p = procs.get(pid)?.ppid; p !== undefined && p > 1; p = procs.get(p)?.ppid) if (p === root) return true;
    return false;
  };
  return [...procs].filter(([pid, p]) => p.comm === comm && p.state !== 'Z' && below(pid)).map(([pid]) => pid);
}

/** Whether a process still runs (a zombie has ended; only its parent has not collected it). */
export function alive(pid: number): boolean {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
  } catch {
    return false;
  }
}

// ------------------------------------------------------------------------------------ the page

/** Signs up through the sign-in page; resolves with the new user's id once its device key is listed. */
export async function signUp(page: Page, email: string): Promise<string> {
  await signUpFromPage(page, email, PASSWORD);
  await expect.poll(async () => (await userState(email))?.pubkeys.length ?? 0, { timeout: 20_000 }).toBeGreaterThan(0);
  return (await userState(email))!.id;
}

/** Sends a message from the composer, past the mention menu. */
export async function say(page: Page, text: string): Promise<void> {
  const field = page.locator('.composer textarea');
  await field.fill(text);
  await field.press('Escape');
  await field.press('Enter');
  await expect.poll(() => field.inputValue()).toBe('');
}

/** The terminal block of the room's one run of `adapter`. */
export function runBlock(page: Page, adapter: string): Locator {
  return page.locator('li.bubble--term', { has: page.locator('.bubble__sender', { hasText: adapter }) });
}

/** The lines on the block's terminal screen, trailing blanks removed. */
export async function screenLines(block: Locator): Promise<string[]> {
  const text = await block.locator('.term-host .xterm-rows').innerText();
  return text
    .replace(/\u00a0/g, ' ')
    .split('\n')
    .map((l) => l.replace(/\s+$/u, ''));
}

export const screenText = async (block: Locator): Promise<string> => (await screenLines(block)).join('\n');

/** The screen's text without any white space: long notices wrap at the terminal's width. */
export const screenCompact = async (block: Locator): Promise<string> => (await screenText(block)).replace(/\s+/gu, '');
export const compact = (text: string): string => text.replace(/\s+/gu, '');

/** What a test file's tests share: the stand-in, the daemon, this test's browser and page, and a second viewer if the test opened one. */
export interface RoadSuite {
  service: Service;
  daemon: Daemon;
  browser: Browser;
  page: Page;
  second: Browser | null;
}

/**
 * One stand-in and one daemon for the file, a fresh browser for each test. After a test its
 * browsers close; a page error fails it, and a failed test shows the daemon's log.
 */
export function roadSuite(opts: { rooms: string[]; adapters: AdapterEntry[] }): RoadSuite {
  const suite = { second: null } as RoadSuite;
  beforeAll(async () => {
    await ensureDist();
    suite.service = await startE2eService();
    suite.daemon = await startDaemon(opts);
  });
  afterAll(async () => {
    await suite.daemon?.stop();
    await suite.service?.close();
  });
  beforeEach(async () => {
    suite.browser = await openBrowser();
    suite.page = suite.browser.page;
  });
  afterEach(async (ctx) => {
    if (ctx.task.result?.state === 'fail') console.error(`daemon log:\n${suite.daemon.log()}`);
    const errors = [...suite.browser.errors, ...(suite.second?.errors ?? [])];
    await suite.browser.close();
    await suite.second?.close();
    suite.second = null;
    expect(errors).toEqual([]);
  });
  return suite;
}
