// The picture-or-initials rules of the avatar circle.
import { inferAuthBase } from './endpoints';

/** First two code points of the trimmed label (or seed), upper-cased; "?" when nothing is left. */
export function avatarInitials(seed: string, label?: string): string {
  const source = (label !== undefined ? label : seed).trim();
  if (source === '') return '?';
  return Array.from(source).slice(0, 2).join('').toUpperCase();
}

/** rgb(s, s, s) with s in 110..189, from a 31-multiplier hash of the seed's UTF-16 units. */
export function avatarShade(seed: string): string {
  let h = 0;
  for (let i = 0; i < seed.length; i++) h = (Math.imul(h, 31) + seed.charCodeAt(i)) | 0;
  const abs = Math.abs(h); // |-2^31| stays exact as a double
  const shade = 110 + (abs % 80);
  return `rgb(${shade}, ${shade}, ${shade})`;
}

export function avatarFontSize(size: number): number {
  return size === 24 ? 10 : size === 40 ? 14 : size === 64 ? 22 : 12;
}

/** The address to load, or null for no picture; server paths are put on the account origin. */
export function resolveAvatarSrc(
  src: string | null | undefined,
  authBase: () => string = inferAuthBase,
): string | null {
  if (!src) return null;
  if (src.startsWith('http://') || src.startsWith('https://') || src.startsWith('data:')) return src;
  if (src.startsWith('/')) return authBase() + src;
  return src;
}
