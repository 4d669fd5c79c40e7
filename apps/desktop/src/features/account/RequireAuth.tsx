import type { ReactNode } from 'react';
import { Navigate } from 'react-router';
import { useAuth } from './use-auth';

export function AuthLoading() {
  return (
    <div className="auth-loading">
      <p className="muted">校验登录态…</p>
    </div>
  );
}

/** Shows the guarded view only to a signed-in user; sends everyone else to the sign-in page. */
export function RequireAuth({ children }: { children: ReactNode }) {
  const { status } = useAuth();
  if (status === 'loading') return <AuthLoading />;
  if (status === 'anonymous') return <Navigate to="/" replace />;
  return <>{children}</>;
}
