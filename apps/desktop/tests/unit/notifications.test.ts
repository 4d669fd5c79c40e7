import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// The notification and sound modules keep one audio context per page life: each test loads them afresh.
async function load() {
  vi.resetModules();
  const notifications = await import('../../src/features/account/notifications');
  const sounds = await import('../../src/features/sounds/sounds');
  return { ...notifications, ...sounds };
}

/** A Web Audio stand-in that records every scheduled tone. */
class FakeAudioContext {
  static made = 0;
  static tones: { type: string; f: number; start: number; stop: number; gain: [string, number, number][] }[] = [];
  state: 'running' | 'suspended' = 'suspended';
  currentTime = 10;
  destination = {};
  constructor() {
    FakeAudioContext.made++;
  }
  async resume() {
    this.state = 'running';
  }
  createGain() {
    const events: [string, number, number][] = [];
    return {
      connect() {},
      gain: {
        setValueAtTime: (v: number, t: number) => events.push(['set', v, t]),
        linearRampToValueAtTime: (v: number, t: number) => events.push(['linear', v, t]),
        exponentialRampToValueAtTime: (v: number, t: number) => events.push(['exp', v, t]),
      },
      events,
    };
  }
  createOscillator() {
    const tone = { type: '', f: 0, start: 0, stop: 0, gain: [] as [string, number, number][] };
    FakeAudioContext.tones.push(tone);
    return {
      set type(t: string) {
        tone.type = t;
      },
      frequency: {
        set value(f: number) {
          tone.f = f;
        },
      },
      connect(g: { events: [string, number, number][] }) {
        tone.gain = g.events;
      },
      start: (t: number) => (tone.start = t),
      stop: (t: number) => (tone.stop = t),
    };
  }
}

class FakeNotification {
  static permission: string = 'granted';
  static shown: { title: string; body?: string; icon?: string; tag?: string }[] = [];
  static refuse = false;
  onclick: (() => void) | null = null;
  constructor(title: string, opts: { body?: string; icon?: string; tag?: string }) {
    if (FakeNotification.refuse) throw new Error('refused');
    FakeNotification.shown.push({ title, ...opts });
  }
  close() {}
}

let visibility: 'visible' | 'hidden' = 'visible';

beforeEach(() => {
  localStorage.clear();
  FakeAudioContext.made = 0;
  FakeAudioContext.tones = [];
  FakeNotification.shown = [];
  FakeNotification.permission = 'granted';
  FakeNotification.refuse = false;
  visibility = 'visible';
  vi.stubGlobal('AudioContext', FakeAudioContext);
  vi.stubGlobal('Notification', FakeNotification);
  vi.stubGlobal('document', {
    get visibilityState() {
      return visibility;
    },
  });
});
afterEach(() => vi.unstubAllGlobals());

const tonesPlayed = () => FakeAudioContext.tones.map((t) => t.f);

describe('notification decision', () => {
  it.each([
    // mode, mentionedMe, page visible, permission, sound played, notification shown
    ['all', false, true, 'granted', true, false],
    ['all', false, false, 'granted', true, true],
    ['all', false, false, 'default', true, false],
    ['mentions', false, false, 'granted', false, false],
    ['mentions', true, true, 'granted', true, false],
    ['muted', true, false, 'granted', false, false],
  ] as const)(
    'mode %s, mentioned %s, visible %s, permission %s',
    async (mode, mentionedMe, visible, permission, sound, shown) => {
      const m = await load();
      m.setRoomNotifyMode('r1', mode);
      visibility = visible ? 'visible' : 'hidden';
      FakeNotification.permission = permission;
      await m.maybeNotify({ roomId: 'r1', title: '@coder 完成', body: '# r1', mentionedMe });
      expect(tonesPlayed().length > 0).toBe(sound);
      expect(FakeNotification.shown.length > 0).toBe(shown);
      if (shown)
        expect(FakeNotification.shown[0]).toEqual({
          title: '@coder 完成',
          body: '# r1',
          icon: '/favicon.png?v=2',
          tag: 'velmora-r1',
        });
    },
  );

  it('still notifies silently with the sound "none", and still rings when the notification is refused', async () => {
    const m = await load();
    visibility = 'hidden';
    m.setSoundPref('none');
    await m.maybeNotify({ roomId: 'r', title: 't', body: 'b' });
    expect(FakeNotification.shown).toHaveLength(1);
    expect(tonesPlayed()).toEqual([]);

    m.setSoundPref('tap');
    FakeNotification.refuse = true;
    await m.maybeNotify({ roomId: 'r', title: 't', body: 'b' });
    expect(tonesPlayed()).toEqual([380]);
  });

  it('keeps room modes in one stored object, without an entry for "all", and survives a broken value', async () => {
    const m = await load();
    m.setRoomNotifyMode('a', 'muted');
    m.setRoomNotifyMode('b', 'mentions');
    expect(JSON.parse(localStorage.getItem('velmora.notify.room-prefs')!)).toEqual({ a: 'muted', b: 'mentions' });
    m.setRoomNotifyMode('a', 'all');
    expect(JSON.parse(localStorage.getItem('velmora.notify.room-prefs')!)).toEqual({ b: 'mentions' });
    expect([m.getRoomNotifyMode('a'), m.getRoomNotifyMode('b')]).toEqual(['all', 'mentions']);
    localStorage.setItem('velmora.notify.room-prefs', '{not json');
    expect(m.getRoomNotifyMode('b')).toBe('all');
    m.setRoomNotifyMode('c', 'muted');
    expect(JSON.parse(localStorage.getItem('velmora.notify.room-prefs')!)).toEqual({ c: 'muted' });
  });

  it.each([
    ['hi @Alice', { username: 'alice' }, true],
    ['hi @ALICEWONDER', { username: 'alice' }, true],
    ['hi alice', { username: 'alice' }, false],
    ['ping @爱丽丝', { username: 'alice', display_name: '爱丽丝' }, true],
    ['to @u_123', { id: 'u_123' }, true],
    ['just @', { username: '', display_name: null }, false],
  ])('mention test %j', async (text, names, expected) => {
    const m = await load();
    expect(m.textMentions(text, names)).toBe(expected);
  });

  it('cuts a body after 80 code units', async () => {
    const m = await load();
    expect(m.notifyBody('x'.repeat(80))).toBe('x'.repeat(80));
    expect(m.notifyBody('x'.repeat(81))).toBe('x'.repeat(80) + '…');
  });

  it('asks for permission only while undecided, and reads a missing facility as denied', async () => {
    const m = await load();
    const ask = vi.fn(async () => 'granted');
    Object.assign(FakeNotification, { requestPermission: ask });
    FakeNotification.permission = 'denied';
    expect(await m.requestNotifyPermission()).toBe('denied');
    FakeNotification.permission = 'default';
    expect(await m.requestNotifyPermission()).toBe('granted');
    expect(ask).toHaveBeenCalledTimes(1);
    ask.mockRejectedValueOnce(new Error('blocked'));
    expect(await m.requestNotifyPermission()).toBe('denied');
    vi.stubGlobal('Notification', undefined);
    expect(await m.requestNotifyPermission()).toBe('denied');
  });
});

