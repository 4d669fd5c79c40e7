// The rules behind the room screens: mention detection and filters, the message list's runs
// and day labels, the room list's order, labels and ids, and the members panel's entries.
import { describe, expect, it } from 'vitest';
import type { RoomAdapter } from '../../src/features/account/auth-api';
import {
  candidateAdapters,
  candidateCount,
  classifyFile,
  detectMention,
  filterAdapters,
  filterUsages,
  focusAgentText,
  microphoneFailureText,
  voiceFileName,
} from '../../src/features/room/mention';
import { formatDivider, layoutMessages, uniqueKey } from '../../src/features/room/message-layout';
import {
  menuPosition,
  roomTimeLabel,
  slugify,
  sortRooms,
  suffixedId,
  toSummary,
  unreadText,
} from '../../src/features/room/room-list';
import {
  chooseDevice,
  directRoomId,
  memberEntries,
  mentionSuggestions,
  profileTargets,
} from '../../src/features/room/room-members';
import { newRoom } from '../../src/lib/storage';

const claude: RoomAdapter = {
  id: 'claude',
  description: null,
  trust_scope: 'confirm-each',
  usages: [
    { label: '-p', template: '-p "…"' },
    { label: 'interactive', template: 'interactive ' },
  ],
};
const codex: RoomAdapter = { id: 'codex', usages: [], trust_scope: 'auto' };
const cands = [claude, codex];

describe('mention detection', () => {
  it.each<[string, number | null, object | null]>([
    ['name@host', null, null],
    ['@', null, { stage: 'adapter', start: 0, query: '' }],
    ['hi @cl', null, { stage: 'adapter', start: 3, query: 'cl' }],
    ['x\n@co', null, { stage: 'adapter', start: 2, query: 'co' }],
    ['@cl\nmore', null, null],
    ['@claude -p', null, { stage: 'args', start: 8, query: '-p' }],
    ['@claude -p x', null, null],
    ['@Claude -p', null, null],
    ['@codex x', null, null],
    ['@claude -p and more', 10, { stage: 'args', start: 8, query: '-p' }],
  ])('%j', (text, caret, want) => {
    const got = detectMention(text, caret ?? text.length, cands);
    if (want === null) expect(got).toBeNull();
    else expect(got).toMatchObject(want);
  });

  it('filters adapters by id in any case and usages by label or template, and counts what is drawn', () => {
    expect(filterAdapters(cands, 'CL').map((a) => a.id)).toEqual(['claude']);
    expect(filterAdapters(cands, '').map((a) => a.id)).toEqual(['claude', 'codex']);
    expect(filterUsages(claude.usages, 'INTER').map((u) => u.label)).toEqual(['interactive']);
    expect(filterUsages(claude.usages, '"').map((u) => u.label)).toEqual(['-p']);
    expect(candidateCount(detectMention('@c', 2, cands), cands)).toBe(2);
    expect(candidateCount(detectMention('@claude ', 8, cands), cands)).toBe(2);
    expect(candidateCount(detectMention('@zz', 3, cands), cands)).toBe(0);
    expect(candidateAdapters([], ['echo'])).toEqual([{ id: 'echo', description: null, usages: [], trust_scope: '' }]);
    expect(candidateAdapters(cands, ['echo'])).toBe(cands);
  });

  it('writes focusAgent prompts, voice file names, file kinds and microphone failures', () => {
    expect(focusAgentText('', 'claude')).toBe('@claude interactive ');
    expect(focusAgentText('  fix it ', 'claude')).toBe('@claude interactive fix it');
    expect(focusAgentText('  @claude go', 'claude')).toBe('  @claude go');
    expect(voiceFileName(new Date(Date.UTC(2026, 0, 2, 9, 5, 17, 123)))).toBe('voice-2026-01-02T09-05-17-123Z.webm');
    expect(classifyFile('', 'PAGE.HTM')).toEqual({ kind: 'html', mime: 'text/html' });
    expect(classifyFile('audio/ogg', 'a.ogg')).toEqual({ kind: 'audio', mime: 'audio/ogg' });
    expect(classifyFile('application/pdf', 'a.pdf')).toBeNull();
    expect(microphoneFailureText('NotFoundError: none')).toBe('没找到可用的麦克风设备。');
    expect(microphoneFailureText('NotAllowedError: x')).toContain('麦克风 里打开');
    expect(microphoneFailureText('Boom: y')).toBe('录音失败：Boom: y');
  });
});

