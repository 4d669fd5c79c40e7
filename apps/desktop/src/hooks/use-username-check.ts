// The username editor's check: the local rules at once, the server's availability answer after a pause.
import { useEffect, useState } from 'react';
import { usernameLocalVerdict, type UsernameState } from '../lib/account-settings';
import { checkUsernameAvailable } from '../lib/auth-api';

const USERNAME_CHECK_DELAY_MS = 300;

/** Checks the entered username while editing; a newer change or the end of editing drops a pending answer. */
export function useUsernameCheck(editing: boolean, entered: string, current: string | null): [UsernameState, (s: UsernameState) => void] {
  const [state, setState] = useState<UsernameState>({ kind: 'idle' });
  useEffect(() => {
    if (!editing) return;
    const verdict = usernameLocalVerdict(entered, current);
    if (verdict.kind !== 'ask') {
      setState(verdict);
      return;
    }
    setState({ kind: 'checking' });
    let live = true;
    const timer = setTimeout(() => {
      checkUsernameAvailable(verdict.name).then(
        (answer) => {
          if (!live) return;
          setState(answer?.available ? { kind: 'ok' } : { kind: 'bad', message: answer?.reason || '不可用' });
        },
        () => {
          if (live) setState({ kind: 'idle' });
        },
      );
    }, USERNAME_CHECK_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [editing, entered, current]);
  return [state, setState];
}
