// Rules of the account settings panel that decide before anything reaches the account server.
import { validateUsernameClient } from './auth-api';

export type UsernameState = { kind: 'idle' } | { kind: 'checking' } | { kind: 'ok' } | { kind: 'bad'; message: string };

/** What the entered username needs: a verdict now, or an availability question to the server. */
export function usernameLocalVerdict(
  entered: string,
  current: string | null,
): UsernameState | { kind: 'ask'; name: string } {
  const name = entered.trim();
  const problem = validateUsernameClient(name);
  if (problem) return { kind: 'bad', message: problem };
  if (name === current) return { kind: 'idle' };
  return { kind: 'ask', name };
}

export function usernameHint(state: UsernameState): string {
  switch (state.kind) {
    case 'checking':
      return '检查中…';
    case 'ok':
      return '✓ 可用';
    case 'bad':
      return state.message;
    default:
      return '字母开头, 6-20 字符 · 仅字母 / 数字 / 下划线 / 短横线 · 全站唯一';
  }
}

export interface AlertText {
  title: string;
  message: string;
}

export function passwordProblem(first: string, second: string): AlertText | null {
  if (first.length < 8) return { title: '密码太短', message: '至少 8 字符' };
  if (first !== second) return { title: '两次输入不一致', message: '请确认新密码后再保存' };
  return null;
}

export const MAX_CUSTOM_SOUND_BYTES = 512 * 1024;

export function soundFileProblem(file: { type: string; size: number }): AlertText | null {
  if (!file.type.startsWith('audio/')) return { title: '格式不支持', message: '请上传 mp3 / wav / ogg 等音频' };
  if (file.size > MAX_CUSTOM_SOUND_BYTES) return { title: '文件太大', message: '请用 ≤ 512 KB 的短音 (1-3 秒)' };
  return null;
}

/** An empty nickname clears it. */
export function nicknameToSend(entered: string): string | null {
  const name = entered.trim();
  return name === '' ? null : name;
}

/** The label shown for the user: the nickname unless it is null. */
export function userLabel(user: { display_name: string | null; email: string }): string {
  return user.display_name === null ? user.email : user.display_name;
}