describe('message list layout', () => {
  const at = (h: number, m: number, s = 0) => new Date(2026, 4, 20, h, m, s).getTime();
  const item = (device: string, ts: number, isCard = false) => ({ device, ts, isCard });
  const isCard = (i: { isCard: boolean }) => i.isCard;

  it('starts a run for one sender within 3 minutes of the same day; cards and midnight break it', () => {
    const entries = layoutMessages(
      [
        item('peer', at(10, 0)),
        item('peer', at(10, 2, 59)),
        item('peer', at(10, 5, 59)),
        item('system', at(10, 6)),
        item('peer', at(10, 6, 30)),
        item('claude', at(10, 7), true),
        item('peer', at(10, 7, 30)),
        item('peer', at(23, 59)),
        item('peer', new Date(2026, 4, 21, 0, 0, 30).getTime()),
      ],
      isCard,
    );
    expect(entries.map((e) => (e.kind === 'divider' ? 'day' : e.compact ? 'c' : 'n'))).toEqual([
      'day',
      'n',
      'c',
      'n',
      'n',
      'n',
      'n',
      'n',
      'n',
      'day',
      'n',
    ]);
  });

  it('labels days as today, yesterday, a weekday up to six days back except Monday, else the date', () => {
    const now = new Date(2026, 4, 31, 15, 0).getTime(); // a Sunday
    const day = (d: number) => new Date(2026, 4, d, 12, 0).getTime();
    expect([31, 30, 28, 27, 25, 23].map((d) => formatDivider(day(d), now))).toEqual([
      '今天',
      '昨天',
      '周四',
      '周三',
      '5月25日',
      '5月23日',
    ]);
    expect(formatDivider(new Date(2026, 4, 27, 0, 0).getTime(), new Date(2026, 4, 31, 0, 30).getTime())).toBe('周三');
  });

  it('keys entries by id, counting repeats so no two siblings share a key', () => {
    const seen = new Map<string, number>();
    expect(['appr_i', 'sys_a', 'appr_i', 'x', 'appr_i', 'sys_a'].map((id) => uniqueKey(seen, id))).toEqual([
      'appr_i',
      'sys_a',
      'appr_i#1',
      'x',
      'appr_i#2',
      'sys_a#1',
    ]);
  });
});

describe('room list', () => {
  it('orders by activity with rooms without messages last by id, and labels cards', () => {
    const r = (id: string, ts: number | null) => ({ ...newRoom(id, id), lastMsgTs: ts });
    expect(sortRooms([r('a', null), r('b', 5), r('c', null), r('d', 9)]).map((x) => x.id)).toEqual([
      'd',
      'b',
      'a',
      'c',
    ]);
    const now = new Date(2026, 4, 20, 10, 0);
    const ago = (h: number) => now.getTime() - h * 3_600_000;
    expect([0.5, 20, 6 * 24, 7 * 24].map((h) => roomTimeLabel(ago(h), now))).toEqual([
      '09:30',
      '0天前',
      '6天前',
      '5/13',
    ]);
    expect(toSummary(newRoom('x', 'X'))).toEqual({
      id: 'x',
      name: 'X',
      lastMessage: '（暂无消息）',
      lastTs: '—',
      unread: 0,
      hasMention: false,
    });
    expect([unreadText(120, false), unreadText(0, true), unreadText(0, false), unreadText(3, false)]).toEqual([
      '99+',
      '@',
      null,
      '3',
    ]);
    expect(menuPosition(1190, 790, 1200, 800)).toEqual({ left: 1016, top: 666 });
  });

  it('derives ids from names', () => {
    expect(slugify('Hello World!')).toBe('hello-world');
    expect(slugify('结对 编程')).toBe('结对-编程');
    expect(slugify('!!!', 1_000_000)).toBe('room-' + (1_000_000).toString(36));
    expect(slugify('a'.repeat(40))).toHaveLength(32);
    expect(suffixedId('hello-world', 1_700_000_000_000)).toBe(
      'hello-world-' + (1_700_000_000_000).toString(36).slice(-4),
    );
  });
});

describe('room members', () => {
  it('builds direct room ids that both people compute the same', () => {
    expect(directRoomId('usr_AbC', 'usr_x')).toBe('dm-usr_abc-usr_x');
    expect(directRoomId('usr_x', 'usr_AbC')).toBe('dm-usr_abc-usr_x');
    expect(directRoomId('anon-1', 'anon-2')).toBe('dm-anon_1-anon_2');
  });

  it('lists self, adapters and peers with their labels, and picks the device', () => {
    const user = { id: 'usr_me', email: 'me@x.com', display_name: '', username: null, avatar_url: null };
    const peers = [
      { conn_id: 1, device_id: 'anon-abc' },
      { conn_id: 2, device_id: 'usr_0123456789ab' },
      { conn_id: 3, device_id: 'usr_known' },
    ];
    const profiles = new Map([
      ['usr_known', { id: 'usr_known', username: 'kk', display_name: 'Kay', avatar_url: '/a.png' }],
    ]);
    const list = memberEntries(
      user,
      'usr_me',
      [{ id: 'echo', description: '', usages: [], trust_scope: 'auto' }],
      peers,
      profiles,
    );
    expect(list.map((e) => [e.key, e.label, e.sublabel, e.kind])).toEqual([
      ['self', 'me@x.com', '当前账号', 'human'],
      ['agent-echo', 'echo', 'AI 终端', 'agent'],
      ['peer-1', '匿名用户', 'anon-abc', 'human'],
      ['peer-2', 'usr_012345', '在线', 'human'],
      ['peer-3', 'Kay', '在线', 'human'],
    ]);
    expect(memberEntries(null, 'anon-me', [], [], new Map())[0]).toMatchObject({ id: 'anon-me', label: '我' });
    expect(profileTargets(peers, profiles)).toEqual(['usr_0123456789ab']);
    expect(mentionSuggestions([{ id: 'a', device: 'zed', text: '', receivedAt: 0, isAgent: true }])).toEqual([
      'claude',
      'codex',
      'echo',
      'zed',
    ]);
    expect(chooseDevice('x', 'usr_me')).toBe('x');
    expect(chooseDevice(null, 'usr_me')).toBe('usr_me');
    const anon = chooseDevice(null, null);
    expect(anon).toMatch(/^anon-[0-9a-z]{6}$/);
    expect(chooseDevice('', '')).toBe(anon);
  });
});
