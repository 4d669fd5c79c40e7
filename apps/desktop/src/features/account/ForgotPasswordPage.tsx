import { Link } from 'react-router';
import { requestPasswordReset } from './auth-api';
import { EmailRequestForm } from './EmailRequestForm';

export function ForgotPasswordPage() {
  return (
    <section className="page page--login">
      <h1>找回密码</h1>
      <p className="muted">输入你的注册邮箱，我们会发一封含"重置密码"链接的邮件。 点击链接后直接进入设置新密码页面。</p>
      <EmailRequestForm
        send={requestPasswordReset}
        submitLabel="发送重置邮件"
        sentNotice={(email) => (
          <>
            📧 已发送重置链接到 <code>{email}</code>。 10 分钟内点击邮件里的链接，进入设置新密码页面。
          </>
        )}
        extraAction={
          <Link to="/" className="btn btn--ghost">
            返回登录
          </Link>
        }
      />
    </section>
  );
}
