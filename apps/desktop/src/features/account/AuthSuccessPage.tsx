import { useEffect, useState } from 'react';
import { useNavigate, useSearchParams } from 'react-router';
import { useAuth } from './use-auth';
import { afterSignInPath } from './LoginPage';
import { errorText } from '../../lib/error-text';

/** Landing place of the e-mailed sign-in link. */
export function AuthSuccessPage() {
  const [params] = useSearchParams();
  const token = params.get('session');
  const { signInWithSession } = useAuth();
  const navigate = useNavigate();
  const [failed, setFailed] = useState<{ token: string; text: string } | null>(null);

  useEffect(() => {
    if (!token) return;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    signInWithSession(token).then(
      () => {
        const next = afterSignInPath();
        timer = setTimeout(() => navigate(next, { replace: true }), 400);
      },
      (err: unknown) => {
        if (live) setFailed({ token, text: errorText(err, { otherwise: '未知错误' }) });
      },
    );
    return () => {
      live = false;
      if (timer !== undefined) clearTimeout(timer);
    };
  }, [token, signInWithSession, navigate]);

  const failure = !token ? '缺少 session 参数' : failed?.token === token ? failed.text : null;
  if (failure !== null) {
    return (
      <section className="page page--login">
        <h1>登录失败</h1>
        <p className="muted">{failure}</p>
        <button type="button" className="btn" onClick={() => navigate('/', { replace: true })}>
          返回登录
        </button>
      </section>
    );
  }
  return (
    <section className="page page--login">
      <h1>正在进入 Velmora …</h1>
      <p className="muted">校验 session，马上就好。</p>
    </section>
  );
}
