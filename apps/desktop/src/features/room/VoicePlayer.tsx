// A small audio player for voice messages and audio files.
import { useRef, useState, type MouseEvent, type TouchEvent } from 'react';

export function formatSeconds(s: number): string {
  if (!Number.isFinite(s) || s < 0) return '0:00';
  const whole = Math.floor(s);
  return Math.floor(whole / 60) + ':' + String(whole % 60).padStart(2, '0');
}

export function VoicePlayer({ src, name }: { src: string; name: string }) {
  const audio = useRef<HTMLAudioElement>(null);
  const bar = useRef<HTMLDivElement>(null);
  const [playing, setPlaying] = useState(false);
  const [pos, setPos] = useState(0);
  const [dur, setDur] = useState(0);
  const [muted, setMuted] = useState(false);
  const dragging = useRef(false);
  const ratio = dur > 0 ? Math.min(1, pos / dur) : 0;

  const readDuration = () => {
    const d = audio.current?.duration;
    setDur(d && Number.isFinite(d) ? d : (d ?? 0));
  };

  const toggle = () => {
    const el = audio.current;
    if (!el) return;
    if (playing) {
      el.pause();
      setPlaying(false);
      return;
    }
    el.play().then(
      () => setPlaying(true),
      () => setPlaying(false),
    );
  };

  const seek = (clientX: number) => {
    const el = audio.current;
    const box = bar.current?.getBoundingClientRect();
    if (!el || !box || !(dur > 0) || !Number.isFinite(dur)) return;
    const r = Math.min(1, Math.max(0, (clientX - box.left) / box.width));
    el.currentTime = r * dur;
    setPos(r * dur);
  };

  const onMouseDown = (e: MouseEvent) => {
    dragging.current = true;
    seek(e.clientX);
  };
  const onTouchStart = (e: TouchEvent) => {
    dragging.current = true;
    if (e.touches[0]) seek(e.touches[0].clientX);
  };
  const stopDrag = () => {
    dragging.current = false;
  };

  return (
    <div className="voice-player">
      <audio
        ref={audio}
        src={src}
        preload="metadata"
        onTimeUpdate={() => {
          if (!dragging.current && audio.current) setPos(audio.current.currentTime);
        }}
        onLoadedMetadata={readDuration}
        onDurationChange={readDuration}
        onEnded={() => {
          setPlaying(false);
          setPos(0);
        }}
      />
      <div className="voice-player__main">
        <button
          type="button"
          className="voice-player__btn voice-player__play"
          aria-label={playing ? '暂停' : '播放'}
          onClick={toggle}
        >
          {playing ? '❚❚' : '▶'}
        </button>
        <span className="voice-player__time">
          {formatSeconds(pos)}
          <span className="voice-player__time-sep">/</span>
          {formatSeconds(dur)}
        </span>
        <div
          ref={bar}
          className="voice-player__progress"
          role="slider"
          aria-valuemin={0}
          aria-valuemax={dur}
          aria-valuenow={pos}
          onMouseDown={onMouseDown}
          onMouseMove={(e) => dragging.current && seek(e.clientX)}
          onMouseUp={stopDrag}
          onMouseLeave={stopDrag}
          onTouchStart={onTouchStart}
          onTouchMove={(e) => dragging.current && e.touches[0] && seek(e.touches[0].clientX)}
          onTouchEnd={stopDrag}
        >
          <span className="voice-player__track" />
          <span className="voice-player__fill" style={{ width: ratio * 100 + '%' }} />
          <span className="voice-player__thumb" style={{ left: ratio * 100 + '%' }} />
        </div>
        <button
          type="button"
          className="voice-player__btn voice-player__mute"
          title={muted ? '取消静音' : '静音'}
          aria-label={muted ? '取消静音' : '静音'}
          onClick={() => {
            if (!audio.current) return;
            audio.current.muted = !audio.current.muted;
            setMuted(audio.current.muted);
          }}
        >
          {muted ? '🔇' : '🔊'}
        </button>
      </div>
      <div className="voice-player__name muted small">{name}</div>
    </div>
  );
}
