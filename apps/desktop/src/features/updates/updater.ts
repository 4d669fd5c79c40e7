// The page's side of the desktop program's updater: the check, the snooze record, the install,
// and the texts and figures the update prompt shows. Inside the desktop program only; in an
// ordinary browser every check yields nothing.
import { isRecord } from '../../lib/checks';
import { DESKTOP_GLOBAL } from '../../lib/endpoints';
import { isDesktopShell } from '../daemon';
import { errorText } from '../../lib/error-text';

export const SNOOZE_KEY = 'velmora.updater.snoozeStateV1';
export const COLD_START_DELAY_MS = 60_000;
export const POLL_INTERVAL_MS = 14_400_000;
export const TYPING_DELAY_MS = 5_000;
export const MAX_SNOOZE_BEFORE_PERMANENT = 2;

/** The updater facility's handle of one offered release. */
export interface UpdateHandle {
  rid: number;
}

export interface UpdateInfo {
  version: string;
  currentVersion: string;
  date?: string;
  body: string;
  minVersion?: string;
  forced: boolean;
  raw: UpdateHandle;
}

export type UpdateProgress =
  | { phase: 'started'; total?: number }
  | { phase: 'progress'; downloaded: number; total?: number }
  | { phase: 'finished' };

export interface SnoozeState {
  version: string;
  count: number;
}

type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;
/** A channel the desktop program sends messages on, named to it by its id. */
interface Channel {
  id: number;
  close(): void;
}
interface DesktopInternal {
  invoke?: Invoke;
  channel?: (onMessage: (message: unknown) => void) => Channel;
}

const desktopInternal = () => (globalThis as Record<string, unknown>)[DESKTOP_GLOBAL] as DesktopInternal | undefined;

function invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
  const internal = desktopInternal();
  if (typeof internal?.invoke !== 'function') return Promise.reject(new Error('not in the desktop program'));
  return internal.invoke(cmd, args);
}

export function compareSemver(a: string, b: string): number {
  const parts = (v: string) => v.split('.').map((p) => Number(/^\d+/.exec(p)?.[0] ?? 0));
  const pa = parts(a);
  const pb = parts(b);
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const x = pa[i] ?? 0;
    const y = pb[i] ?? 0;
    if (x !== y) return x > y ? 1 : -1;
  }
  return 0;
}

/** The version of the notes' first "min_version" line: two or three numbers, a longer one cut. */
export function parseMinVersion(notes: string): string | undefined {
  return /min_version\s*[:=]\s*(\d+\.\d+(?:\.\d+)?)/i.exec(notes)?.[1];
}

export function readSnoozeState(): SnoozeState | null {
  try {
    const text = localStorage.getItem(SNOOZE_KEY);
    if (text === null) return null;
    const v = JSON.parse(text) as Partial<SnoozeState> | null;
    if (typeof v !== 'object' || v === null || typeof v.version !== 'string' || typeof v.count !== 'number')
      return null;
    return { version: v.version, count: v.count };
  } catch {
    return null;
  }
}

export function snoozeVersion(version: string): void {
  const old = readSnoozeState();
  const next: SnoozeState = { version, count: old?.version === version ? old.count + 1 : 1 };
  try {
    localStorage.setItem(SNOOZE_KEY, JSON.stringify(next));
  } catch {
    // Storage that cannot be written: the version keeps being offered.
  }
}

export function isVersionPermanentlySnoozed(version: string): boolean {
  const s = readSnoozeState();
  return s !== null && s.version === version && s.count >= MAX_SNOOZE_BEFORE_PERMANENT;
}

/** The facility's answer to "updater.check" as an offer; null for no release. */
export function toUpdateInfo(release: unknown): UpdateInfo | null {
  if (typeof release !== 'object' || release === null) return null;
  const r = release as Record<string, unknown>;
  if (typeof r.version !== 'string' || typeof r.currentVersion !== 'string' || typeof r.rid !== 'number') return null;
  const body = typeof r.body === 'string' ? r.body : '';
  const minVersion = parseMinVersion(body);
  return {
    version: r.version,
    currentVersion: r.currentVersion,
    ...(typeof r.date === 'string' ? { date: r.date } : {}),
    body,
    ...(minVersion !== undefined ? { minVersion } : {}),
    forced: minVersion !== undefined && compareSemver(r.currentVersion, minVersion) < 0,
    raw: { rid: r.rid },
  };
}

