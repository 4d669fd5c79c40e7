// A field that opens an alert from its own Enter key press and leaves the key's default action
// alone, as any caller of the dialog service may.
import { useState } from 'react';
import { createRoot } from 'react-dom/client';
import { DialogProvider } from '../../../src/components/Dialog';
import { useDialog } from '../../../src/hooks/use-dialog';

function KeyAlert() {
  const dialog = useDialog();
  const [answers, setAnswers] = useState(0);
  return (
    <input
      aria-label="opener"
      data-answers={answers}
      onKeyDown={(e) => {
        if (e.key === 'Enter')
          void dialog.alert({ title: 'opened by a key', message: '' }).then(() => setAnswers((n) => n + 1));
      }}
    />
  );
}

export function mountKeyAlert(): void {
  const root = document.createElement('div');
  document.body.appendChild(root);
  createRoot(root).render(
    <DialogProvider>
      <KeyAlert />
    </DialogProvider>,
  );
}
