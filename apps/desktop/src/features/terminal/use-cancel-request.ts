// A terminal block's cancel: one request per click, and the way out when the daemon does not
// answer it (see nextCancelState). The timer that gives up waiting ends with the run or the block.
import { useEffect, useRef, useState, type MouseEvent } from 'react';
import { CANCEL_TIMEOUT_MS, nextCancelState, type CancelEvent, type CancelState } from './terminal-block';

/** `cancelOffered` while the run lasts and the block can cancel it. */
export function useCancelRequest(invocationId: string, isComplete: boolean, onCancel?: (invocationId: string) => void) {
  const [cancelState, setCancelState] = useState<CancelState>('idle');
  const cancelTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const stopCancelTimer = () => {
    if (cancelTimer.current !== null) clearTimeout(cancelTimer.current);
    cancelTimer.current = null;
  };
  const cancelEvent = (event: CancelEvent) => setCancelState((s) => nextCancelState(s, event).state);

  // A finished run offers no cancelling, so its cancel state is read no more; only its timer must go.
  useEffect(() => {
    if (isComplete) stopCancelTimer();
  }, [isComplete]);
  useEffect(() => stopCancelTimer, []);

  const onCancelClick = (e: MouseEvent) => {
    e.stopPropagation();
    const step = nextCancelState(cancelState, 'click');
    if (!step.send) return;
    setCancelState(step.state);
    onCancel?.(invocationId);
    stopCancelTimer();
    cancelTimer.current = setTimeout(() => {
      cancelTimer.current = null;
      cancelEvent('timeout');
    }, CANCEL_TIMEOUT_MS);
  };
  const onForceCleanup = () => {
    stopCancelTimer();
    cancelEvent('force-cleanup');
  };

  return { cancelState, cancelOffered: !isComplete && !!onCancel, onCancelClick, onForceCleanup };
}
