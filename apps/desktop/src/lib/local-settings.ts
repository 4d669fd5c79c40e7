// Local storage access that never throws: a missing or unreadable value reads as null,
// and a failed write (private modes, full quotas, storage switched off) is only reported
// by its result, for the few callers that must tell the user.

export function readLocal(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

/** False when the value could not be stored: the setting lasts until reload at most. */
export function writeLocal(key: string, value: string): boolean {
  try {
    localStorage.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

export function removeLocal(key: string): void {
  try {
    localStorage.removeItem(key);
  } catch {
    // ignored
  }
}
