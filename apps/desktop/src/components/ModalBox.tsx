// The box of a modal dialog: marked as one for assistive technology, keeping its clicks from the
// backdrop behind it, and holding the keyboard while it is shown (see useModalFocus).
import { useRef, type ReactNode } from 'react';
import { useModalFocus } from '../hooks/use-modal-focus';

export function ModalBox({
  className,
  onEscape,
  children,
}: {
  className: string;
  /** Closes the dialog on Escape; given only by dialogs with a close button. */
  onEscape?: () => void;
  children: ReactNode;
}) {
  const box = useRef<HTMLDivElement>(null);
  useModalFocus(box, true, onEscape);
  return (
    <div
      ref={box}
      className={className}
      role="dialog"
      aria-modal="true"
      tabIndex={-1}
      onClick={(e) => e.stopPropagation()}
    >
      {children}
    </div>
  );
}
