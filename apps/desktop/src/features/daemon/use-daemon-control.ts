// The daemon as the desktop program runs it: its last status and doctor result, and the
// operations on it, one at a time; a failure shows an alert and the status is asked again.
import { useCallback, useEffect, useRef, useState } from 'react';
import { doctorFailureText, unknownStatus } from './adapter-config';
import {
  doctorTandrel,
  getTandrelStatus,
  restartTandrel,
  saveTandrelConfig,
  startTandrel,
  stopTandrel,
  type TandrelDoctorResult,
  type TandrelStatus,
} from './tandrel-bridge';
import { useDialog } from '../../hooks/use-dialog';
import { errorText } from '../../lib/error-text';

export type DaemonAction = 'save' | 'doctor' | 'start' | 'stop' | 'restart';

export interface DaemonControl {
  status: TandrelStatus | null;
  doctor: TandrelDoctorResult | null;
  /** An operation is running: every daemon button is disabled. */
  busy: boolean;
  /** The same at once, for a second click that comes before the render that disables the buttons. */
  isBusy(): boolean;
  refreshStatus(): Promise<void>;
  /** Saves the text and restarts the daemon with it. */
  apply(text: string): Promise<void>;
  /** One of the daemon buttons, with the full configuration text. */
  run(action: DaemonAction, text: string): void;
}

/** In desktop mode the status is asked for when the section is first shown. */
export function useDaemonControl(desktop: boolean): DaemonControl {
  const dialog = useDialog();
  const [status, setStatus] = useState<TandrelStatus | null>(null);
  const [doctor, setDoctor] = useState<TandrelDoctorResult | null>(null);
  const [busy, setBusy] = useState(false);
  const busyNow = useRef(false);

  const refreshStatus = useCallback(
    () => getTandrelStatus().then(setStatus, (err: unknown) => setStatus(unknownStatus(errorText(err)))),
    [],
  );

  useEffect(() => {
    if (desktop) void refreshStatus();
  }, [desktop, refreshStatus]);

  /** Runs one operation with every daemon button disabled; a second start is ignored. */
  const whileBusy = async (failureTitle: string, job: () => Promise<void>) => {
    if (busyNow.current) return;
    busyNow.current = true;
    setBusy(true);
    try {
      await job();
    } catch (err) {
      void dialog.alert({ title: failureTitle, message: errorText(err) });
      await refreshStatus();
    } finally {
      busyNow.current = false;
      setBusy(false);
    }
  };

  const apply = (text: string) =>
    whileBusy('应用配置失败', async () => {
      await saveTandrelConfig(text);
      setStatus(await restartTandrel());
      await refreshStatus();
    });

  const run = (action: DaemonAction, text: string) => {
    if (busyNow.current) return;
    if ((action === 'save' || action === 'doctor' || action === 'restart') && text === '') {
      void dialog.alert({ title: '还没有配置', message: '请先添加至少一个 AI 模型' });
      return;
    }
    void whileBusy('操作失败', async () => {
      if (action === 'save') {
        const path = await saveTandrelConfig(text);
        void dialog.alert({ title: '已保存', message: '配置已写入 ' + path });
      } else if (action === 'doctor') {
        await saveTandrelConfig(text);
        const result = await doctorTandrel();
        setDoctor(result);
        if (!result.ok) void dialog.alert({ title: '配置校验失败', message: doctorFailureText(result) });
      } else if (action === 'start') {
        setStatus(await startTandrel());
      } else if (action === 'stop') {
        setStatus(await stopTandrel());
      } else {
        await saveTandrelConfig(text);
        setStatus(await restartTandrel());
      }
      await refreshStatus();
    });
  };

  return { status, doctor, busy, isBusy: () => busyNow.current, refreshStatus, apply, run };
}
