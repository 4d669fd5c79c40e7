import { useState } from 'react';
import { requestFailureText } from './auth-api';

export type EmailStage =
  { kind: 'idle' } | { kind: 'submitting' } | { kind: 'sent'; email: string } | { kind: 'error'; message: string };

/** The e-mail forms (sign-in link, reset link): idle → submitting → sent, or error and again. */
export function useEmailRequest(send: (email: string) => Promise<unknown>) {
  const [email, setEmail] = useState('');
  const [stage, setStage] = useState<EmailStage>({ kind: 'idle' });
  const locked = stage.kind === 'submitting' || stage.kind === 'sent';

  const submit = async () => {
    const trimmed = email.trim();
    if (trimmed === '' || locked) return;
    setStage({ kind: 'submitting' });
    try {
      await send(trimmed);
      setStage({ kind: 'sent', email: trimmed });
    } catch (err) {
      setStage({ kind: 'error', message: requestFailureText(err) });
    }
  };

  return { email, setEmail, stage, locked, canSubmit: !locked && email.trim() !== '', submit };
}

export function emailButtonLabel(stage: EmailStage, idleLabel: string): string {
  if (stage.kind === 'submitting') return '发送中…';
  if (stage.kind === 'sent') return '已发送';
  return idleLabel;
}
