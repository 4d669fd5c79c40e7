// The invitation token parked in session storage while the invited person signs in.

const KEY = 'velmora.pending_invite';

export function setPendingInvite(token: string): void {
  try {
    sessionStorage.setItem(KEY, token);
  } catch {
    // session storage unusable: nothing is parked
  }
}

/** Gives the parked token and removes it, or null. */
export function takePendingInvite(): string | null {
  try {
    const token = sessionStorage.getItem(KEY);
    if (token === null) return null;
    sessionStorage.removeItem(KEY);
    return token;
  } catch {
    return null;
  }
}
