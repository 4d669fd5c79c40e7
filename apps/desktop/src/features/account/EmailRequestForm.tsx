import type { ReactNode } from 'react';
import { EMAIL_PLACEHOLDER, Notice } from './Notice';
import { emailButtonLabel, useEmailRequest } from './use-email-request';

/** The e-mail forms (sign-in link, reset link): one address, one request, a sent or failed notice. */
export function EmailRequestForm({
  send,
  submitLabel,
  sentNotice,
  extraAction,
}: {
  send: (email: string) => Promise<unknown>;
  submitLabel: string;
  sentNotice: (email: string) => ReactNode;
  extraAction?: ReactNode;
}) {
  const req = useEmailRequest(send);
  const { stage } = req;
  return (
    <form
      className="form"
      onSubmit={(e) => {
        e.preventDefault();
        void req.submit();
      }}
    >
      <label className="form__row">
        <span>邮箱</span>
        <input
          type="email"
          required
          autoFocus
          disabled={req.locked}
          placeholder={EMAIL_PLACEHOLDER}
          value={req.email}
          onChange={(e) => req.setEmail(e.target.value)}
        />
      </label>
      <div className="form__actions">
        <button type="submit" className="btn btn--primary" disabled={!req.canSubmit}>
          {emailButtonLabel(stage, submitLabel)}
        </button>
        {extraAction}
      </div>
      {stage.kind === 'sent' && <Notice>{sentNotice(stage.email)}</Notice>}
      {stage.kind === 'error' && <Notice error>发送失败：{stage.message}</Notice>}
    </form>
  );
}
