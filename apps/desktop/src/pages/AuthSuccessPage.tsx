import { useEffect, useState } from 'react';
import { useNavigate, useSearchParams } from 'react-router';
import { useAuth } from '../hooks/use-auth';
import { afterSignInPath } from './LoginPage';

/** Landing place of the e-mailed sign-in link. */
export function AuthSuccessPage() {
  const [params] = useSearchParams();
  const token = params.get('session');
  const { signInWithSession } = useAuth();
  const navigate = useNavigate();
  const [failure, setFailure] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    setFailure(null);
    if (!token) {
      setFailure('缺少 session 参数');
      return;
    }
    signInWithSession(token).then(
      () => {
        const next = afterSignInPath();
        timer = setTimeout(() => navigate(next, { replace: true }), 400);
      },
      (err: unknown) => {
        if (live) setFailure(err instanceof Error ? err.message : '未知错误');
      },
    );
    return () => {
      live = false;
      if (timer !== undefined) clearTimeout(timer);
    };
    // signInWithSession is stable; the link's token is what matters.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [token]);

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
