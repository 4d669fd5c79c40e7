// Turns a picked picture into the 256 × 256 PNG that the account server keeps as the avatar.

export const AVATAR_SIDE = 256;
export const MAX_AVATAR_FILE_BYTES = 8 * 1024 * 1024;

export interface Square {
  left: number;
  top: number;
  side: number;
}

/** The largest centred square of a width × height picture. */
export function centredSquare(width: number, height: number): Square {
  const side = Math.min(width, height);
  return { left: Math.floor((width - side) / 2), top: Math.floor((height - side) / 2), side };
}

/** Refusals that need no decoding; null when the file may be tried. */
export function avatarFileProblem(file: { type: string; size: number }): string | null {
  if (!file.type.startsWith('image/')) return '仅支持图片文件';
  if (file.size > MAX_AVATAR_FILE_BYTES) return '图片太大 (> 8 MB), 请先压缩';
  return null;
}

export async function fileToAvatarDataUrl(file: File): Promise<string> {
  const problem = avatarFileProblem(file);
  if (problem) throw new Error(problem);
  const bitmap = await createImageBitmap(file);
  try {
    const canvas = document.createElement('canvas');
    canvas.width = AVATAR_SIDE;
    canvas.height = AVATAR_SIDE;
    const ctx = canvas.getContext('2d');
    if (!ctx) throw new Error('canvas 不可用');
    ctx.imageSmoothingEnabled = true;
    ctx.imageSmoothingQuality = 'high';
    const sq = centredSquare(bitmap.width, bitmap.height);
    ctx.drawImage(bitmap, sq.left, sq.top, sq.side, sq.side, 0, 0, AVATAR_SIDE, AVATAR_SIDE);
    return canvas.toDataURL('image/png');
  } finally {
    bitmap.close();
  }
}
