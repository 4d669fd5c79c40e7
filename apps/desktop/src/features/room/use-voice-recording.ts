// The composer's voice message: the microphone recorded between two presses of one button,
// sent as an audio attachment when the recording stops.
import { useEffect, useRef, useState } from 'react';
import { blobToDataUrl } from '../../lib/bytes';
import { microphoneFailureText, voiceFileName } from './mention';
import type { ChatAttachment } from './room-session';
import { useDialog } from '../../hooks/use-dialog';
import { errorText } from '../../lib/error-text';

/**
 * `toggle` starts a recording, or stops the one running and hands it to `onRecorded`. A refused
 * microphone is told in an alert; leaving the page releases the microphone.
 */
export function useVoiceRecording(onRecorded: ((attachment: ChatAttachment) => void) | undefined) {
  const dialog = useDialog();
  const [recording, setRecording] = useState(false);
  const recorder = useRef<{ rec: MediaRecorder; stream: MediaStream } | null>(null);
  const micPending = useRef(false);

  useEffect(() => () => recorder.current?.stream.getTracks().forEach((t) => t.stop()), []);

  const toggle = async () => {
    if (recorder.current && recording) {
      recorder.current.rec.stop();
      return;
    }
    if (micPending.current) return;
    micPending.current = true;
    let stream: MediaStream;
    try {
      stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    } catch (err) {
      micPending.current = false;
      const failure = errorText(err, { named: true });
      await dialog.alert({ title: '无法访问麦克风', message: microphoneFailureText(failure) });
      return;
    }
    micPending.current = false;
    const rec = new MediaRecorder(stream);
    const chunks: Blob[] = [];
    rec.ondataavailable = (ev) => {
      if (ev.data && ev.data.size > 0) chunks.push(ev.data);
    };
    rec.onstop = async () => {
      const mime = rec.mimeType || 'audio/webm';
      const blob = new Blob(chunks, { type: mime });
      stream.getTracks().forEach((t) => t.stop());
      setRecording(false);
      const dataUrl = await blobToDataUrl(blob);
      onRecorded?.({ kind: 'audio', name: voiceFileName(new Date()), mime, dataUrl, size: blob.size });
    };
    recorder.current = { rec, stream };
    rec.start();
    setRecording(true);
  };

  return { recording, toggle };
}
