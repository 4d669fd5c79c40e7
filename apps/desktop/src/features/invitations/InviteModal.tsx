// The room's invitation dialog: make a link, copy it, list this person's links for the room with
// who joined through each, and revoke them.
import { useCallback, useEffect, useRef, useState } from 'react';
import {
  createInvite,
  createPayload,
  daysLeft,
  inviteFailureText,
  inviteMetaLine,
  listInvites,
  listRedemptions,
  redeemerName,
  revokeInvite,
  roomInvites,
  type CreatedInvite,
  type InviteChoices,
  type InviteSummary,
  type RedemptionRow,
} from './invite-api';
import { useAuth } from '../account';
import { useDialog } from '../../hooks/use-dialog';
import './invite.css';

// `at`: the page's clock when the server answered; the days left are counted from it.
type Stage =
  | { kind: 'form' }
  | { kind: 'creating' }
  | { kind: 'created'; invite: CreatedInvite; at: number }
  | { kind: 'error'; message: string };
type Listing = { invites: InviteSummary[]; at: number };
type Redemptions = { kind: 'loading' } | { kind: 'open'; rows: RedemptionRow[] };

const USE_CHOICES: { value: InviteChoices['maxUses']; label: string }[] = [
  { value: 1, label: '1 次' },
  { value: 5, label: '5 次' },
  { value: -1, label: '不限' },
];
const DAY_CHOICES: { value: InviteChoices['days']; label: string }[] = [
  { value: 1, label: '1 天' },
  { value: 7, label: '7 天' },
  { value: 30, label: '30 天' },
];

/** Clipboard first; where it refuses, the browser's own input box offers the link for copying by hand. */
async function copyLink(url: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(url);
  } catch {
    window.prompt('复制下面这段链接：', url);
  }
}

function Seg<T extends number>({
  label,
  choices,
  value,
  onChange,
}: {
  label: string;
  choices: { value: T; label: string }[];
  value: T;
  onChange: (v: T) => void;
}) {
  return (
    <div className="form-row">
      <label>{label}</label>
      <div className="seg" role="group" aria-label={label}>
        {choices.map((c) => (
          <button
            key={c.value}
            type="button"
            className={'seg__btn' + (c.value === value ? ' seg__btn--on' : '')}
            aria-pressed={c.value === value}
            onClick={() => onChange(c.value)}
          >
            {c.label}
          </button>
        ))}
      </div>
    </div>
  );
}

function InviteEntry({
  invite,
  now,
  session,
  onChanged,
}: {
  invite: InviteSummary;
  now: number;
  session: string | null;
  onChanged: () => Promise<void>;
}) {
  const dialog = useDialog();
  const [redemptions, setRedemptions] = useState<Redemptions | null>(null);
  // Counts the block's openings and closings: an answer for an earlier one is left unused.
  const turn = useRef(0);

  const toggleRedemptions = async () => {
    if (!session) return;
    const mine = ++turn.current;
    if (redemptions) return setRedemptions(null);
    setRedemptions({ kind: 'loading' });
    try {
      const answer = await listRedemptions(invite.token, session);
      if (turn.current === mine) setRedemptions({ kind: 'open', rows: answer?.redemptions ?? [] });
    } catch (err) {
      if (turn.current !== mine) return;
      await dialog.alert({ title: '加载失败', message: inviteFailureText(err) });
      setRedemptions(null);
    }
  };

  const revoke = async () => {
    if (!session) return;
    if (!window.confirm('撤销后链接立即失效，已通过此链接加入的人不受影响。继续？')) return;
    try {
      await revokeInvite(invite.token, session);
      await onChanged();
    } catch (err) {
      window.alert('撤销失败：' + inviteFailureText(err));
    }
  };

  return (
    <li className={invite.revoked ? 'is-revoked' : undefined}>
      <div className="invite-list__url">{invite.url}</div>
      <div className="invite-list__meta muted small">{inviteMetaLine(invite, now)}</div>
      <div className="invite-list__actions">
        <button type="button" className="link-btn" onClick={() => void copyLink(invite.url)}>
          复制
        </button>
        {invite.used_count > 0 && (
          <button type="button" className="link-btn" onClick={() => void toggleRedemptions()}>
            {redemptions?.kind === 'open' ? '收起谁加入' : `查看谁加入 (${invite.used_count})`}
          </button>
        )}
        {!invite.revoked && (
          <button type="button" className="link-btn link-btn--danger" onClick={() => void revoke()}>
            撤销
          </button>
        )}
      </div>
      {redemptions && (
        <div className="redemptions">
          {redemptions.kind === 'loading' && <div className="muted small">加载中…</div>}
          {redemptions.kind === 'open' && redemptions.rows.length === 0 && <div className="muted small">暂无记录</div>}
          {redemptions.kind === 'open' &&
            redemptions.rows.map((r, i) => (
              <div key={i} className="redemptions__row">
                <span className="redemptions__who">{redeemerName(r)}</span>
                <span className="muted small">
                  {new Date(r.redeemed_at).toLocaleString()}
                  {r.ip_hash ? ' · ip ' + r.ip_hash.slice(0, 8) : ''}
                </span>
              </div>
            ))}
        </div>
      )}
    </li>
  );
}

