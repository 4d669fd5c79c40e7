// The sounds' public face: the built-in sounds, the user's choice and custom sounds, and playing one.
export {
  BUILTIN_SOUNDS,
  clearCustomSound,
  getSoundPref,
  hasCustomSound,
  playSound,
  setCustomSoundDataUrl,
  setSoundPref,
  type SoundId,
} from './sounds';
