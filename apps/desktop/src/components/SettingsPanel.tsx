// The account settings panel. This holds its frame, the account's identity and sign-out;
// the editors (profile, password, daemon, sounds, device keys) take their places between them.
import { useAuth } from '../lib/use-auth';
import { AdapterConfigSection } from './AdapterConfigSection';
import { Avatar } from './Avatar';
import { useDialog } from './Dialog';

export function SettingsPanel({ onClose }: { onClose?: () => void }) {
  const { user, signOut } = useAuth();
  const dialog = useDialog();
  if (!user) return <p className="muted">请先登录。</p>;

  const label = user.display_name === null ? user.email : user.display_name;
  const confirmSignOut = async () => {
    const yes = await dialog.confirm({ title: '退出登录', message: '确认退出当前账号？', confirmLabel: '退出', variant: 'danger' });
    if (!yes) return;
    await signOut();
    onClose?.();
  };

  return (
    <div className="settings-panel">
      {onClose && (
        <div className="settings-panel__head">
          <h2>账号设置</h2>
          <button type="button" className="modal__close" aria-label="关闭" onClick={onClose}>
            ×
          </button>
        </div>
      )}
      <div className="settings-panel__body">
        <div className="settings__head">
          <div className="settings__avatar-wrap">
            <Avatar seed={user.email} label={label} size={64} src={user.avatar_url} />
          </div>
          <div className="settings__head-text">
            <div className="settings__title">{user.display_name ? user.display_name : '未设昵称'}</div>
            <div className="settings__sub muted">{user.email}</div>
          </div>
        </div>
        <section className="settings__section">
          <h3>AI 模型 (Tandrel)</h3>
          <AdapterConfigSection />
        </section>
        <section className="settings__section">
          <div className="settings__actions">
            <button type="button" className="btn btn--ghost" onClick={() => void confirmSignOut()}>
              退出登录
            </button>
          </div>
        </section>
      </div>
    </div>
  );
}
