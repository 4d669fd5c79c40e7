// Local storage access that never throws: a missing or unreadable value reads as null,
// and a failed write is ignored (private modes, full quotas, storage switched off).

export function readLocal(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeLocal(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    // ignored: the setting lasts until reload at most
  }
}

export function removeLocal(key: string): void {
  try {
    localStorage.removeItem(key);
  } catch {
    // ignored
  }
}
