// The update prompt's rules against a stand-in for the desktop program's injected global: the
// check and its mandatory line, the snooze record, the install's progress steps and restart,
// and the texts and figures of the prompt.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  SNOOZE_KEY,
  TYPING_DELAY_MS,
  checkForUpdate,
  compareSemver,
  downloadAndInstall,
  formatBytes,
  formatDate,
  installFailureText,
  isVersionPermanentlySnoozed,
  offerDelay,
  parseMinVersion,
  progressText,
  progressWidth,
  promptSubLine,
  readSnoozeState,
  snoozeVersion,
  type UpdateInfo,
  type UpdateProgress,
} from '../../src/features/updates/updater';

/** A stand-in for the injected global; send(id, message) delivers on an open channel. */
function installShell(answer: (cmd: string, args: unknown, send: (id: unknown, m: unknown) => void) => unknown) {
  const channels = new Map<number, (m: unknown) => void>();
  let next = 1;
  const send = (id: unknown, m: unknown) => channels.get(id as number)?.(m);
  const invoke = vi.fn(async (cmd: string, args?: unknown) => answer(cmd, args, send));
  const channel = (onMessage: (m: unknown) => void) => {
    const id = next++;
    channels.set(id, onMessage);
    return { id, close: () => channels.delete(id) };
  };
  vi.stubGlobal('__VELMORA_INTERNAL__', Object.freeze({ invoke, channel }));
  return Object.assign(invoke, { openChannels: () => channels.size });
}

const release = (body: string) => ({
  rid: 7,
  version: '0.0.3',
  currentVersion: '0.0.2',
  date: '2026-12-01T08:00:00Z',
  body,
});

beforeEach(() => localStorage.clear());
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('versions', () => {
  it.each<[string, string, number]>([
    ['1.2', '1.2.0', 0],
    ['0.0.2-beta', '0.0.2', 0],
    ['0.0.3', '0.0.2', 1],
    ['0.9.9', '0.10.0', -1],
    ['x.1', '0.1', 0],
    ['1.0.0.1', '1.0.0', 1],
  ])('compareSemver(%s, %s) = %i', (a, b, want) => expect(compareSemver(a, b)).toBe(want));

  it.each<[string, string | undefined]>([
    ['Fixes\nMin_Version = 0.1.0\n', '0.1.0'],
    ['min_version: 0.0.2', '0.0.2'],
    ['min_version: 1', undefined],
    ['min_version:1.2.3.4', '1.2.3'],
    ['text MIN_VERSION=2.0 and min_version: 3.0', '2.0'],
    ['no line here', undefined],
  ])('the min_version line of %j gives %s', (notes, want) => expect(parseMinVersion(notes)).toBe(want));
});

describe('checkForUpdate', () => {
  it('yields nothing outside the desktop program', async () => {
    await expect(checkForUpdate()).resolves.toBeNull();
  });

  it('makes an offer mandatory only when the running version is below min_version', async () => {
    installShell(() => release('Min_Version = 0.1.0'));
    await expect(checkForUpdate()).resolves.toEqual({
      version: '0.0.3',
      currentVersion: '0.0.2',
      date: '2026-12-01T08:00:00Z',
      body: 'Min_Version = 0.1.0',
      minVersion: '0.1.0',
      forced: true,
      raw: { rid: 7 },
    });
    installShell(() => release('min_version: 0.0.2'));
    expect((await checkForUpdate())?.forced).toBe(false);
    installShell(() => ({ rid: 1, version: '0.0.3', currentVersion: '0.0.2' }));
    expect(await checkForUpdate()).toMatchObject({ body: '', forced: false });
  });

  it('answers none for no release and for a failed check, with a console warning', async () => {
    installShell(() => null);
    await expect(checkForUpdate()).resolves.toBeNull();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    installShell(() => {
      throw 'request failed: no route';
    });
    await expect(checkForUpdate()).resolves.toBeNull();
    expect(warn).toHaveBeenCalledWith('[updater] check failed:', 'request failed: no route');
  });
});

