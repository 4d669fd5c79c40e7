import { ViewBoundary } from '../components/ErrorBoundary';
import { SettingsPanel } from './SettingsPanel';

export function SettingsModal({ onClose }: { onClose: () => void }) {
  return (
    <div className="modal-backdrop" onClick={onClose}>
      <div className="modal settings-modal" role="dialog" aria-modal="true" onClick={(e) => e.stopPropagation()}>
        <ViewBoundary where="settings">
          <SettingsPanel onClose={onClose} />
        </ViewBoundary>
      </div>
    </div>
  );
}
