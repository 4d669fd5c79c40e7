import { ViewBoundary } from '../components/ErrorBoundary';
import { ModalBox } from '../components/ModalBox';
import { SettingsPanel } from './SettingsPanel';

export function SettingsModal({ onClose }: { onClose: () => void }) {
  return (
    <div className="modal-backdrop" onClick={onClose}>
      <ModalBox className="modal settings-modal" onEscape={onClose}>
        <ViewBoundary where="settings">
          <SettingsPanel onClose={onClose} />
        </ViewBoundary>
      </ModalBox>
    </div>
  );
}
