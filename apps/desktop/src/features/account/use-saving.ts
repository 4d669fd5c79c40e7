import { useState } from 'react';
import { requestFailureText } from './auth-api';
import { useDialog } from '../../hooks/use-dialog';

/**
 * One editor's saving flag around its account-server call; a failure shows the alert with the
 * given title and the server's message, and leaves the editor as it was.
 */
export function useSaving() {
  const dialog = useDialog();
  const [saving, setSaving] = useState(false);
  const run = async (failureTitle: string, work: () => Promise<void>) => {
    setSaving(true);
    try {
      await work();
    } catch (err) {
      await dialog.alert({ title: failureTitle, message: requestFailureText(err) });
    } finally {
      setSaving(false);
    }
  };
  return { saving, run };
}
