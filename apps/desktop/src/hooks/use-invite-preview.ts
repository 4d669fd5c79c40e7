// The invitation behind a link, as the account server previews it.
import { useEffect, useState } from 'react';
import { inviteFailureText, previewInvite, type InvitePreviewValid } from '../lib/invite-api';

export type InvitePreview = { kind: 'loading' } | { kind: 'invalid'; reason: string } | { kind: 'valid'; invite: InvitePreviewValid };

export function useInvitePreview(token: string): InvitePreview {
  const [preview, setPreview] = useState<InvitePreview>({ kind: 'loading' });
  useEffect(() => {
    let current = true;
    setPreview({ kind: 'loading' });
    previewInvite(token).then(
      (answer) => {
        if (!current) return;
        if (answer && answer.valid === true) setPreview({ kind: 'valid', invite: answer });
        else setPreview({ kind: 'invalid', reason: answer && answer.valid === false ? String(answer.reason) : 'not_found' });
      },
      (err) => {
        if (current) setPreview({ kind: 'invalid', reason: inviteFailureText(err) });
      },
    );
    return () => {
      current = false;
    };
  }, [token]);
  return preview;
}
