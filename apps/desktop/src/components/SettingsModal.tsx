import { useRef } from 'react';
import { useModalFocus } from '../hooks/use-modal-focus';
import { ViewBoundary } from './ErrorBoundary';
import { SettingsPanel } from './SettingsPanel';

export function SettingsModal({ onClose }: { onClose: () => void }) {
  const box = useRef<HTMLDivElement>(null);
  useModalFocus(box, true, onClose);
  return (
    <div className="modal-backdrop" onClick={onClose}>
      <div
        ref={box}
        className="modal settings-modal"
        role="dialog"
        aria-modal="true"
        tabIndex={-1}
        onClick={(e) => e.stopPropagation()}
      >
        <ViewBoundary where="settings">
          <SettingsPanel onClose={onClose} />
        </ViewBoundary>
      </div>
    </div>
  );
}
