import { useState } from 'react';
import { avatarFontSize, avatarInitials, avatarShade, resolveAvatarSrc } from '../lib/avatar';

export interface AvatarProps {
  seed: string;
  label?: string;
  size?: 24 | 32 | 40 | 64;
  src?: string | null;
}

export function Avatar({ seed, label, size = 32, src }: AvatarProps) {
  const [failed, setFailed] = useState<string | null>(null);
  const picture = resolveAvatarSrc(src);
  const name = label !== undefined ? label : seed;
  if (picture && picture !== failed) {
    return (
      <span className="avatar avatar--img" role="img" aria-label={name} style={{ width: size, height: size }}>
        <img src={picture} width={size} height={size} alt="" draggable={false} onError={() => setFailed(picture)} />
      </span>
    );
  }
  return (
    <span
      className="avatar"
      role="img"
      aria-label={name}
      style={{ width: size, height: size, fontSize: avatarFontSize(size), background: avatarShade(seed) }}
    >
      {avatarInitials(seed, label)}
    </span>
  );
}
