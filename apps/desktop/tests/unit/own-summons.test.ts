import { describe, expect, it } from 'vitest';
import { asksForTerminal, OwnSummons, SUMMON_CLAIM_MS, summonOf } from '../../src/features/room/own-summons';

describe('summons this page sends', () => {
  it('reads the adapter and whether the prompt asks for an interactive terminal', () => {
    const cases: [string, ReturnType<typeof summonOf>][] = [
      ['@bash terminal', { adapterId: 'bash', mode: 'terminal' }],
      ['@bash   interactive  git status', { adapterId: 'bash', mode: 'terminal' }],
      ['@bash --terminal', { adapterId: 'bash', mode: 'terminal' }],
      ['@bash --interactive x', { adapterId: 'bash', mode: 'terminal' }],
      ['@bash terminals', { adapterId: 'bash', mode: 'one-shot' }],
      ['@bash ls terminal', { adapterId: 'bash', mode: 'one-shot' }],
      ['@claude fix it', { adapterId: 'claude', mode: 'one-shot' }],
      ['@bash\tinteractive', { adapterId: 'bash', mode: 'terminal' }],
      ['hello @bash terminal', null],
      ['@bash', null],
      ['@ba@sh terminal', null],
    ];
    for (const [text, expected] of cases) expect(summonOf(text), text).toEqual(expected);
    expect(asksForTerminal('interactive\tx')).toBe(false);
  });

  it('gives each summon to the first new run of its adapter, oldest first, within a minute', () => {
    const own = new OwnSummons();
    own.sent('@bash terminal', 0);
    own.sent('just chat', 0);
    own.sent('@bash ls', 10);
    own.sent('@echo hi', 20);
    expect(own.claim('other', 30)).toBeNull();
    expect(own.claim('bash', 40)).toBe('terminal');
    expect(own.claim('bash', 50)).toBe('one-shot');
    expect(own.claim('bash', 60)).toBeNull();
    // A summon whose run never came is not given to a run that appears much later.
    expect(own.claim('echo', 20 + SUMMON_CLAIM_MS + 1)).toBeNull();
  });
});
