// The landing screen of an invitation link: preview the invitation, then accept it (after signing
// in, when needed).
import { useState } from 'react';
import { useNavigate, useParams } from 'react-router';
import {
  afterRedeemPath,
  expiryText,
  inviteFailureText,
  inviteReasonText,
  redeemInvite,
  remainingText,
  type InvitePreviewValid,
} from './invite-api';
import { setPendingInvite, useAuth } from '../account';
import { useInvitePreview } from './use-invite-preview';
import './invite.css';

function InvitationView({ token, invite, now }: { token: string; invite: InvitePreviewValid; now: number }) {
  const { status, session } = useAuth();
  const navigate = useNavigate();
  const [accepting, setAccepting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const signedIn = status === 'authenticated';

  const accept = async () => {
    if (!session) {
      setPendingInvite(token);
      navigate('/');
      return;
    }
    setAccepting(true);
    setError(null);
    try {
      navigate(afterRedeemPath(await redeemInvite(token, session)));
    } catch (err) {
      setError(inviteFailureText(err));
      setAccepting(false);
    }
  };

  return (
    <>
      <h2 className="invite__title">
        {invite.issuer_name ? invite.issuer_name : '(匿名)'} 邀请你
        {invite.kind === 'room' ? (
          <>
            加入 <span className="invite__room">#{invite.room_name ?? invite.room_id ?? ''}</span>
          </>
        ) : (
          '使用 Velmora'
        )}
      </h2>
      <p className="invite__meta">
        {remainingText(invite.remaining_uses)}＿{expiryText(invite.expires_at, now)}
      </p>
      {error !== null && <p className="invite__error">出错：{error}</p>}
      <button type="button" className="invite__btn" disabled={accepting} onClick={() => void accept()}>
        {accepting ? '处理中…' : signedIn ? '接受邀请' : '登录后接受'}
      </button>
      {!signedIn && <p className="invite__hint">未登录? 注册或登录后会自动接受此邀请</p>}
    </>
  );
}

export function InvitePage() {
  const token = useParams().token ?? '';
  const { status } = useAuth();
  const preview = useInvitePreview(token);

  let body;
  if (status === 'loading') body = <p className="muted">正在确认登录状态…</p>;
  else if (preview.kind === 'loading') body = <p className="muted">正在校验邀请…</p>;
  else if (preview.kind === 'invalid')
    body = (
      <>
        <h2 className="invite__title">邀请不可用</h2>
        <p className="invite__reason">{inviteReasonText(preview.reason)}</p>
        <a className="invite__btn invite__btn--muted" href="#/">
          回首页
        </a>
      </>
    );
  else body = <InvitationView token={token} invite={preview.invite} now={preview.at} />;

  return (
    <div className="invite-page">
      <div className="invite__card">{body}</div>
    </div>
  );
}
