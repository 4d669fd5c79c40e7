// The composer's dictation: the browser's speech recognition writes what is said into the field.
import { useState } from 'react';
import { useDialog } from '../../hooks/use-dialog';

type Recognition = {
  lang: string;
  interimResults: boolean;
  continuous: boolean;
  onresult: ((ev: { results: ArrayLike<ArrayLike<{ transcript: string }>> }) => void) | null;
  onend: (() => void) | null;
  onerror: ((ev: { error: string }) => void) | null;
  start(): void;
};

/**
 * `start` listens once; each partial result replaces the text through `onTranscript`. An engine
 * without speech recognition, or a refused microphone, is told in an alert.
 */
export function useDictation(onTranscript: (text: string) => void) {
  const dialog = useDialog();
  const [dictating, setDictating] = useState(false);

  const start = async () => {
    const w = window as unknown as Record<string, (new () => Recognition) | undefined>;
    const Ctor = w.SpeechRecognition ?? w.webkitSpeechRecognition;
    if (!Ctor) {
      await dialog.alert({
        title: '当前环境不支持语音转文字',
        message:
          "桌面端的内嵌浏览器 (WebKit) 没有实现 SpeechRecognition API。可以改用'发语音'录音后再发送, 或在 Chrome 浏览器里打开 web 版使用语音转文字。",
      });
      return;
    }
    const rec = new Ctor();
    rec.lang = 'zh-CN';
    rec.interimResults = true;
    rec.continuous = false;
    setDictating(true);
    rec.onresult = (ev) => onTranscript(Array.from(ev.results, (r) => r[0]?.transcript ?? '').join(''));
    rec.onend = () => setDictating(false);
    rec.onerror = (ev) => {
      setDictating(false);
      if (ev.error === 'not-allowed' || ev.error === 'service-not-allowed') {
        void dialog.alert({ title: '麦克风权限被拒', message: '请在系统设置里给 Velmora 开麦克风权限后重试。' });
      }
    };
    rec.start();
  };

  return { dictating, start };
}
