import { useEffect, useRef, useState, type FormEvent } from 'react';
import { useNavigate } from 'react-router';
import { requestFailureText, requestMagicLink } from './auth-api';
import { readLocal, removeLocal, writeLocal } from '../../lib/local-settings';
import { takePendingInvite } from './pending-invite';
import { readProtected, removeProtected, writeProtected } from './protected';
import { useAuth } from './use-auth';
import { EmailRequestForm } from './EmailRequestForm';
import { EMAIL_PLACEHOLDER, Notice } from './Notice';

export const REMEMBER_EMAIL_KEY = 'velmora.login.email';
export const REMEMBER_PASSWORD_KEY = 'velmora.login.password';

/** Where a signed-in person goes from a sign-in screen: a parked invitation, else the rooms. */
export function afterSignInPath(): string {
  const invite = takePendingInvite();
  return invite ? '/invite/' + invite : '/rooms';
}

export function LoginPage() {
  const { status } = useAuth();
  const navigate = useNavigate();
  const [tab, setTab] = useState<'password' | 'magic-link'>('password');
  const moved = useRef(false);

  useEffect(() => {
    if (status !== 'authenticated' || moved.current) return;
    moved.current = true;
    navigate(afterSignInPath(), { replace: true });
  }, [status, navigate]);

  if (status === 'authenticated') return null;
  return (
    <section className="page page--login">
      <h1>欢迎回到 Velmora</h1>
      <div className="tabs" role="tablist">
        <button
          type="button"
          role="tab"
          aria-selected={tab === 'password'}
          className={tab === 'password' ? 'tab tab--active' : 'tab'}
          onClick={() => setTab('password')}
        >
          密码登录
        </button>
        <button
          type="button"
          role="tab"
          aria-selected={tab === 'magic-link'}
          className={tab === 'magic-link' ? 'tab tab--active' : 'tab'}
          onClick={() => setTab('magic-link')}
        >
          Magic link
        </button>
      </div>
      {tab === 'password' ? <PasswordForm /> : <MagicLinkForm />}
    </section>
  );
}

function PasswordForm() {
  const { signInWithPassword, signUpWithPassword } = useAuth();
  const navigate = useNavigate();
  const [mode, setMode] = useState<'login' | 'signup'>('login');
  const [email, setEmail] = useState(() => readLocal(REMEMBER_EMAIL_KEY) ?? '');
  const [password, setPassword] = useState('');
  const [rememberAccount, setRememberAccount] = useState(() => !!readLocal(REMEMBER_EMAIL_KEY));
  const [rememberPassword, setRememberPassword] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const typedPassword = useRef(false);

  useEffect(() => {
    let live = true;
    void readProtected(REMEMBER_PASSWORD_KEY).then((saved) => {
      if (!live || !saved) return;
      if (!typedPassword.current) setPassword(saved);
      setRememberPassword(true);
    });
    return () => {
      live = false;
    };
  }, []);

  const toggleAccount = (on: boolean) => {
    setRememberAccount(on);
    if (!on) setRememberPassword(false);
  };
  const togglePassword = (on: boolean) => {
    setRememberPassword(on);
    if (on) setRememberAccount(true);
  };

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const trimmed = email.trim();
    if (trimmed === '' || password === '' || busy) return;
    setBusy(true);
    setError(null);
    try {
      if (mode === 'login') await signInWithPassword(trimmed, password);
      else await signUpWithPassword(trimmed, password);
      if (rememberAccount || rememberPassword) writeLocal(REMEMBER_EMAIL_KEY, trimmed);
      else removeLocal(REMEMBER_EMAIL_KEY);
      if (rememberPassword) void writeProtected(REMEMBER_PASSWORD_KEY, password);
      else void removeProtected(REMEMBER_PASSWORD_KEY);
    } catch (err) {
      setError(requestFailureText(err));
    } finally {
      setBusy(false);
    }
  };

  const signup = mode === 'signup';
  const submitLabel = busy ? (signup ? '注册中…' : '登录中…') : signup ? '注册' : '登录';
  return (
    <form className="form" onSubmit={submit}>
      <label className="form__row">
        <span>邮箱</span>
        <input
          type="email"
          autoComplete="email"
          required
          autoFocus
          disabled={busy}
          placeholder={EMAIL_PLACEHOLDER}
          value={email}
          onChange={(e) => setEmail(e.target.value)}
        />
      </label>
      <label className="form__row">
        <span>
          密码
          {signup && (
            <>
              {' '}
              <small>（≥ 8 字符，含字母+数字）</small>
            </>
          )}
        </span>
        <input
          type="password"
          autoComplete={signup ? 'new-password' : 'current-password'}
          required
          minLength={8}
          disabled={busy}
          value={password}
          onChange={(e) => {
            typedPassword.current = true;
            setPassword(e.target.value);
          }}
        />
      </label>
      <div className="form__remember">
        <label>
          <input
            type="checkbox"
            checked={rememberAccount}
            disabled={busy}
            onChange={(e) => toggleAccount(e.target.checked)}
          />
          记住账号
        </label>
        <label>
          <input
            type="checkbox"
            checked={rememberPassword}
            disabled={busy}
            onChange={(e) => togglePassword(e.target.checked)}
          />
          记住密码
        </label>
      </div>
      <div className="form__actions">
        <button type="submit" className="btn btn--primary" disabled={busy || email.trim() === '' || password === ''}>
          {submitLabel}
        </button>
        <button
          type="button"
          className="btn btn--ghost"
          disabled={busy}
          onClick={() => {
            setMode(signup ? 'login' : 'signup');
            setError(null);
          }}
        >
          {signup ? '← 已有账号？登录' : '还没账号？立刻注册 →'}
        </button>
      </div>
      {!signup && (
        <div className="form__secondary">
          <button type="button" className="btn btn--ghost link" onClick={() => navigate('/forgot-password')}>
            忘记密码？
          </button>
        </div>
      )}
      {error !== null && <Notice error>{error}</Notice>}
    </form>
  );
}

function MagicLinkForm() {
  return (
    <EmailRequestForm
      send={requestMagicLink}
      submitLabel="发送登录链接"
      sentNotice={(email) => (
        <>
          📧 已发送链接到 <code>{email}</code>，请查收邮件并在 10 分钟内点击。
        </>
      )}
    />
  );
}
