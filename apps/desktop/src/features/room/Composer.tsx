// The input area of a room: text with the mention menu, dictation, voice messages and files.
// Recording and dictation live in their own hooks; this component holds the text and the menu.
// All keys of the menu are handled here, so one Enter either picks a row or sends, never both.
import {
  forwardRef,
  useEffect,
  useImperativeHandle,
  useRef,
  useState,
  type ChangeEvent,
  type FormEvent,
  type KeyboardEvent,
  type RefObject,
} from 'react';
import type { RoomAdapter } from '../account';
import { blobToDataUrl } from '../../lib/bytes';
import {
  candidateAdapters,
  candidateCount,
  classifyFile,
  detectMention,
  filterAdapters,
  filterUsages,
  focusAgentText,
  replaceRange,
  type MentionState,
} from './mention';
import type { ChatAttachment } from './room-session';
import { useDictation } from './use-dictation';
import { useVoiceRecording } from './use-voice-recording';
import { MentionDropdown } from './MentionDropdown';

export interface ComposerProps {
  disabled?: boolean;
  placeholder?: string;
  adapters?: RoomAdapter[];
  mentionSuggestions?: string[];
  onSend: (text: string) => void;
  onSendAttachment?: (attachment: ChatAttachment) => void;
}

export interface ComposerHandle {
  focusAgent(adapterId: string): void;
}

const MAX_FIELD_HEIGHT = 200;

/** A place where the person types, other than the composer's own field. */
function isOtherField(el: Element | null, own: HTMLElement | null): boolean {
  if (!el || el === own) return false;
  return el.matches('input, textarea, select, [contenteditable]:not([contenteditable="false"])');
}

/**
 * The field is disabled while the room's link connects (when a room is first shown, and again
 * after the link dropped, which also took the focus from it): it takes the focus once it is
 * enabled, unless the person has gone into another field meanwhile.
 */
function useFocusWhenEnabled(field: RefObject<HTMLTextAreaElement | null>, disabled: boolean | undefined) {
  const focusWhenEnabled = useRef(true);
  useEffect(() => {
    if (disabled) {
      focusWhenEnabled.current = true;
      return;
    }
    if (!focusWhenEnabled.current) return;
    focusWhenEnabled.current = false;
    if (!isOtherField(document.activeElement, field.current)) field.current?.focus();
  }, [field, disabled]);
}

