// The one mapping from a caught failure to the text shown for it.
import { describe, expect, it } from 'vitest';
import { errorText, type ErrorTextOptions } from '../../src/lib/error-text';

const unprintable = {
  toString() {
    throw new Error('no text form');
  },
};

describe('errorText', () => {
  it.each<[string, unknown, ErrorTextOptions, string]>([
    ['an Error: its message', new Error('盘满了'), {}, '盘满了'],
    ['an Error without a message: its name', new TypeError(''), {}, 'TypeError'],
    ['an Error, named', new TypeError('Failed to fetch'), { named: true }, 'TypeError: Failed to fetch'],
    ['a text as it is', 'tandrel_start: not found', {}, 'tandrel_start: not found'],
    ['anything else in its text form', 42, {}, '42'],
    ['a value whose text form throws', unprintable, {}, '[object Object]'],
    ['a fixed text for what is not an Error', 'boom', { otherwise: '未知错误' }, '未知错误'],
    ['an Error keeps its message beside a fixed text', new Error('plain'), { otherwise: '未知错误' }, 'plain'],
    ['a text made from what is not an Error', { code: 7 }, { otherwise: (v) => JSON.stringify(v) }, '{"code":7}'],
  ])('%s', (_name, err, options, want) => {
    expect(errorText(err, options)).toBe(want);
  });
});
