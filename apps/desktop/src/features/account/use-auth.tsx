// The session: who is signed in, restored from a stored token at start, published through useAuth.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { fetchMe, logout, passwordLogin, passwordSignup, type AuthUser } from './auth-api';
import { removeLocal } from '../../lib/local-settings';
import { requestNotifyPermission } from './notifications';
import { readProtected, removeProtected, writeProtected } from './protected';
import { ensurePubkeyUploaded, PUBKEY_UPLOADED_KEY } from './pubkey-registration';

export type AuthStatus = 'loading' | 'anonymous' | 'authenticated';

export interface AuthState {
  status: AuthStatus;
  user: AuthUser | null;
  session: string | null;
  signInWithSession(token: string): Promise<void>;
  signUpWithPassword(email: string, password: string): Promise<void>;
  signInWithPassword(email: string, password: string): Promise<void>;
  signOut(): Promise<void>;
  setUser(user: AuthUser): void;
}

export const SESSION_KEY = 'velmora.session';

interface Held {
  status: AuthStatus;
  user: AuthUser | null;
  session: string | null;
}

const AuthContext = createContext<AuthState | null>(null);

export function AuthProvider({ children }: { children: ReactNode }) {
  const [held, setHeld] = useState<Held>({ status: 'loading', user: null, session: null });
  // Counts sign-ins and sign-outs, so the start-up test's late answer never overrides them.
  const generation = useRef(0);
  const sessionRef = useRef<string | null>(null);

  useEffect(() => {
    let mounted = true;
    const startGeneration = generation.current;
    const stillCurrent = () => mounted && generation.current === startGeneration;
    void (async () => {
      const stored = await readProtected(SESSION_KEY);
      if (!stillCurrent()) return;
      if (!stored) {
        setHeld({ status: 'anonymous', user: null, session: null });
        return;
      }
      try {
        const { user } = await fetchMe(stored);
        if (!stillCurrent()) return;
        sessionRef.current = stored;
        setHeld({ status: 'authenticated', user, session: stored });
        void ensurePubkeyUploaded(stored);
      } catch {
        if (!stillCurrent()) return;
        void removeProtected(SESSION_KEY);
        setHeld({ status: 'anonymous', user: null, session: null });
      }
    })();
    return () => {
      mounted = false;
    };
  }, []);

  const applySignIn = useCallback((session: string, user: AuthUser) => {
    generation.current += 1;
    removeLocal(PUBKEY_UPLOADED_KEY);
    void writeProtected(SESSION_KEY, session);
    sessionRef.current = session;
    setHeld({ status: 'authenticated', user, session });
    void ensurePubkeyUploaded(session);
    void requestNotifyPermission();
  }, []);

  const signInWithSession = useCallback(
    async (token: string) => {
      const { user } = await fetchMe(token);
      applySignIn(token, user);
    },
    [applySignIn],
  );

  const signUpWithPassword = useCallback(
    async (email: string, password: string) => {
      const answer = await passwordSignup(email, password);
      applySignIn(answer.session, answer.user);
    },
    [applySignIn],
  );

  const signInWithPassword = useCallback(
    async (email: string, password: string) => {
      const answer = await passwordLogin(email, password);
      applySignIn(answer.session, answer.user);
    },
    [applySignIn],
  );

  const signOut = useCallback(async () => {
    const token = sessionRef.current;
    generation.current += 1;
    if (token) {
      try {
        await logout(token);
      } catch {
        // the session ends here whatever the server says
      }
    }
    await removeProtected(SESSION_KEY);
    removeLocal(PUBKEY_UPLOADED_KEY);
    sessionRef.current = null;
    setHeld({ status: 'anonymous', user: null, session: null });
  }, []);

  const setUser = useCallback((user: AuthUser) => {
    setHeld((h) => (h.status === 'authenticated' ? { ...h, user } : h));
  }, []);

  const value = useMemo<AuthState>(
    () => ({ ...held, signInWithSession, signUpWithPassword, signInWithPassword, signOut, setUser }),
    [held, signInWithSession, signUpWithPassword, signInWithPassword, signOut, setUser],
  );
  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}

export function useAuth(): AuthState {
  const ctx = useContext(AuthContext);
  if (!ctx) throw new Error('useAuth must be inside <AuthProvider>');
  return ctx;
}