export const Composer = forwardRef<ComposerHandle, ComposerProps>(function Composer(props, ref) {
  const { disabled, placeholder, adapters, mentionSuggestions = [], onSend, onSendAttachment } = props;
  const [text, setText] = useState('');
  const [mention, setMention] = useState<MentionState | null>(null);
  const [activeIndex, setActiveIndex] = useState(0);
  const voice = useVoiceRecording(onSendAttachment);
  const dictation = useDictation(setText);
  const composing = useRef(false);
  const field = useRef<HTMLTextAreaElement>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  const candidates = candidateAdapters(adapters, mentionSuggestions);

  const fitHeight = () => {
    const el = field.current;
    if (!el) return;
    el.style.height = 'auto';
    el.style.height = Math.min(el.scrollHeight, MAX_FIELD_HEIGHT) + 'px';
  };

  const placeCaret = (caret: number) =>
    requestAnimationFrame(() => {
      const el = field.current;
      if (!el) return;
      el.focus();
      el.setSelectionRange(caret, caret);
      fitHeight();
    });

  const openMention = (next: MentionState | null) => {
    setMention(next);
    if (next) setActiveIndex(0);
  };

  const detect = (value: string, el: HTMLTextAreaElement | null) => {
    const caret = el?.selectionStart ?? value.length;
    openMention(detectMention(value, caret, candidates));
  };

  useImperativeHandle(ref, () => ({
    focusAgent(adapterId: string) {
      const next = focusAgentText(text, adapterId);
      setText(next);
      setMention(null);
      placeCaret(next.length);
    },
  }));

  useFocusWhenEnabled(field, disabled);

  const submit = () => {
    const t = text.trim();
    if (t === '') return;
    onSend(t);
    setText('');
    setMention(null);
    requestAnimationFrame(() => {
      if (field.current) field.current.style.height = 'auto';
    });
  };

  const pickAdapter = (id: string) => {
    if (!mention) return;
    const { text: next, caret } = replaceRange(text, mention.start, mention.end, '@' + id + ' ');
    setText(next);
    placeCaret(caret);
    const adapter = candidates.find((a) => a.id === id);
    openMention(
      adapter && adapter.usages.length > 0 ? { stage: 'args', start: caret, end: caret, query: '', adapter } : null,
    );
  };

  const pickUsage = (template: string) => {
    if (!mention || mention.stage !== 'args') return;
    const { text: next, caret } = replaceRange(text, mention.start, mention.end, template);
    setText(next);
    setMention(null);
    placeCaret(caret);
  };

  const pickAt = (index: number) => {
    if (!mention) return;
    if (mention.stage === 'adapter') {
      const rows = filterAdapters(candidates, mention.query);
      pickAdapter(rows[Math.min(index, rows.length - 1)].id);
    } else {
      const rows = filterUsages(mention.adapter?.usages ?? [], mention.query);
      pickUsage(rows[Math.min(index, rows.length - 1)].template);
    }
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    const inComposition = composing.current || e.nativeEvent.isComposing;
    if (mention) {
      const count = candidateCount(mention, candidates);
      if (e.key === 'Escape') {
        e.preventDefault();
        setMention(null);
        return;
      }
      if (count > 0) {
        if (e.key === 'ArrowDown') {
          e.preventDefault();
          setActiveIndex((activeIndex + 1) % count);
          return;
        }
        if (e.key === 'ArrowUp') {
          e.preventDefault();
          setActiveIndex((activeIndex - 1 + count) % count);
          return;
        }
        if (e.key === 'Enter' || e.key === 'Tab') {
          e.preventDefault();
          pickAt(activeIndex);
          return;
        }
      }
    }
    if (e.key === 'Enter' && !e.shiftKey && !inComposition) {
      e.preventDefault();
      submit();
    }
  };

  const onChange = (e: ChangeEvent<HTMLTextAreaElement>) => {
    setText(e.target.value);
    fitHeight();
    detect(e.target.value, e.target);
  };

  const pickFiles = async (e: ChangeEvent<HTMLInputElement>) => {
    const input = e.target;
    const files = Array.from(input.files ?? []);
    try {
      for (const file of files) {
        const kind = classifyFile(file.type, file.name);
        if (!kind) continue;
        const dataUrl = await blobToDataUrl(file);
        onSendAttachment?.({ ...kind, name: file.name, dataUrl, size: file.size } as ChatAttachment);
      }
    } catch {
      // A file that cannot be read ends the batch.
    }
    input.value = '';
  };

  const attachDisabled = disabled || !onSendAttachment;
  const onSubmit = (e: FormEvent) => {
    e.preventDefault();
    submit();
  };

  return (
    <form className="composer" onSubmit={onSubmit}>
      <input
        ref={fileInput}
        type="file"
        multiple
        hidden
        accept="image/*,audio/*,.html,.htm,text/html"
        onChange={pickFiles}
      />
      <div className="composer__tools">
        <button type="button" className="composer__tool" disabled={disabled} onClick={dictation.start}>
          {dictation.dictating ? '听写中' : '语音转文字'}
        </button>
        <button type="button" className="composer__tool" disabled={attachDisabled} onClick={voice.toggle}>
          {voice.recording ? '停止录音' : '发语音'}
        </button>
        <button
          type="button"
          className="composer__tool"
          disabled={attachDisabled}
          onClick={() => fileInput.current?.click()}
        >
          图片 / HTML
        </button>
      </div>
      <div className="composer__input-row">
        <div className="composer__wrap">
          {mention && (
            <MentionDropdown
              stage={mention.stage}
              query={mention.query}
              adapters={candidates}
              activeAdapter={mention.adapter}
              argsQuery={mention.query}
              active={activeIndex}
              onActiveChange={setActiveIndex}
              onPick={(v) => (mention.stage === 'adapter' ? pickAdapter(v) : pickUsage(v))}
            />
          )}
          <textarea
            ref={field}
            rows={1}
            value={text}
            disabled={disabled}
            placeholder={placeholder ?? (disabled ? '连接中…' : '说点什么… (输入 @ 召唤 agent · Enter 发送)')}
            onChange={onChange}
            onSelect={(e) => detect(e.currentTarget.value, e.currentTarget)}
            onClick={(e) => detect(e.currentTarget.value, e.currentTarget)}
            onCompositionStart={() => (composing.current = true)}
            onCompositionEnd={() => (composing.current = false)}
            onKeyDown={onKeyDown}
          />
        </div>
        <button type="submit" className="composer__send" aria-label="发送" disabled={disabled || text.trim() === ''}>
          发送
        </button>
      </div>
    </form>
  );
});