export function InviteModal({ roomId, onClose }: { roomId: string; onClose: () => void }) {
  const { session } = useAuth();
  const [stage, setStage] = useState<Stage>({ kind: 'form' });
  const [choices, setChoices] = useState<InviteChoices>({ maxUses: 5, days: 7, note: '' });
  const [listing, setListing] = useState<Listing | null>(null);

  const refresh = useCallback(async () => {
    if (!session) return;
    await listInvites(session)
      .then((answer) => setListing({ invites: roomInvites(answer?.invites ?? [], roomId), at: Date.now() }))
      .catch((err: unknown) => console.warn('list invites failed', err));
  }, [session, roomId]);

  useEffect(() => {
    void refresh();
  }, [refresh]);

  const create = async () => {
    if (!session) return;
    setStage({ kind: 'creating' });
    try {
      const invite = await createInvite(createPayload(roomId, choices), session);
      setStage({ kind: 'created', invite, at: Date.now() });
      void refresh();
    } catch (err) {
      setStage({ kind: 'error', message: inviteFailureText(err) });
    }
  };

  return (
    <div className="modal-backdrop" onClick={onClose}>
      <div className="modal invite-modal" role="dialog" aria-modal="true" onClick={(e) => e.stopPropagation()}>
        <div className="modal__header">
          <h2>邀请加入 #{roomId}</h2>
          <button type="button" className="modal__close" aria-label="关闭" onClick={onClose}>
            ×
          </button>
        </div>
        <div className="modal__body">
          {stage.kind === 'form' && (
            <>
              <Seg
                label="使用次数"
                choices={USE_CHOICES}
                value={choices.maxUses}
                onChange={(maxUses) => setChoices((c) => ({ ...c, maxUses }))}
              />
              <Seg
                label="有效期"
                choices={DAY_CHOICES}
                value={choices.days}
                onChange={(days) => setChoices((c) => ({ ...c, days }))}
              />
              <div className="form-row">
                <label htmlFor="invite-note">备注</label>
                <input
                  id="invite-note"
                  className="input"
                  maxLength={64}
                  placeholder="只你自己看得到，可以留空"
                  value={choices.note}
                  onChange={(e) => {
                    const note = e.target.value;
                    setChoices((c) => ({ ...c, note }));
                  }}
                />
              </div>
              <button type="button" className="btn btn--primary" onClick={() => void create()}>
                生成邀请链接
              </button>
            </>
          )}
          {stage.kind === 'creating' && <p className="muted">生成中…</p>}
          {stage.kind === 'created' && (
            <>
              <p className="muted">
                链接已生成（{stage.invite.max_uses === -1 ? '不限名额' : `${stage.invite.max_uses} 个名额`}）
              </p>
              <div className="copy-row">
                <input className="input copy-row__url" readOnly value={stage.invite.url} aria-label="邀请链接" />
                <button type="button" className="btn btn--primary" onClick={() => void copyLink(stage.invite.url)}>
                  复制
                </button>
              </div>
              <p className="muted small">把链接发给对方即可。{daysLeft(stage.invite.expires_at, stage.at)}天后失效。</p>
              <button type="button" className="btn btn--ghost" onClick={() => setStage({ kind: 'form' })}>
                再生成一个
              </button>
            </>
          )}
          {stage.kind === 'error' && (
            <>
              <p className="error">出错：{stage.message}</p>
              <button type="button" className="btn btn--ghost" onClick={() => setStage({ kind: 'form' })}>
                重试
              </button>
            </>
          )}
        </div>
        {listing !== null && listing.invites.length > 0 && (
          <details className="modal__section">
            <summary>我发出的邀请（{listing.invites.length}）</summary>
            <ul className="invite-list">
              {listing.invites.map((i) => (
                <InviteEntry key={i.token} invite={i} now={listing.at} session={session} onChanged={refresh} />
              ))}
            </ul>
          </details>
        )}
      </div>
    </div>
  );
}
