// The update prompt: checks some time after the page starts and then at a long interval, and
// offers a newer release with its notes; a mandatory one cannot be put off, only installed or
// answered by quitting. Mounted once beside the router.
import { useCallback, useEffect, useRef, useState, type MouseEvent } from 'react';
import { useDialog } from '../../hooks/use-dialog';
import {
  COLD_START_DELAY_MS,
  POLL_INTERVAL_MS,
  checkForUpdate,
  downloadAndInstall,
  exitApp,
  installFailureText,
  isTyping,
  offerDelay,
  progressText,
  progressWidth,
  promptSubLine,
  promptText,
  snoozeVersion,
  type UpdateInfo,
  type UpdateProgress,
} from './updater';
import './updater.css';

export function UpdaterDialog() {
  const dialog = useDialog();
  const [info, setInfo] = useState<UpdateInfo | null>(null);
  const [installing, setInstalling] = useState(false);
  const [progress, setProgress] = useState<UpdateProgress | null>(null);
  const [showNotes, setShowNotes] = useState(false);
  const mounted = useRef(true);

  const show = useCallback((u: UpdateInfo) => {
    if (!mounted.current) return;
    setInfo(u);
    setShowNotes(false);
  }, []);

  const found = useCallback(
    (u: UpdateInfo) => {
      const delay = offerDelay(u, isTyping(document.activeElement));
      if (delay === null) return;
      if (delay === 0) show(u);
      else setTimeout(() => show(u), delay);
    },
    [show],
  );

  useEffect(() => {
    mounted.current = true;
    const run = () => {
      void checkForUpdate().then((u) => {
        if (u && mounted.current) found(u);
      });
    };
    const first = setTimeout(run, COLD_START_DELAY_MS);
    const poll = setInterval(run, POLL_INTERVAL_MS);
    return () => {
      mounted.current = false;
      clearTimeout(first);
      clearInterval(poll);
    };
  }, [found]);

  const handleInstall = async () => {
    if (!info) return;
    setInstalling(true);
    setProgress({ phase: 'started' });
    try {
      await downloadAndInstall(info, setProgress);
    } catch (err) {
      setInstalling(false);
      setProgress(null);
      await dialog.alert({ title: '更新失败', message: installFailureText(err) });
    }
  };

  const handleSnooze = () => {
    if (!info || info.forced) return;
    snoozeVersion(info.version);
    setInfo(null);
  };

  if (!info) return null;

  const onBackdrop = (e: MouseEvent) => {
    if (e.target !== e.currentTarget || info.forced || installing) return;
    handleSnooze();
  };
  const text = progressText(progress);

  return (
    <div className={info.forced ? 'updater-mask updater-mask--forced' : 'updater-mask'} onClick={onBackdrop}>
      <div className="updater-modal" role="dialog" aria-modal="true" aria-labelledby="updater-title">
        <div className="updater-modal__head">
          <div className="updater-modal__title" id="updater-title">
            {info.forced && <span className="updater-modal__warn">⚠ </span>}
            发现新版本 {info.version}
          </div>
          <div className="updater-modal__sub muted small">{promptSubLine(info)}</div>
        </div>
        <div className="updater-modal__body">
          <p>{promptText(info)}</p>
          {info.body.trim() !== '' && (
            <details
              className="updater-modal__notes"
              open={showNotes}
              onToggle={(e) => setShowNotes((e.currentTarget as HTMLDetailsElement).open)}
            >
              <summary>{showNotes ? '收起更新内容' : '查看本次更新内容'}</summary>
              <pre className="updater-modal__notes-body">{info.body}</pre>
            </details>
          )}
          {installing && (
            <div className="updater-modal__progress">
              <div className="updater-modal__progress-bar">
                <div className="updater-modal__progress-fill" style={{ width: `${progressWidth(progress)}%` }} />
              </div>
              {text !== null && <div className="muted small">{text}</div>}
            </div>
          )}
        </div>
        <div className="updater-modal__foot">
          {info.forced && !installing && (
            <>
              <button type="button" className="btn btn--ghost" disabled title="此版本为强制更新, 无法跳过">
                稍后再说
              </button>
              <button type="button" className="btn btn--ghost" onClick={() => void exitApp()}>
                退出应用
              </button>
            </>
          )}
          {!info.forced && !installing && (
            <button type="button" className="btn btn--ghost" onClick={handleSnooze}>
              稍后再说
            </button>
          )}
          <button type="button" className="btn btn--primary" disabled={installing} onClick={() => void handleInstall()}>
            {installing ? '更新中...' : '立即更新'}
          </button>
        </div>
      </div>
    </div>
  );
}
