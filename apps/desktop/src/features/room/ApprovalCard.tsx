// A held-back run asking the invoking user for a signed decision. Only that user gets the
// buttons; a click is the only way a signature is made, and the key never enters this state.
import { useState } from 'react';
import {
  decideApproval,
  initialStage,
  isMyApproval,
  type ApprovalRequest,
  type Decision,
  type Stage,
} from './approval-card';
import { ensureIdentityKey } from '../account';
import { errorText } from '../../lib/error-text';
import './approval-card.css';

export interface ApprovalCardProps {
  data: ApprovalRequest;
  currentUserId: string | null;
  sendRaw: (text: string) => void;
}

/** A field that arrived without its type is shown as text, so a malformed request cannot break the list. */
const shown = (value: unknown): string =>
  typeof value === 'string' ? value : value === undefined || value === null ? '' : String(value);

export function ApprovalCard({ data, currentUserId, sendRaw }: ApprovalCardProps) {
  const [stage, setStage] = useState<Stage>(() => initialStage(data.expires_at, Date.now()));
  const [error, setError] = useState<string | null>(null);
  const mine = isMyApproval(currentUserId, data);
  const digest = shown(data.prompt_sha256);

  const decide = async (decision: Decision) => {
    setStage('signing');
    setError(null);
    try {
      await decideApproval(data, decision, { loadKey: ensureIdentityKey, sendRaw, now: Date.now });
      setStage('sent');
    } catch (err) {
      setError(errorText(err));
      setStage('pending');
    }
  };

  return (
    <div className="approval-card" data-invocation={shown(data.invocation_id)}>
      <div className="approval-card__head">
        <span className="approval-card__icon">🔐</span>
        <span className="approval-card__title">
          <code>@{shown(data.adapter_id)}</code> 想跑这条命令，需要你批准
        </span>
      </div>
      <pre className="approval-card__prompt">{shown(data.prompt)}</pre>
      <div className="approval-card__meta">
        invocation <code>{shown(data.invocation_id)}</code> ·{' '}
        <span title={`sha256: ${digest}`}>hash {digest.slice(0, 10)}…</span>
      </div>
      {!mine && (
        <div className="approval-card__warn">
          这条审批属于 <code>{shown(data.caller_user_id)}</code>，不是你本人，不可代签。
        </div>
      )}
      {error !== null && <div className="approval-card__warn">出错：{error}</div>}
      {stage === 'pending' && mine && (
        <div className="approval-card__actions">
          <button type="button" className="btn btn--primary" onClick={() => void decide('approve')}>
            批准并执行
          </button>
          <button type="button" className="btn btn--ghost approval-card__deny" onClick={() => void decide('deny')}>
            拒绝
          </button>
        </div>
      )}
      {stage === 'signing' && <div className="approval-card__hint">签名中…</div>}
      {stage === 'sent' && (
        <div className="approval-card__hint approval-card__hint--ok">已发送签名，等待 agent 执行</div>
      )}
      {stage === 'expired' && <div className="approval-card__hint approval-card__hint--bad">该请求已超时</div>}
    </div>
  );
}
