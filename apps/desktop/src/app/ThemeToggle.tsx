import { useEffect, useState } from 'react';
import { applyTheme, DARK_QUERY, nextThemeMode, readTheme, resolvedTheme, type ThemeMode } from '../lib/theme';

const ICONS: Record<ThemeMode, string> = { system: '◐', light: '☀', dark: '☾' };

function titleOf(mode: ThemeMode, resolved: 'light' | 'dark'): string {
  if (mode === 'light') return '浅色';
  if (mode === 'dark') return '深色';
  return '跟随系统 · 当前 ' + (resolved === 'dark' ? '深色' : '浅色');
}

export function ThemeToggle() {
  const [mode, setMode] = useState<ThemeMode>(readTheme);
  const [resolved, setResolved] = useState(resolvedTheme);

  useEffect(() => {
    if (mode !== 'system' || typeof matchMedia !== 'function') return;
    const query = matchMedia(DARK_QUERY);
    const onChange = () => setResolved(query.matches ? 'dark' : 'light');
    query.addEventListener('change', onChange);
    return () => query.removeEventListener('change', onChange);
  }, [mode]);

  const cycle = () => {
    const next = nextThemeMode(mode);
    applyTheme(next);
    setMode(next);
    setResolved(next === 'system' ? resolvedTheme() : next);
  };

  const title = titleOf(mode, resolved);
  return (
    <button type="button" className="theme-toggle" title={title} aria-label={title} onClick={cycle}>
      {ICONS[mode]}
    </button>
  );
}
