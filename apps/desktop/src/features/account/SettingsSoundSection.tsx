// The "通知铃声" section: pick, preview and upload the notification sound.
import { useRef, useState, type ChangeEvent } from 'react';
import { soundFileProblem } from './account-settings';
import { blobToDataUrl } from '../../lib/bytes';
import {
  BUILTIN_SOUNDS,
  clearCustomSound,
  getSoundPref,
  hasCustomSound,
  playSound,
  setCustomSoundDataUrl,
  setSoundPref,
  type SoundId,
} from '../sounds';
import { useDialog } from '../../hooks/use-dialog';
import { errorText } from '../../lib/error-text';

interface RowProps {
  id: SoundId;
  label: string;
  description: string;
  chosen: boolean;
  onChoose: () => void;
  onRemove?: () => void;
}

function SoundRow({ id, label, description, chosen, onChoose, onRemove }: RowProps) {
  return (
    <li className={'sound-list__item' + (chosen ? ' is-active' : '')}>
      <label className="sound-list__row">
        <input type="radio" name="velmora-sound" checked={chosen} onChange={onChoose} />
        <span className="sound-list__main">
          <strong>{label}</strong>
          <span className="muted small">{description}</span>
        </span>
        {/* Preview and removal sit inside the label: keep their clicks from choosing the row. */}
        <button
          type="button"
          className="link-btn"
          onClick={(e) => {
            e.preventDefault();
            void playSound(id);
          }}
        >
          试听
        </button>
        {onRemove && (
          <button
            type="button"
            className="link-btn link-btn--danger"
            onClick={(e) => {
              e.preventDefault();
              onRemove();
            }}
          >
            移除
          </button>
        )}
      </label>
    </li>
  );
}

export function SettingsSoundSection() {
  const dialog = useDialog();
  const [chosen, setChosen] = useState<SoundId>(() => getSoundPref());
  const [custom, setCustom] = useState(() => hasCustomSound());
  const picker = useRef<HTMLInputElement>(null);

  const choose = (id: SoundId) => {
    setChosen(id);
    setSoundPref(id);
    void playSound(id);
  };

  const onPick = async (e: ChangeEvent<HTMLInputElement>) => {
    const file = e.target.files?.[0];
    e.target.value = '';
    if (!file) return;
    const problem = soundFileProblem(file);
    if (problem) return dialog.alert(problem);
    try {
      setCustomSoundDataUrl(await blobToDataUrl(file));
    } catch (err) {
      return dialog.alert({ title: '上传失败', message: errorText(err) });
    }
    setCustom(true);
    choose('custom');
  };

  const removeCustom = () => {
    clearCustomSound();
    setCustom(false);
    if (chosen === 'custom') choose('ding');
  };

  return (
    <section className="settings__section">
      <h3>通知铃声</h3>
      <p className="muted small">新消息进来时播。每个频道可单独设静音 / 仅 @我 (Room 顶部 🔔)。</p>
      <ul className="sound-list">
        {BUILTIN_SOUNDS.map((s) => (
          <SoundRow
            key={s.id}
            id={s.id}
            label={s.label}
            description={s.description}
            chosen={chosen === s.id}
            onChoose={() => choose(s.id)}
          />
        ))}
        {custom && (
          <SoundRow
            id="custom"
            label="自定义"
            description="已上传 (存本地, 不上传服务端)"
            chosen={chosen === 'custom'}
            onChoose={() => choose('custom')}
            onRemove={removeCustom}
          />
        )}
      </ul>
      <button type="button" className="link-btn" onClick={() => picker.current?.click()}>
        上传自定义铃声…
      </button>
      <input ref={picker} type="file" accept="audio/*" hidden onChange={(e) => void onPick(e)} />
    </section>
  );
}
