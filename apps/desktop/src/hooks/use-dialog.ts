// The dialog service that components call in place of the browser's own alert, confirm and
// prompt boxes; DialogProvider (components/Dialog) draws what they ask for.
import { createContext, useContext } from 'react';

export interface ConfirmOpts {
  title?: string;
  message: string;
  confirmLabel?: string;
  cancelLabel?: string;
  variant?: 'default' | 'danger';
}

export interface AlertOpts {
  title?: string;
  message: string;
  okLabel?: string;
}

export interface PromptOpts {
  title?: string;
  label?: string;
  defaultValue?: string;
  placeholder?: string;
  confirmLabel?: string;
  cancelLabel?: string;
  readOnly?: boolean;
}

export interface DialogApi {
  confirm(opts: ConfirmOpts): Promise<boolean>;
  alert(opts: AlertOpts): Promise<void>;
  prompt(opts: PromptOpts): Promise<string | null>;
}

export const DialogContext = createContext<DialogApi | null>(null);

export function useDialog(): DialogApi {
  const ctx = useContext(DialogContext);
  if (!ctx) throw new Error('useDialog must be inside <DialogProvider>');
  return ctx;
}
