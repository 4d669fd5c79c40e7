// The runs this page's own user summoned. The relay names no caller in a run's output, so the
// page remembers each summon it sends ("@adapter prompt") and gives it to the first new run of
// that adapter that appears within a minute. A run summoned here may take the keyboard focus when
// its block is first shown (only one in an interactive terminal), and only its view answers the
// program's terminal queries; every other member's view of it only shows.

import type { SummonMode } from '../terminal';

/** How long a sent summon waits for its run's first output (an approval alone may take 30 s). */
export const SUMMON_CLAIM_MS = 60_000;

const SUMMON = /^@([^\s@]+)\s([\s\S]*)$/;
const TERMINAL_WORDS = ['terminal', '--terminal', 'interactive', '--interactive'];

/** The prompt's leading word asks a command-line adapter for an interactive terminal. */
export function asksForTerminal(prompt: string): boolean {
  const t = prompt.trimStart();
  return TERMINAL_WORDS.some((word) => t === word || t.startsWith(word + ' '));
}

/** The adapter and mode of a chat text that summons one, or null for any other text. */
export function summonOf(text: string): { adapterId: string; mode: SummonMode } | null {
  const m = SUMMON.exec(text);
  if (!m) return null;
  return { adapterId: m[1], mode: asksForTerminal(m[2]) ? 'terminal' : 'one-shot' };
}

interface PendingSummon {
  adapterId: string;
  mode: SummonMode;
  at: number;
}

/** The summons of one room opening that no run has claimed yet, oldest first. */
export class OwnSummons {
  private pending: PendingSummon[] = [];

  /** A chat text this page sends; a summon among them waits for its run. */
  sent(text: string, at: number): void {
    const summon = summonOf(text);
    if (summon) this.pending.push({ ...summon, at });
  }

  /** The mode of the oldest waiting summon of the adapter, which a new run takes; null: not ours. */
  claim(adapterId: string, at: number): SummonMode | null {
    this.pending = this.pending.filter((s) => at - s.at <= SUMMON_CLAIM_MS);
    const index = this.pending.findIndex((s) => s.adapterId === adapterId);
    if (index < 0) return null;
    const [taken] = this.pending.splice(index, 1);
    return taken.mode;
  }
}
