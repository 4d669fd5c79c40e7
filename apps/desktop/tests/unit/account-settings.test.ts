import { describe, expect, it } from 'vitest';
import {
  nicknameToSend,
  passwordProblem,
  soundFileProblem,
  usernameHint,
  usernameLocalVerdict,
} from '../../src/features/account/account-settings';
import { avatarFileProblem, centredSquare } from '../../src/features/account/image';

describe('avatar picture', () => {
  it.each([
    [300, 200, { left: 50, top: 0, side: 200 }],
    [201, 100, { left: 50, top: 0, side: 100 }],
    [100, 301, { left: 0, top: 100, side: 100 }],
    [64, 64, { left: 0, top: 0, side: 64 }],
  ])('a %d × %d picture is cut to %j', (w, h, square) => {
    expect(centredSquare(w, h)).toEqual(square);
  });

  it('refuses non-pictures and files above 8 MiB', () => {
    const MiB = 1024 * 1024;
    expect(avatarFileProblem({ type: 'image/png', size: 8 * MiB })).toBeNull();
    expect(avatarFileProblem({ type: 'image/png', size: 8 * MiB + 1 })).toBe('图片太大 (> 8 MB), 请先压缩');
    expect(avatarFileProblem({ type: 'text/plain', size: 1 })).toBe('仅支持图片文件');
  });
});

describe('settings editors', () => {
  it.each([
    ['abc', 'Current', { kind: 'bad', message: '用户名长度必须 6-20 字符' }],
    ['', null, { kind: 'bad', message: '用户名长度必须 6-20 字符' }],
    ['1abcdefg', null, { kind: 'bad', message: '必须以字母开头' }],
    ['abc.defg', null, { kind: 'bad', message: '仅允许字母 / 数字 / 下划线 / 短横线' }],
    ['  Current_1 ', 'Current_1', { kind: 'idle' }],
    [' Newname-2', 'Current_1', { kind: 'ask', name: 'Newname-2' }],
  ])('username %j (current %j) gives %j', (entered, current, verdict) => {
    expect(usernameLocalVerdict(entered, current)).toEqual(verdict);
  });

  it('shows a hint for each username state', () => {
    expect(usernameHint({ kind: 'checking' })).toBe('检查中…');
    expect(usernameHint({ kind: 'ok' })).toBe('✓ 可用');
    expect(usernameHint({ kind: 'bad', message: '不可用' })).toBe('不可用');
    expect(usernameHint({ kind: 'idle' })).toMatch(/^字母开头/);
  });

  it('checks passwords, sounds and nicknames before sending', () => {
    expect(passwordProblem('1234567', '1234567')?.title).toBe('密码太短');
    expect(passwordProblem('12345678', '12345679')?.title).toBe('两次输入不一致');
    expect(passwordProblem('12345678', '12345678')).toBeNull();
    expect(soundFileProblem({ type: 'audio/ogg', size: 512 * 1024 })).toBeNull();
    expect(soundFileProblem({ type: 'audio/ogg', size: 512 * 1024 + 1 })?.title).toBe('文件太大');
    expect(soundFileProblem({ type: 'video/mp4', size: 10 })?.title).toBe('格式不支持');
    expect(nicknameToSend('   ')).toBeNull();
    expect(nicknameToSend(' 小明 ')).toBe('小明');
  });
});
