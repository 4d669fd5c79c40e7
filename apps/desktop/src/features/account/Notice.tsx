import type { ReactNode } from 'react';

/** The sign-in screens' notice box; errors get the error look. */
export function Notice({ error, children }: { error?: boolean; children: ReactNode }) {
  return (
    <div className={error ? 'login-hint login-hint--error' : 'login-hint'} role={error ? 'alert' : 'status'}>
      <p>{children}</p>
    </div>
  );
}

export const EMAIL_PLACEHOLDER = 'you@example.com';