describe('snooze record', () => {
  it('counts put-offs of one version and starts over for another', () => {
    snoozeVersion('0.0.3');
    expect(readSnoozeState()).toEqual({ version: '0.0.3', count: 1 });
    expect(isVersionPermanentlySnoozed('0.0.3')).toBe(false);
    snoozeVersion('0.0.3');
    expect(JSON.parse(localStorage.getItem(SNOOZE_KEY)!)).toEqual({ version: '0.0.3', count: 2 });
    expect(isVersionPermanentlySnoozed('0.0.3')).toBe(true);
    expect(isVersionPermanentlySnoozed('0.0.4')).toBe(false);
    snoozeVersion('0.0.4');
    expect(readSnoozeState()).toEqual({ version: '0.0.4', count: 1 });
  });

  it.each(['not json', '{"version":1,"count":2}', '{"version":"0.0.3","count":"2"}', 'null'])(
    'reads %j as no record',
    (text) => {
      localStorage.setItem(SNOOZE_KEY, text);
      expect(readSnoozeState()).toBeNull();
    },
  );

  it('offers a version put off twice only when mandatory, and delays a non-mandatory one while typing', () => {
    const offer = (forced: boolean): UpdateInfo => ({
      version: '0.0.3',
      currentVersion: '0.0.2',
      body: '',
      forced,
      raw: { rid: 1 },
    });
    expect(offerDelay(offer(false), false)).toBe(0);
    expect(offerDelay(offer(false), true)).toBe(TYPING_DELAY_MS);
    expect(offerDelay(offer(true), true)).toBe(0);
    snoozeVersion('0.0.3');
    snoozeVersion('0.0.3');
    expect(offerDelay(offer(false), false)).toBeNull();
    expect(offerDelay(offer(true), false)).toBe(0);
  });
});

