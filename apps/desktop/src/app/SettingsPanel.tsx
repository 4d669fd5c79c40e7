// The account settings panel: identity and avatar, account editors, the daemon section, sounds,
// device keys, sign-out and the build footer. Shown in the dialog (with onClose) and on its page.
import { useRef, type ChangeEvent } from 'react';
import {
  deleteMyAvatar,
  fileToAvatarDataUrl,
  SettingsAccountSection,
  SettingsDeviceKeys,
  SettingsPasswordSection,
  SettingsSoundSection,
  uploadMyAvatar,
  useAuth,
  userLabel,
  useSaving,
  type AuthUser,
} from '../features/account';
import { useDialog } from '../hooks/use-dialog';
import { APP_VERSION, BUILD_TIME, GIT_COMMIT } from './build-info';
import { AdapterConfigSection } from '../features/daemon';
import { Avatar } from '../components/Avatar';
import './settings.css';

function AvatarHead({
  user,
  session,
  setUser,
}: {
  user: AuthUser;
  session: string | null;
  setUser: (u: AuthUser) => void;
}) {
  const dialog = useDialog();
  const { saving, run } = useSaving();
  const picker = useRef<HTMLInputElement>(null);

  const onPick = async (e: ChangeEvent<HTMLInputElement>) => {
    const file = e.target.files?.[0];
    // Reset at once so that picking the same file again fires another change.
    e.target.value = '';
    if (!file || !session) return;
    await run('上传失败', async () => setUser(await uploadMyAvatar(session, await fileToAvatarDataUrl(file))));
  };

  const remove = async () => {
    if (!session) return;
    const yes = await dialog.confirm({
      title: '移除头像',
      message: '确认移除？将回到首字母默认头像。',
      confirmLabel: '移除',
      variant: 'danger',
    });
    if (!yes) return;
    await run('移除失败', async () => setUser(await deleteMyAvatar(session)));
  };

  const choose = () => picker.current?.click();
  return (
    <div className="settings__head">
      <div className="settings__avatar-wrap">
        <Avatar seed={user.email} label={userLabel(user)} size={64} src={user.avatar_url} />
        <button
          type="button"
          className="settings__avatar-edit"
          title="更换头像"
          aria-label="更换头像"
          disabled={saving}
          onClick={choose}
        >
          {saving ? '…' : '✎'}
        </button>
        <input ref={picker} type="file" accept="image/*" hidden onChange={(e) => void onPick(e)} />
      </div>
      <div className="settings__head-text">
        <div className="settings__title">{user.display_name ? user.display_name : '未设昵称'}</div>
        <div className="settings__sub muted">{user.email}</div>
        <div className="settings__avatar-actions">
          <button type="button" className="link-btn" disabled={saving} onClick={choose}>
            上传头像
          </button>
          {user.avatar_url && (
            <button type="button" className="link-btn link-btn--danger" disabled={saving} onClick={() => void remove()}>
              移除
            </button>
          )}
        </div>
      </div>
    </div>
  );
}

export function SettingsPanel({ onClose }: { onClose?: () => void }) {
  const { user, session, signOut, setUser } = useAuth();
  const dialog = useDialog();
  if (!user) return <p className="muted">请先登录。</p>;

  const confirmSignOut = async () => {
    const yes = await dialog.confirm({
      title: '退出登录',
      message: '确认退出当前账号？',
      confirmLabel: '退出',
      variant: 'danger',
    });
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
        <AvatarHead user={user} session={session} setUser={setUser} />
        <SettingsAccountSection user={user} session={session} setUser={setUser} />
        <SettingsPasswordSection session={session} />
        <section className="settings__section">
          <h3>AI 模型 (Tandrel)</h3>
          <AdapterConfigSection />
        </section>
        <SettingsSoundSection />
        <SettingsDeviceKeys session={session} />
        <section className="settings__section">
          <div className="settings__actions">
            <button type="button" className="btn btn--ghost" onClick={() => void confirmSignOut()}>
              退出登录
            </button>
          </div>
        </section>
        <footer className="settings__foot">
          <span>Velmora v{APP_VERSION}</span>
          <span className="muted">·</span>
          <span className="muted">build {BUILD_TIME}</span>
          <span className="muted">·</span>
          <span className="muted" title="git commit">
            {GIT_COMMIT}
          </span>
        </footer>
      </div>
    </div>
  );
}