export async function checkForUpdate(): Promise<UpdateInfo | null> {
  if (!isDesktopShell()) return null;
  try {
    return toUpdateInfo(await invoke('updater.check'));
  } catch (err) {
    console.warn('[updater] check failed:', errorText(err));
    return null;
  }
}

const sizeOf = (v: unknown): number | undefined =>
  typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : undefined;

/**
 * A receiver of the facility's events that reports the prompt's progress step for each, as it
 * comes: running totals of the received bytes. Events it cannot read are left out.
 */
export function progressTracker(report: (p: UpdateProgress) => void): (event: unknown) => void {
  let downloaded = 0;
  let total: number | undefined;
  return (event) => {
    if (!isRecord(event)) return;
    const data = isRecord(event.data) ? event.data : {};
    if (event.event === 'Started') {
      total = sizeOf(data.contentLength);
      report(total === undefined ? { phase: 'started' } : { phase: 'started', total });
    } else if (event.event === 'Progress') {
      downloaded += sizeOf(data.chunkLength) ?? 0;
      report(total === undefined ? { phase: 'progress', downloaded } : { phase: 'progress', downloaded, total });
    } else if (event.event === 'Finished') {
      report({ phase: 'finished' });
    }
  };
}

/** Installs the offered release, reporting its steps as they happen, then restarts the program. */
export async function downloadAndInstall(info: UpdateInfo, onProgress?: (p: UpdateProgress) => void): Promise<void> {
  const internal = desktopInternal();
  if (typeof internal?.channel !== 'function') throw new Error('not in the desktop program');
  const events = internal.channel(progressTracker((p) => onProgress?.(p)));
  try {
    await invoke('updater.download_and_install', { rid: info.raw.rid, onEvent: events.id });
  } catch (err) {
    throw new Error(errorText(err), { cause: err });
  } finally {
    events.close();
  }
  await invoke('process.restart');
}

export function exitApp(): Promise<unknown> {
  return invoke('process.exit', { code: 0 });
}

/** The text the prompt shows when downloading or installing a release failed. */
export function installFailureText(err: unknown): string {
  const text = errorText(err);
  if (text.includes('signature') || text.includes('Signature'))
    return '签名校验失败, 更新包可能损坏或被篡改, 已中止安装。';
  return `下载或安装失败：${text}`;
}

export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1_048_576) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1_048_576).toFixed(1)} MB`;
}

export function formatDate(text: string): string {
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return text;
  const two = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

function percent(p: { downloaded: number; total?: number }): number {
  return Math.round((p.downloaded / (p.total ?? 1)) * 100);
}

/** Width of the bar's fill, in percent. */
export function progressWidth(p: UpdateProgress | null): number {
  if (p?.phase === 'finished') return 100;
  if (p?.phase === 'progress' && p.total) return Math.min(100, percent(p));
  return 8;
}

export function progressText(p: UpdateProgress | null): string | null {
  if (!p) return null;
  if (p.phase === 'started') return '准备下载...';
  if (p.phase === 'finished') return '安装完成, 重启中...';
  if (p.total !== undefined && p.total > 0) {
    return `下载中 ${percent(p)}% (${formatBytes(p.downloaded)} / ${formatBytes(p.total)})`;
  }
  return `下载中 ${formatBytes(p.downloaded)}`;
}

export function promptSubLine(info: UpdateInfo): string {
  let line = `当前 ${info.currentVersion}`;
  if (info.date) line += ` · 发布于 ${formatDate(info.date)}`;
  if (info.forced) line += ' · 此版本为强制更新';
  return line;
}

export function promptText(info: UpdateInfo): string {
  return info.forced
    ? '这是一次关键更新, 包含安全或兼容性修复, 必须更新后才能继续使用 Velmora。'
    : '有新版本可用, 现在更新只需几十秒。';
}

/** The focused element takes typing: a text input, a text area or editable content. */
export function isTyping(el: Element | null): boolean {
  if (!el) return false;
  const tag = el.tagName.toLowerCase();
  if (tag === 'textarea') return true;
  if (tag === 'input') {
    const type = (el.getAttribute('type') ?? 'text').toLowerCase();
    return ['text', 'search', 'email', 'url', 'tel', 'password', 'number'].includes(type);
  }
  return (el as HTMLElement).isContentEditable === true;
}

/** When a found offer goes on screen: null for never, else after that many milliseconds. */
export function offerDelay(info: UpdateInfo, typing: boolean): number | null {
  if (!info.forced && isVersionPermanentlySnoozed(info.version)) return null;
  return typing && !info.forced ? TYPING_DELAY_MS : 0;
}
