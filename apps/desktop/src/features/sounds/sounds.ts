// The notification sound: four tones synthesised with Web Audio (no sound files), silence, or
// the user's own audio file, chosen once for the whole page and kept on the device.
import { readLocal, removeLocal, writeLocal } from '../../lib/local-settings';

export type SoundId = 'ding' | 'chime' | 'tap' | 'ringer' | 'none' | 'custom';

export interface SoundMeta {
  id: SoundId;
  label: string;
  description: string;
}

export const BUILTIN_SOUNDS: readonly SoundMeta[] = [
  { id: 'ding', label: 'Ding · 清亮短音', description: '默认 · 钢琴 G5 一拍' },
  { id: 'chime', label: 'Chime · 双音和弦', description: '苹果风 · 优雅' },
  { id: 'tap', label: 'Tap · 轻击', description: '低调 · 不打扰' },
  { id: 'ringer', label: 'Ringer · 电话铃', description: '更明显 · 不在前台时' },
  { id: 'none', label: '静音', description: '只弹通知不响' },
];

const SOUND_KEY = 'velmora.notify.sound';
const CUSTOM_KEY = 'velmora.notify.custom-sound';
const SOUND_IDS: readonly string[] = ['ding', 'chime', 'tap', 'ringer', 'none', 'custom'];
const CUSTOM_VOLUME = 0.7;

/** One tone: frequency (Hz), start offset and duration (s), peak gain, wave form. */
export interface Tone {
  f: number;
  s: number;
  d: number;
  p: number;
  wave: OscillatorType;
}

const tone = (f: number, s: number, d: number, p = 0.25, wave: OscillatorType = 'sine'): Tone => ({ f, s, d, p, wave });

export const SOUND_TONES: Record<'ding' | 'chime' | 'tap' | 'ringer', Tone[]> = {
  ding: [tone(880, 0, 0.45, 0.3), tone(1320, 0.02, 0.35, 0.18)],
  chime: [tone(660, 0, 0.5, 0.25), tone(990, 0.08, 0.6, 0.22)],
  tap: [tone(380, 0, 0.12, 0.4, 'triangle')],
  ringer: [tone(800, 0, 0.15, 0.32), tone(800, 0.2, 0.15, 0.32), tone(1000, 0.45, 0.5, 0.35)],
};

export function getSoundPref(): SoundId {
  const stored = readLocal(SOUND_KEY);
  return stored !== null && SOUND_IDS.includes(stored) ? (stored as SoundId) : 'ding';
}

export function setSoundPref(id: SoundId): void {
  writeLocal(SOUND_KEY, id);
}

export function setCustomSoundDataUrl(dataUrl: string): void {
  writeLocal(CUSTOM_KEY, dataUrl);
}

export function hasCustomSound(): boolean {
  const stored = readLocal(CUSTOM_KEY);
  return stored !== null && stored !== '';
}

export function clearCustomSound(): void {
  removeLocal(CUSTOM_KEY);
}

type AudioContextCtor = new () => AudioContext;

// The page's one audio context, made on the first synthesised sound.
let context: AudioContext | null = null;

function audioContextCtor(): AudioContextCtor | null {
  const g = globalThis as unknown as { AudioContext?: AudioContextCtor; webkitAudioContext?: AudioContextCtor };
  return g.AudioContext ?? g.webkitAudioContext ?? null;
}

function getContext(): AudioContext | null {
  if (context) return context;
  const Ctor = audioContextCtor();
  if (!Ctor) return null;
  try {
    context = new Ctor();
  } catch {
    return null; // tried again on the next sound
  }
  return context;
}

/** Schedules one tone from time t: a 10 ms linear attack, then an exponential fall. */
export function scheduleTone(ctx: BaseAudioContext, t: number, x: Tone): void {
  const osc = ctx.createOscillator();
  const gain = ctx.createGain();
  osc.type = x.wave;
  osc.frequency.value = x.f;
  osc.connect(gain);
  gain.connect(ctx.destination);
  const start = t + x.s;
  gain.gain.setValueAtTime(0, start);
  gain.gain.linearRampToValueAtTime(x.p, start + 0.01);
  gain.gain.exponentialRampToValueAtTime(0.0001, start + x.d);
  osc.start(start);
  osc.stop(start + x.d + 0.05);
}

async function playCustom(): Promise<void> {
  const dataUrl = readLocal(CUSTOM_KEY);
  if (!dataUrl || typeof Audio === 'undefined') return;
  try {
    const audio = new Audio(dataUrl);
    audio.volume = CUSTOM_VOLUME;
    // A refused playback (the autoplay rule, an unplayable file) stays silent.
    void audio.play()?.catch(() => {});
  } catch {
    // no audio element: silent
  }
}

/** Plays a sound; completes once it has been started. Never fails. */
export async function playSound(id: SoundId): Promise<void> {
  if (id === 'none') return;
  if (id === 'custom') return playCustom();
  const tones = SOUND_TONES[id];
  if (!tones) return;
  const ctx = getContext();
  if (!ctx) return;
  if (ctx.state === 'suspended') {
    try {
      await ctx.resume();
    } catch {
      return;
    }
  }
  try {
    const t = ctx.currentTime;
    for (const x of tones) scheduleTone(ctx, t, x);
  } catch {
    // a failing audio graph stays silent
  }
}
