import { useEffect, useRef, useState } from 'react';
import { Navigate, useNavigate, useSearchParams } from 'react-router';
import { requestFailureText, setPassword } from './auth-api';
import { useAuth } from './use-auth';
import { NewPasswordForm } from './NewPasswordForm';
import { Notice } from './Notice';
import { errorText } from '../../lib/error-text';

type Stage =
  | { kind: 'verifying' }
  | { kind: 'ready' }
  | { kind: 'saving' }
  | { kind: 'done' }
  | { kind: 'error'; message: string };

/** What the page shows until something happens on it: it follows the link and the sign-in. */
function firstStage(token: string | null, signedInByLink: boolean): Stage {
  if (!token) return { kind: 'error', message: '链接缺少 session 参数' };
  return signedInByLink ? { kind: 'ready' } : { kind: 'verifying' };
}

/** Landing place of the reset link: signs in with its token, then sets a new password. */
export function ResetPasswordPage() {
  const [params] = useSearchParams();
  const token = params.get('session') || null;
  const { status, session, signInWithSession } = useAuth();
  const navigate = useNavigate();
  const [stage, setStage] = useState<Stage>({ kind: 'verifying' });
  const trying = useRef<string | null>(null);

  const signedInByLink = token !== null && status === 'authenticated' && session === token;

  useEffect(() => {
    if (!token || signedInByLink) return;
    // The link's token replaces whoever is signed in; one attempt per token at a time, and a
    // failed one is made again when the sign-in changes.
    if (trying.current === token) return;
    trying.current = token;
    signInWithSession(token).then(
      () => {
        trying.current = null;
        setStage({ kind: 'ready' });
      },
      (err: unknown) => {
        trying.current = null;
        setStage({ kind: 'error', message: errorText(err, { otherwise: '未知错误' }) });
      },
    );
  }, [token, status, session, signedInByLink, signInWithSession]);

  useEffect(() => {
    if (stage.kind !== 'done') return;
    const timer = setTimeout(() => navigate('/rooms', { replace: true }), 1_200);
    return () => clearTimeout(timer);
  }, [stage.kind, navigate]);

  if (!token && status !== 'authenticated') return <Navigate to="/" replace />;
  const shown = stage.kind === 'verifying' ? firstStage(token, signedInByLink) : stage;

  const save = async (first: string, second: string) => {
    if (first !== second) return setStage({ kind: 'error', message: '两次输入不一致' });
    if (!session) return setStage({ kind: 'error', message: '会话失效，请重新申请重置邮件' });
    setStage({ kind: 'saving' });
    try {
      await setPassword(session, first);
      setStage({ kind: 'done' });
    } catch (err) {
      setStage({ kind: 'error', message: requestFailureText(err) });
    }
  };

  if (shown.kind === 'verifying') {
    return (
      <section className="page page--login">
        <h1>正在校验重置链接…</h1>
        <p className="muted">请稍候。</p>
      </section>
    );
  }
  if (shown.kind === 'done') {
    return (
      <section className="page page--login">
        <h1>密码已重置 ✓</h1>
        <p className="muted">下次可用新密码登录。即将进入 Rooms…</p>
      </section>
    );
  }
  if (shown.kind === 'error' && !session) {
    return (
      <section className="page page--login">
        <h1>无法重置</h1>
        <Notice error>{shown.message}</Notice>
        <div className="form__actions form__actions--spaced">
          <button
            type="button"
            className="btn btn--primary"
            onClick={() => navigate('/forgot-password', { replace: true })}
          >
            重新申请重置邮件
          </button>
          <button type="button" className="btn btn--ghost" onClick={() => navigate('/', { replace: true })}>
            返回登录
          </button>
        </div>
      </section>
    );
  }
  return (
    <section className="page page--login">
      <h1>设置新密码</h1>
      <p className="muted">新密码至少 8 字符，必须同时包含字母与数字。</p>
      <NewPasswordForm busy={shown.kind === 'saving'} submitLabel="保存新密码" onSubmit={(a, b) => void save(a, b)} />
      {shown.kind === 'error' && <Notice error>{shown.message}</Notice>}
    </section>
  );
}
