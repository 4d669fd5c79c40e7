import { SettingsPanel } from './SettingsPanel';

export function SettingsPage() {
  return (
    <section className="page page--settings">
      <SettingsPanel />
    </section>
  );
}
