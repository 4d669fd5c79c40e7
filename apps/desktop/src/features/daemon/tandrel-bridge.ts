// The page's side of the desktop program's six daemon commands, and the test whether the page
// runs inside the desktop program at all. The program injects one internal global whose
// invoke(name, args) answers with the command's result or rejects with its error text.
import { DESKTOP_GLOBAL } from '../../lib/endpoints';
import { errorText } from '../../lib/error-text';

export interface TandrelStatus {
  available: boolean;
  running: boolean;
  config_path: string;
  exe_path: string | null;
  error: string | null;
}

export interface TandrelDoctorResult {
  ok: boolean;
  stdout: string;
  stderr: string;
}

type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

export const NOT_IN_DESKTOP = '当前页面不在 Velmora 桌面端环境中运行';

/** Looked up afresh at every call: the global is injected before the page's scripts run. */
function getInvoke(): Invoke | null {
  const internal = (globalThis as Record<string, unknown>)[DESKTOP_GLOBAL] as { invoke?: unknown } | undefined;
  const invoke = internal?.invoke;
  return typeof invoke === 'function' ? (invoke as Invoke) : null;
}

export function isDesktopShell(): boolean {
  return getInvoke() !== null;
}

/** A rejection that is not an Error: a text as it is, anything else as JSON. */
function rejectionText(err: unknown): string {
  if (typeof err === 'string') return err;
  try {
    return JSON.stringify(err) ?? String(err);
  } catch {
    return String(err);
  }
}

const failureText = (err: unknown) => errorText(err, { otherwise: rejectionText });

async function call(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
  const invoke = getInvoke();
  if (!invoke) throw new Error(NOT_IN_DESKTOP);
  try {
    return await (args === undefined ? invoke(cmd) : invoke(cmd, args));
  } catch (err) {
    throw new Error(failureText(err), { cause: err });
  }
}

const isNullableString = (v: unknown) => v === null || typeof v === 'string';

function asStatus(cmd: string, value: unknown): TandrelStatus {
  const v = value as Partial<Record<keyof TandrelStatus, unknown>> | null;
  if (
    typeof v !== 'object' ||
    v === null ||
    typeof v.available !== 'boolean' ||
    typeof v.running !== 'boolean' ||
    typeof v.config_path !== 'string' ||
    !isNullableString(v.exe_path) ||
    !isNullableString(v.error)
  ) {
    throw new Error(`${cmd}: unexpected answer ${failureText(value)}`);
  }
  return {
    available: v.available,
    running: v.running,
    config_path: v.config_path,
    exe_path: v.exe_path as string | null,
    error: v.error as string | null,
  };
}

function asDoctorResult(value: unknown): TandrelDoctorResult {
  const v = value as Partial<Record<keyof TandrelDoctorResult, unknown>> | null;
  if (
    typeof v !== 'object' ||
    v === null ||
    typeof v.ok !== 'boolean' ||
    typeof v.stdout !== 'string' ||
    typeof v.stderr !== 'string'
  ) {
    throw new Error(`tandrel_doctor: unexpected answer ${failureText(value)}`);
  }
  return { ok: v.ok, stdout: v.stdout, stderr: v.stderr };
}

const statusCommand = (cmd: string) => async (): Promise<TandrelStatus> => asStatus(cmd, await call(cmd));

export const getTandrelStatus = statusCommand('tandrel_status');
export const startTandrel = statusCommand('tandrel_start');
export const stopTandrel = statusCommand('tandrel_stop');
export const restartTandrel = statusCommand('tandrel_restart');

/** Writes the configuration file; gives the written file's path. */
export async function saveTandrelConfig(toml: string): Promise<string> {
  const path = await call('tandrel_save_config', { toml });
  if (typeof path !== 'string') throw new Error(`tandrel_save_config: unexpected answer ${failureText(path)}`);
  return path;
}

export async function doctorTandrel(): Promise<TandrelDoctorResult> {
  return asDoctorResult(await call('tandrel_doctor'));
}
