import { Link } from 'react-router';
import { requestPasswordReset } from '../lib/auth-api';
import { EMAIL_PLACEHOLDER, Notice } from './Notice';
import { emailButtonLabel, useEmailRequest } from './useEmailRequest';

export function ForgotPasswordPage() {
  const req = useEmailRequest(requestPasswordReset);
  const { stage } = req;
  return (
    <section className="page page--login">
      <h1>找回密码</h1>
      <p className="muted">输入你的注册邮箱，我们会发一封含"重置密码"链接的邮件。 点击链接后直接进入设置新密码页面。</p>
      <form
        className="form"
        onSubmit={(e) => {
          e.preventDefault();
          void req.submit();
        }}
      >
        <label className="form__row">
          <span>邮箱</span>
          <input
            type="email"
            required
            autoFocus
            disabled={req.locked}
            placeholder={EMAIL_PLACEHOLDER}
            value={req.email}
            onChange={(e) => req.setEmail(e.target.value)}
          />
        </label>
        <div className="form__actions">
          <button type="submit" className="btn btn--primary" disabled={!req.canSubmit}>
            {emailButtonLabel(stage, '发送重置邮件')}
          </button>
          <Link to="/" className="btn btn--ghost">
            返回登录
          </Link>
        </div>
        {stage.kind === 'sent' && (
          <Notice>
            📧 已发送重置链接到 <code>{stage.email}</code>。 10 分钟内点击邮件里的链接，进入设置新密码页面。
          </Notice>
        )}
        {stage.kind === 'error' && <Notice error>发送失败：{stage.message}</Notice>}
      </form>
    </section>
  );
}
