// The room's title, the state of its relay link, its notification mode and the invite button.
import { useState } from 'react';
import { getRoomNotifyMode, requestNotifyPermission, setRoomNotifyMode, type RoomNotifyMode } from '../account';
import type { WsStatus } from './ws-client';

const STATUS_TEXT: Record<string, string> = { open: '在线', connecting: '连接中…', reconnecting: '重连中…' };

const BELL: Record<RoomNotifyMode, { text: string; tip: string }> = {
  all: { text: '🔔', tip: '通知: 全部' },
  mentions: { text: '🔔!', tip: '通知: 仅 @我' },
  muted: { text: '🔕', tip: '已静音' },
};

const MODES: { mode: RoomNotifyMode; label: string; desc: string }[] = [
  { mode: 'all', label: '全部消息', desc: '默认 · 任何新消息都响' },
  { mode: 'mentions', label: '仅 @我', desc: '只有点名才响' },
  { mode: 'muted', label: '完全静音', desc: '不响也不弹' },
];

export function statusText(status: WsStatus): string {
  return STATUS_TEXT[status] ?? '已断开';
}

export interface RoomHeaderProps {
  roomId: string;
  status: WsStatus;
  onInvite?: () => void;
}

export function RoomHeader({ roomId, status, onInvite }: RoomHeaderProps) {
  const [mode, setMode] = useState<RoomNotifyMode>(() => getRoomNotifyMode(roomId));
  const [menuOpen, setMenuOpen] = useState(false);

  const onBell = async () => {
    if (mode !== 'muted') await requestNotifyPermission();
    setMenuOpen((open) => !open);
  };

  const choose = (next: RoomNotifyMode) => {
    setRoomNotifyMode(roomId, next);
    setMode(next);
    setMenuOpen(false);
  };

  return (
    <header className="room-header">
      <div className="room-header__main">
        <h1 className="room-header__title"># {roomId}</h1>
        <div className="room-header__meta muted">WS {statusText(status)}</div>
      </div>
      <div className="room-header__notify">
        <button
          type="button"
          className="room-header__action room-header__bell"
          aria-haspopup="menu"
          aria-expanded={menuOpen}
          title={BELL[mode].tip}
          onClick={onBell}
        >
          {BELL[mode].text}
        </button>
        {menuOpen && (
          <>
            <div className="user-chip__scrim" onClick={() => setMenuOpen(false)} />
            <div className="user-chip__menu room-header__notify-menu" role="menu">
              {MODES.map((m) => (
                <button
                  key={m.mode}
                  type="button"
                  role="menuitem"
                  className={'user-chip__item' + (m.mode === mode ? ' is-active' : '')}
                  onClick={() => choose(m.mode)}
                >
                  <strong>{m.label}</strong>
                  <span className="room-header__notify-desc">{m.desc}</span>
                </button>
              ))}
            </div>
          </>
        )}
      </div>
      <button type="button" className="room-header__action" title="邀请他人加入此 Room" onClick={onInvite}>
        ⊕ 邀请
      </button>
    </header>
  );
}
