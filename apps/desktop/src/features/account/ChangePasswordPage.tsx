import { useState } from 'react';
import { Navigate, useNavigate } from 'react-router';
import { AuthLoading } from './RequireAuth';
import { requestFailureText, setPassword } from './auth-api';
import { useAuth } from './use-auth';
import { NewPasswordForm } from './NewPasswordForm';
import { Notice } from './Notice';

export function ChangePasswordPage() {
  const { status, session } = useAuth();
  const navigate = useNavigate();
  const [busy, setBusy] = useState(false);
  const [done, setDone] = useState(false);
  const [error, setError] = useState<string | null>(null);

  if (status === 'loading') return <AuthLoading />;
  if (status === 'anonymous' || !session) return <Navigate to="/" replace />;

  const save = async (first: string, second: string) => {
    if (first !== second) return setError('两次输入不一致');
    setBusy(true);
    setError(null);
    try {
      await setPassword(session, first);
      setDone(true);
    } catch (err) {
      setError(requestFailureText(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className="page page--login">
      <h1>修改密码</h1>
      <p className="muted">新密码至少 8 字符，必须同时包含字母与数字。</p>
      {done ? (
        <div className="change-password__done">
          <Notice>✓ 密码已更新。下次登录可用邮箱+新密码进入。</Notice>
          <button type="button" className="btn btn--primary change-password__back" onClick={() => navigate('/rooms')}>
            返回 Rooms
          </button>
        </div>
      ) : (
        <>
          <NewPasswordForm
            busy={busy}
            submitLabel="保存"
            onSubmit={(a, b) => void save(a, b)}
            onCancel={() => navigate(-1)}
          />
          {error !== null && <Notice error>{error}</Notice>}
        </>
      )}
    </section>
  );
}
