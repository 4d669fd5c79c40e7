import { useState } from 'react';
import { useAuth } from '../features/account';
import { Avatar } from '../components/Avatar';
import { SettingsModal } from './SettingsModal';

export function UserChip() {
  const { user } = useAuth();
  const [open, setOpen] = useState(false);
  const [settings, setSettings] = useState(false);
  if (!user) return null;
  const label = user.display_name ? user.display_name : user.email;
  return (
    <div className="user-chip">
      <button
        type="button"
        className="user-chip__btn"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        <Avatar seed={user.email} label={label} size={24} src={user.avatar_url} />
        <span className="user-chip__email">{label}</span>
        <span className="user-chip__caret">▾</span>
      </button>
      {open && (
        <>
          <div className="user-chip__scrim" onClick={() => setOpen(false)} />
          <ul className="user-chip__menu" role="menu">
            <li>
              <button
                type="button"
                role="menuitem"
                className="user-chip__item"
                onClick={() => {
                  setOpen(false);
                  setSettings(true);
                }}
              >
                账号设置
              </button>
            </li>
          </ul>
        </>
      )}
      {settings && <SettingsModal onClose={() => setSettings(false)} />}
    </div>
  );
}