describe('downloadAndInstall', () => {
  const info: UpdateInfo = { version: '0.0.3', currentVersion: '0.0.2', body: '', forced: false, raw: { rid: 7 } };

  it('reports each facility event as it arrives, as running totals, then restarts the program', async () => {
    let send: (m: unknown) => void = () => {};
    let finish: () => void = () => {};
    const invoke = installShell((cmd, args, deliver) => {
      if (cmd !== 'updater.download_and_install') return null;
      send = (m) => deliver((args as { onEvent: unknown }).onEvent, m);
      return new Promise<null>((resolve) => (finish = () => resolve(null)));
    });
    const steps: UpdateProgress[] = [];
    const done = downloadAndInstall(info, (p) => steps.push(p));
    await vi.waitFor(() => expect(invoke).toHaveBeenCalledTimes(1));
    send({ event: 'Started', data: { contentLength: 3000 } });
    send({ event: 'Progress', data: { chunkLength: 1000 } });
    // Seen while the download still runs.
    expect(steps).toEqual([
      { phase: 'started', total: 3000 },
      { phase: 'progress', downloaded: 1000, total: 3000 },
    ]);
    send({ event: 'Progress', data: { chunkLength: 'lots' } });
    send('garbage');
    send({ event: 'Progress', data: { chunkLength: 2000 } });
    send({ event: 'Finished' });
    finish();
    await done;
    expect(steps.slice(2)).toEqual([
      { phase: 'progress', downloaded: 1000, total: 3000 },
      { phase: 'progress', downloaded: 3000, total: 3000 },
      { phase: 'finished' },
    ]);
    expect(invoke.mock.calls).toEqual([
      ['updater.download_and_install', { rid: 7, onEvent: 1 }],
      ['process.restart', undefined],
    ]);
    expect(invoke.openChannels()).toBe(0);
  });

  it('keeps the progress of a download that fails', async () => {
    const invoke = installShell((_cmd, args, deliver) => {
      const id = (args as { onEvent: unknown }).onEvent;
      deliver(id, { event: 'Started', data: {} });
      deliver(id, { event: 'Progress', data: { chunkLength: 1_572_864 } });
      throw 'download failed: reading the response failed';
    });
    const steps: UpdateProgress[] = [];
    const err = await downloadAndInstall(info, (p) => steps.push(p)).catch((e: unknown) => e);
    expect(steps).toEqual([{ phase: 'started' }, { phase: 'progress', downloaded: 1_572_864 }]);
    expect(progressText(steps[1])).toBe('下载中 1.5 MB');
    expect(installFailureText(err)).toBe('下载或安装失败：download failed: reading the response failed');
    expect(invoke.openChannels()).toBe(0);
  });

  it('reads only the events it can: odd entries and byte counts of another type are left out', async () => {
    installShell((cmd, args, deliver) => {
      if (cmd !== 'updater.download_and_install') return null;
      const id = (args as { onEvent: unknown }).onEvent;
      for (const e of [
        null,
        'Started',
        { event: 5 },
        { event: 'Started', data: { contentLength: '3000' } },
        { event: 'Progress', data: { chunkLength: { n: 1 } } },
        { event: 'Progress', data: 7 },
        { event: 'Finished' },
      ])
        deliver(id, e);
      return null;
    });
    const steps: UpdateProgress[] = [];
    await downloadAndInstall(info, (p) => steps.push(p));
    expect(steps).toEqual([
      { phase: 'started' },
      { phase: 'progress', downloaded: 0 },
      { phase: 'progress', downloaded: 0 },
      { phase: 'finished' },
    ]);
  });

  it('rejects with the facility error and does not restart', async () => {
    const invoke = installShell(() => {
      throw 'signature: the package does not match its signature';
    });
    const err = await downloadAndInstall(info).catch((e: unknown) => e);
    expect(installFailureText(err)).toBe('签名校验失败, 更新包可能损坏或被篡改, 已中止安装。');
    expect(invoke).toHaveBeenCalledTimes(1);
    expect(installFailureText(new Error('download failed: status 404'))).toBe(
      '下载或安装失败：download failed: status 404',
    );
  });
});

describe('prompt texts', () => {
  it.each<[number, string]>([
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1_048_576, '1.0 MB'],
    [1_572_864, '1.5 MB'],
  ])('formatBytes(%i) = %s', (n, want) => expect(formatBytes(n)).toBe(want));

  it('shows a date that does not parse as received, else the local calendar date', () => {
    expect(formatDate('next tuesday')).toBe('next tuesday');
    expect(formatDate('2026-03-04T12:00:00')).toBe('2026-03-04');
  });

  it.each<[UpdateProgress | null, number, string | null]>([
    [null, 8, null],
    [{ phase: 'started' }, 8, '准备下载...'],
    [{ phase: 'progress', downloaded: 1_572_864 }, 8, '下载中 1.5 MB'],
    [{ phase: 'progress', downloaded: 512, total: 1024 }, 50, '下载中 50% (512 B / 1.0 KB)'],
    [{ phase: 'progress', downloaded: 1030, total: 1024 }, 100, '下载中 101% (1.0 KB / 1.0 KB)'],
    [{ phase: 'finished' }, 100, '安装完成, 重启中...'],
  ])('progress %j: bar %i%%, text %j', (p, width, text) => {
    expect(progressWidth(p)).toBe(width);
    expect(progressText(p)).toBe(text);
  });

  it('builds the sub-line from the running version, the date and the mandatory mark', () => {
    const base: UpdateInfo = { version: '0.0.3', currentVersion: '0.0.2', body: '', forced: false, raw: { rid: 1 } };
    expect(promptSubLine(base)).toBe('当前 0.0.2');
    expect(promptSubLine({ ...base, date: 'soon', forced: true })).toBe('当前 0.0.2 · 发布于 soon · 此版本为强制更新');
  });
});
