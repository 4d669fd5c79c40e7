// Theme mode: light, dark, or following the system; the root element's data-theme carries it.
import { readLocal, removeLocal, writeLocal } from './local-settings';

export type ThemeMode = 'light' | 'dark' | 'system';

const KEY = 'velmora.theme';
export const DARK_QUERY = '(prefers-color-scheme: dark)';

export function readTheme(): ThemeMode {
  const stored = readLocal(KEY);
  return stored === 'light' || stored === 'dark' ? stored : 'system';
}

export function applyTheme(mode: ThemeMode): void {
  const root = document.documentElement;
  if (mode === 'system') {
    root.removeAttribute('data-theme');
    removeLocal(KEY);
  } else {
    root.setAttribute('data-theme', mode);
    writeLocal(KEY, mode);
  }
}

export function initTheme(): void {
  applyTheme(readTheme());
}

export function systemPrefersDark(): boolean {
  return typeof matchMedia === 'function' && matchMedia(DARK_QUERY).matches;
}

export function resolvedTheme(): 'light' | 'dark' {
  const mode = readTheme();
  if (mode !== 'system') return mode;
  return systemPrefersDark() ? 'dark' : 'light';
}

export function nextThemeMode(mode: ThemeMode): ThemeMode {
  return mode === 'system' ? 'light' : mode === 'light' ? 'dark' : 'system';
}
