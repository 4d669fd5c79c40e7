// The invitation behind a link, as the account server previews it.
import { useEffect, useState } from 'react';
import { inviteFailureText, previewInvite, type InvitePreviewValid } from './invite-api';

/** `at`: the page's clock when the server answered; the time left is counted from it. */
export type InvitePreview =
  { kind: 'loading' } | { kind: 'invalid'; reason: string } | { kind: 'valid'; invite: InvitePreviewValid; at: number };

const LOADING: InvitePreview = { kind: 'loading' };

/** Loading until the server has answered for this token; an answer for an earlier token is not shown. */
export function useInvitePreview(token: string): InvitePreview {
  const [answered, setAnswered] = useState<{ token: string; preview: InvitePreview } | null>(null);
  useEffect(() => {
    let current = true;
    const show = (preview: InvitePreview) => {
      if (current) setAnswered({ token, preview });
    };
    previewInvite(token).then(
      (answer) => {
        if (answer && answer.valid === true) show({ kind: 'valid', invite: answer, at: Date.now() });
        else show({ kind: 'invalid', reason: answer && answer.valid === false ? String(answer.reason) : 'not_found' });
      },
      (err) => show({ kind: 'invalid', reason: inviteFailureText(err) }),
    );
    return () => {
      current = false;
    };
  }, [token]);
  return answered?.token === token ? answered.preview : LOADING;
}
