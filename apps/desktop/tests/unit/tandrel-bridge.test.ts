// The page's wrappers of the desktop program's daemon commands, against a stand-in for the
// program's injected global that answers the way the program's script does.
import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  NOT_IN_DESKTOP,
  doctorTandrel,
  getTandrelStatus,
  isDesktopShell,
  restartTandrel,
  saveTandrelConfig,
  startTandrel,
  stopTandrel,
} from '../../src/features/daemon/tandrel-bridge';

const GLOBAL = '__VELMORA_INTERNAL__';
const STATUS = {
  available: true,
  running: true,
  config_path: '/home/u/.velmora/tandrel.toml',
  exe_path: '/opt/velmora/tandrel',
  error: null,
};
const MISSING = {
  available: false,
  running: false,
  config_path: '/home/u/.velmora/tandrel.toml',
  exe_path: null,
  error: '未找到 tandrel sidecar；请先构建 velmora-tandrel',
};

function installShell(answer: (cmd: string, args: unknown) => unknown) {
  const invoke = vi.fn(async (cmd: string, args?: unknown) => answer(cmd, args));
  vi.stubGlobal(GLOBAL, Object.freeze({ invoke }));
  return invoke;
}

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('tandrel-bridge', () => {
  it('sees the desktop program only while its invoke function is there, looked up at each call', async () => {
    expect(isDesktopShell()).toBe(false);
    vi.stubGlobal(GLOBAL, { invoke: 'not a function' });
    expect(isDesktopShell()).toBe(false);
    installShell(() => STATUS);
    expect(isDesktopShell()).toBe(true);
    await expect(getTandrelStatus()).resolves.toEqual(STATUS);
  });

  it.each([
    ['getTandrelStatus', () => getTandrelStatus(), 'tandrel_status', undefined, MISSING],
    ['startTandrel', () => startTandrel(), 'tandrel_start', undefined, STATUS],
    ['stopTandrel', () => stopTandrel(), 'tandrel_stop', undefined, MISSING],
    ['restartTandrel', () => restartTandrel(), 'tandrel_restart', undefined, STATUS],
    [
      'saveTandrelConfig',
      () => saveTandrelConfig('a = "b"\n'),
      'tandrel_save_config',
      { toml: 'a = "b"\n' },
      '/home/u/.velmora/tandrel.toml',
    ],
    [
      'doctorTandrel',
      () => doctorTandrel(),
      'tandrel_doctor',
      undefined,
      { ok: false, stdout: 'checking x\n', stderr: '' },
    ],
  ] as const)('%s calls %s and answers with its result', async (_name, run, cmd, args, result) => {
    const invoke = installShell(() => result);
    await expect(run()).resolves.toEqual(result);
    expect(invoke).toHaveBeenCalledTimes(1);
    expect(invoke.mock.calls[0]).toEqual(args === undefined ? [cmd] : [cmd, args]);
  });

  it('fails with the command’s own error text', async () => {
    installShell((cmd) => {
      throw cmd === 'tandrel_start'
        ? '未找到 tandrel sidecar；请先构建 velmora-tandrel'
        : 'Permission denied (os error 13)';
    });
    await expect(startTandrel()).rejects.toThrow(new Error('未找到 tandrel sidecar；请先构建 velmora-tandrel'));
    await expect(saveTandrelConfig('x')).rejects.toThrow(new Error('Permission denied (os error 13)'));
  });

  it('fails every wrapper at once outside the desktop program', async () => {
    for (const run of [
      getTandrelStatus,
      startTandrel,
      stopTandrel,
      restartTandrel,
      doctorTandrel,
      () => saveTandrelConfig('x'),
    ]) {
      await expect(run()).rejects.toThrow(new Error(NOT_IN_DESKTOP));
    }
  });

  it.each([
    [
      'a status without config_path',
      () => getTandrelStatus(),
      { available: true, running: false, exe_path: null, error: null },
    ],
    ['a status that is null', () => restartTandrel(), null],
    ['a path that is not text', () => saveTandrelConfig('x'), { path: '/x' }],
    ['a doctor result without stdout', () => doctorTandrel(), { ok: true, stderr: '' }],
  ] as const)('refuses an answer of the wrong shape: %s', async (_name, run, answer) => {
    installShell(() => answer);
    await expect(run()).rejects.toThrow(/unexpected answer/);
  });
});
