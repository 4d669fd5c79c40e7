// Promise-based confirm, alert and prompt boxes, one at a time, in place of the browser's own:
// the provider that draws them for the callers of useDialog.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { DialogContext, type AlertOpts, type ConfirmOpts, type DialogApi, type PromptOpts } from '../hooks/use-dialog';
import { ModalBox } from './ModalBox';

type DialogState =
  | { kind: 'none' }
  | { kind: 'confirm'; opts: ConfirmOpts; answer: (v: boolean) => void }
  | { kind: 'alert'; opts: AlertOpts; answer: () => void }
  | { kind: 'prompt'; opts: PromptOpts; answer: (v: string | null) => void };

export function DialogProvider({ children }: { children: ReactNode }) {
  const [state, setState] = useState<DialogState>({ kind: 'none' });
  const [text, setText] = useState('');

  const api = useMemo<DialogApi>(
    () => ({
      confirm: (opts) => new Promise((resolve) => setState({ kind: 'confirm', opts, answer: resolve })),
      alert: (opts) => new Promise((resolve) => setState({ kind: 'alert', opts, answer: () => resolve() })),
      prompt: (opts) =>
        new Promise((resolve) => {
          setText(opts.defaultValue ?? '');
          setState({ kind: 'prompt', opts, answer: resolve });
        }),
    }),
    [],
  );

  /** Escape and backdrop clicks: false, completion or null by kind. */
  const cancel = useCallback(() => {
    if (state.kind === 'confirm') state.answer(false);
    else if (state.kind === 'alert') state.answer();
    else if (state.kind === 'prompt') state.answer(null);
    setState({ kind: 'none' });
  }, [state]);

  const close = () => setState({ kind: 'none' });

  useEffect(() => {
    if (state.kind === 'none') return;
    // A dialog opened from a key press is shown while that press is still being dispatched: this
    // listener hears it too, and its default action would press the button that has just taken
    // the focus. Only presses that begin after the dialog is shown answer it.
    const shownAt = performance.now();
    const onKey = (e: KeyboardEvent) => {
      if (e.timeStamp <= shownAt) {
        e.preventDefault();
        return;
      }
      if (e.key === 'Escape') cancel();
      else if (e.key === 'Enter' && state.kind === 'alert') {
        e.preventDefault();
        state.answer();
        close();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [state, cancel]);

  return (
    <DialogContext.Provider value={api}>
      {children}
      {state.kind !== 'none' && (
        <div className="modal-backdrop" onClick={cancel}>
          {/* Escape is answered above, as cancel, for every kind. */}
          <ModalBox className="modal dialog">
            {state.opts.title !== undefined && (
              <div className="modal__header">
                <h2>{state.opts.title}</h2>
              </div>
            )}
            <div className="modal__body">
              {state.kind === 'confirm' && <ConfirmBody state={state} close={close} />}
              {state.kind === 'alert' && <AlertBody state={state} close={close} />}
              {state.kind === 'prompt' && <PromptBody state={state} close={close} text={text} setText={setText} />}
            </div>
          </ModalBox>
        </div>
      )}
    </DialogContext.Provider>
  );
}

function ConfirmBody({ state, close }: { state: Extract<DialogState, { kind: 'confirm' }>; close: () => void }) {
  const { opts, answer } = state;
  const reply = (v: boolean) => {
    answer(v);
    close();
  };
  return (
    <>
      <p className="dialog__msg">{opts.message}</p>
      <div className="dialog__actions">
        <button type="button" className="btn btn--ghost" onClick={() => reply(false)}>
          {opts.cancelLabel ?? '取消'}
        </button>
        <button
          type="button"
          className={opts.variant === 'danger' ? 'btn btn--danger' : 'btn btn--primary'}
          onClick={() => reply(true)}
        >
          {opts.confirmLabel ?? '确定'}
        </button>
      </div>
    </>
  );
}

function AlertBody({ state, close }: { state: Extract<DialogState, { kind: 'alert' }>; close: () => void }) {
  const ok = useRef<HTMLButtonElement>(null);
  useEffect(() => ok.current?.focus(), []);
  return (
    <>
      <p className="dialog__msg">{state.opts.message}</p>
      <div className="dialog__actions">
        <button
          ref={ok}
          type="button"
          className="btn btn--primary"
          onClick={() => {
            state.answer();
            close();
          }}
        >
          {state.opts.okLabel ?? '知道了'}
        </button>
      </div>
    </>
  );
}

function PromptBody({
  state,
  close,
  text,
  setText,
}: {
  state: Extract<DialogState, { kind: 'prompt' }>;
  close: () => void;
  text: string;
  setText: (t: string) => void;
}) {
  const { opts, answer } = state;
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (!opts.readOnly) input.current?.focus();
  }, [opts.readOnly]);
  const reply = (v: string | null) => {
    answer(v);
    close();
  };
  return (
    <>
      {opts.label !== undefined && <label className="dialog__label">{opts.label}</label>}
      <input
        ref={input}
        className="input"
        type="text"
        value={text}
        placeholder={opts.placeholder}
        readOnly={opts.readOnly}
        onFocus={opts.readOnly ? (e) => e.currentTarget.select() : undefined}
        onChange={(e) => setText(e.target.value)}
      />
      <div className="dialog__actions">
        <button type="button" className="btn btn--ghost" onClick={() => reply(null)}>
          {opts.cancelLabel ?? '取消'}
        </button>
        <button type="button" className="btn btn--primary" onClick={() => reply(text)}>
          {opts.confirmLabel ?? '确定'}
        </button>
      </div>
    </>
  );
}
