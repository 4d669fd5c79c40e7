import { describe, expect, it } from 'vitest';
import { avatarInitials, avatarShade, resolveAvatarSrc } from '../../src/lib/avatar';

describe('avatar', () => {
  it.each<[string, string | undefined, string]>([
    ['usr_1', '', '?'],
    ['  ', undefined, '?'],
    ['x', '  ab cd ', 'AB'],
    ['x', '主会话', '主会'],
    ['x', '😀abc', '😀A'],
    ['straße', undefined, 'ST'],
    ['ßx', undefined, 'SSX'],
  ])('initials of seed %j label %j are %j', (seed, label, initials) => {
    expect(avatarInitials(seed, label)).toBe(initials);
  });

  it.each([
    ['abc', 'rgb(144, 144, 144)'],
    ['default', 'rgb(175, 175, 175)'],
    ['', 'rgb(110, 110, 110)'],
  ])('shade of %j is %s', (seed, colour) => {
    expect(avatarShade(seed)).toBe(colour);
  });

  it('keeps shades in 110..189 for hashes that overflow', () => {
    for (const seed of ['usr_0123456789abcdef', 'a'.repeat(500), '房间-🙂-'.repeat(30)]) {
      const shade = Number(/rgb\((\d+),/.exec(avatarShade(seed))![1]);
      expect(shade).toBeGreaterThanOrEqual(110);
      expect(shade).toBeLessThanOrEqual(189);
    }
  });

  it.each([
    [null, null],
    ['', null],
    ['https://cdn/x.png', 'https://cdn/x.png'],
    ['data:image/png;base64,AA==', 'data:image/png;base64,AA=='],
    ['/avatars/usr_1.png?v=2', 'http://auth.test/avatars/usr_1.png?v=2'],
    ['relative.png', 'relative.png'],
  ])('picture address %j gives %j', (src, want) => {
    expect(resolveAvatarSrc(src, () => 'http://auth.test')).toBe(want);
  });
});
