import { useState, type FormEvent } from 'react';

/** The two new-password entries of the reset and change screens. */
export function NewPasswordForm({
  busy,
  submitLabel,
  onSubmit,
  onCancel,
}: {
  busy: boolean;
  submitLabel: string;
  onSubmit: (first: string, second: string) => void;
  onCancel?: () => void;
}) {
  const [first, setFirst] = useState('');
  const [second, setSecond] = useState('');
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (busy || first.length < 8 || first !== second) return;
    onSubmit(first, second);
  };
  return (
    <form className="form" onSubmit={submit}>
      <label className="form__row">
        <span>新密码</span>
        <input
          type="password"
          minLength={8}
          autoComplete="new-password"
          required
          autoFocus
          disabled={busy}
          value={first}
          onChange={(e) => setFirst(e.target.value)}
        />
      </label>
      <label className="form__row">
        <span>再输一次</span>
        <input
          type="password"
          minLength={8}
          autoComplete="new-password"
          required
          disabled={busy}
          value={second}
          onChange={(e) => setSecond(e.target.value)}
        />
      </label>
      <div className="form__actions">
        <button type="submit" className="btn btn--primary" disabled={busy || first.length < 8 || first !== second}>
          {busy ? '保存中…' : submitLabel}
        </button>
        {onCancel && (
          <button type="button" className="btn btn--ghost" disabled={busy} onClick={onCancel}>
            取消
          </button>
        )}
      </div>
    </form>
  );
}
