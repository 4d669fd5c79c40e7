// The composer's mention menu logic: finding the "@" token at the caret, the candidates and the
// two filters. The composer counts rows with the same functions the menu draws from.
import type { RoomAdapter, UsageOption } from '../account';

export type MentionStage = 'adapter' | 'args';

export interface MentionState {
  stage: MentionStage;
  start: number;
  end: number;
  query: string;
  adapter?: RoomAdapter;
}

const FALLBACK_DESCRIPTIONS: Record<string, string> = {
  echo: '回声测试 · auto, 无需审批',
  claude: 'Claude Code · 写代码 / 跑命令 · confirm-each',
  codex: 'OpenAI Codex CLI · 代码生成 / 编辑 · confirm-each',
};

export function adapterMeta(id: string): { id: string; description: string } {
  return { id, description: FALLBACK_DESCRIPTIONS[id] ?? '（无描述, 自定义 adapter）' };
}

/** The room's adapters, or the plain ids derived from the conversation when there are none. */
export function candidateAdapters(adapters: RoomAdapter[] | undefined, suggestions: string[]): RoomAdapter[] {
  if (adapters && adapters.length > 0) return adapters;
  return suggestions.map((id) => ({ id, description: null, usages: [], trust_scope: '' }));
}

const isWhite = (c: string) => /\s/.test(c);

/** The mention token that ends at the caret, or null when the caret is not in one. */
export function detectMention(v: string, caret: number, candidates: RoomAdapter[]): MentionState | null {
  for (let i = caret - 1; i >= 0; i--) {
    const c = v[i];
    if (c === '\n') return null;
    if (c !== '@') continue;
    if (i > 0 && !isWhite(v[i - 1])) return null;
    const after = v.slice(i + 1, caret);
    const blank = after.indexOf(' ');
    if (blank < 0) return { stage: 'adapter', start: i, end: caret, query: after };
    const id = after.slice(0, blank);
    const args = after.slice(blank + 1);
    if (args.includes(' ') || args.includes('\n')) return null;
    const adapter = candidates.find((a) => a.id === id);
    if (!adapter || adapter.usages.length === 0) return null;
    return { stage: 'args', start: i + 1 + id.length + 1, end: caret, query: args, adapter };
  }
  return null;
}

export function filterAdapters(candidates: RoomAdapter[], query: string): RoomAdapter[] {
  const q = query.toLowerCase();
  return candidates.filter((a) => a.id.toLowerCase().includes(q));
}

export function filterUsages(usages: UsageOption[], query: string): UsageOption[] {
  if (query === '') return usages;
  const q = query.toLowerCase();
  return usages.filter((u) => u.label.toLowerCase().includes(q) || u.template.toLowerCase().includes(q));
}

export function candidateCount(mention: MentionState | null, candidates: RoomAdapter[]): number {
  if (!mention) return 0;
  if (mention.stage === 'adapter') return filterAdapters(candidates, mention.query).length;
  return filterUsages(mention.adapter?.usages ?? [], mention.query).length;
}

/** The text after replacing start..end with the insertion, and the caret behind it. */
export function replaceRange(
  text: string,
  start: number,
  end: number,
  insert: string,
): { text: string; caret: number } {
  return { text: text.slice(0, start) + insert + text.slice(end), caret: start + insert.length };
}

/** What focusAgent makes of the field's text. */
export function focusAgentText(text: string, adapterId: string): string {
  const prefix = '@' + adapterId + ' ';
  if (text.trimStart().startsWith(prefix)) return text;
  if (text.trim() === '') return prefix + 'interactive ';
  return prefix + 'interactive ' + text.trim();
}

/** The file name of a voice recording stopped at the given time. */
export function voiceFileName(at: Date): string {
  return 'voice-' + at.toISOString().replace(/[:.]/g, '-') + '.webm';
}

/** The attachment kind and type of a chosen file, or null for a file that is skipped. */
export function classifyFile(type: string, name: string): { kind: 'image' | 'audio' | 'html'; mime: string } | null {
  if (type.startsWith('image/')) return { kind: 'image', mime: type };
  if (type.startsWith('audio/')) return { kind: 'audio', mime: type };
  if (type === 'text/html' || /\.(html|htm|xhtml)$/i.test(name)) return { kind: 'html', mime: 'text/html' };
  return null;
}

/** The alert text for a microphone failure, from the error's name and message. */
export function microphoneFailureText(failure: string): string {
  if (failure.includes('NotAllowed') || failure.includes('denied')) {
    return '请到 系统设置 → 隐私与安全性 → 麦克风 里打开 Velmora 的权限, 然后重启 Velmora 再试。';
  }
  if (failure.includes('NotFound')) return '没找到可用的麦克风设备。';
  return '录音失败：' + failure;
}
