// The username editor's check: the local rules at once, the server's availability answer after a pause.
import { useEffect, useState } from 'react';
import { usernameLocalVerdict, type UsernameState } from './account-settings';
import { checkUsernameAvailable } from './auth-api';

const USERNAME_CHECK_DELAY_MS = 300;

const IDLE: UsernameState = { kind: 'idle' };
const CHECKING: UsernameState = { kind: 'checking' };

interface Answer {
  entered: string;
  current: string | null;
  state: UsernameState;
}

/**
 * The state of the entered username while editing (idle otherwise). A change of the text, of the
 * current username or the end of editing cancels a pending question and drops its answer.
 */
export function useUsernameCheck(editing: boolean, entered: string, current: string | null): UsernameState {
  const [answer, setAnswer] = useState<Answer | null>(null);

  useEffect(() => {
    const verdict = usernameLocalVerdict(entered, current);
    if (!editing || verdict.kind !== 'ask') return;
    let live = true;
    const answered = (state: UsernameState) => {
      if (live) setAnswer({ entered, current, state });
    };
    const timer = setTimeout(() => {
      checkUsernameAvailable(verdict.name).then(
        (reply) => answered(reply?.available ? { kind: 'ok' } : { kind: 'bad', message: reply?.reason || '不可用' }),
        () => answered(IDLE),
      );
    }, USERNAME_CHECK_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(timer);
      setAnswer(null);
    };
  }, [editing, entered, current]);

  if (!editing) return IDLE;
  const verdict = usernameLocalVerdict(entered, current);
  if (verdict.kind !== 'ask') return verdict;
  return answer !== null && answer.entered === entered && answer.current === current ? answer.state : CHECKING;
}