describe('sounds', () => {
  it('schedules each built-in sound as its tones on one shared, resumed context', async () => {
    const m = await load();
    await m.playSound('ding');
    expect(FakeAudioContext.tones).toEqual([
      {
        type: 'sine',
        f: 880,
        start: 10,
        stop: 10.5,
        gain: [
          ['set', 0, 10],
          ['linear', 0.3, 10.01],
          ['exp', 0.0001, 10.45],
        ],
      },
      {
        type: 'sine',
        f: 1320,
        start: 10.02,
        stop: expect.closeTo(10.42, 9),
        gain: [
          ['set', 0, 10.02],
          ['linear', 0.18, expect.closeTo(10.03, 9)],
          ['exp', 0.0001, expect.closeTo(10.37, 9)],
        ],
      },
    ]);
    FakeAudioContext.tones = [];
    await m.playSound('ringer');
    await m.playSound('chime');
    await m.playSound('tap');
    expect(tonesPlayed()).toEqual([800, 800, 1000, 660, 990, 380]);
    expect(FakeAudioContext.tones.at(-1)!.type).toBe('triangle');
    expect(FakeAudioContext.made).toBe(1);
  });

  it('reads an unknown preference as "ding", plays nothing for "custom" without a file, and is silent without Web Audio', async () => {
    const m = await load();
    expect(m.getSoundPref()).toBe('ding');
    localStorage.setItem('velmora.notify.sound', 'trumpet');
    expect(m.getSoundPref()).toBe('ding');
    m.setSoundPref('custom');
    expect(m.getSoundPref()).toBe('custom');
    expect(m.hasCustomSound()).toBe(false);
    await m.playSound('custom');
    expect(tonesPlayed()).toEqual([]);
    m.setCustomSoundDataUrl('data:audio/wav;base64,AAAA');
    expect(m.hasCustomSound()).toBe(true);
    m.clearCustomSound();
    expect(m.hasCustomSound()).toBe(false);

    vi.stubGlobal('AudioContext', undefined);
    const fresh = await load();
    await expect(fresh.playSound('ding')).resolves.toBeUndefined();
    expect(fresh.BUILTIN_SOUNDS.map((s) => s.id)).toEqual(['ding', 'chime', 'tap', 'ringer', 'none']);
  });

  it('plays a stored custom file at volume 0.7 and ignores a refused playback', async () => {
    const played: { src: string; volume: number }[] = [];
    vi.stubGlobal(
      'Audio',
      class {
        volume = 1;
        constructor(public src: string) {}
        play() {
          played.push({ src: this.src, volume: this.volume });
          return Promise.reject(new Error('autoplay'));
        }
      },
    );
    const m = await load();
    m.setCustomSoundDataUrl('data:audio/wav;base64,AAAA');
    await m.playSound('custom');
    expect(played).toEqual([{ src: 'data:audio/wav;base64,AAAA', volume: 0.7 }]);
  });
});
