// The left column: this device's rooms, newest activity first, with create, rename, clear and
// delete. Rooms exist only here: opening a room by its address adds no card.
import { useCallback, useEffect, useRef, useState, type MouseEvent } from 'react';
import { NavLink, useMatch, useNavigate } from 'react-router';
import { menuPosition, slugify, sortRooms, suffixedId, toSummary, unreadText, type RoomSummary } from './room-list';
import { notifyRoomsChanged, onRoomsChanged } from '../../lib/room-bus';
import { EMPTY_HISTORY, getStorage, newRoom, type StoredRoom } from '../../lib/storage';
import { Avatar } from '../../components/Avatar';
import { useDialog } from '../../hooks/use-dialog';

const DEFAULT_ROOM = { id: 'default', name: '主会话' };

export function UnreadBadge({ count, mention }: { count: number; mention: boolean }) {
  const text = unreadText(count, mention);
  if (text === null) return null;
  return (
    <span className={'unread' + (mention ? ' unread--mention' : '')} title={mention ? '有 @我的未读' : '未读'}>
      {text}
    </span>
  );
}

export function RoomCard({ room, onContextMenu }: { room: RoomSummary; onContextMenu: (e: MouseEvent) => void }) {
  return (
    <NavLink
      to={'/rooms/' + room.id}
      className={({ isActive }) => 'room-card' + (isActive ? ' room-card--active' : '')}
      onContextMenu={onContextMenu}
    >
      <Avatar seed={room.id} label={room.name} size={40} />
      <div className="room-card__main">
        <div className="room-card__head">
          <span className="room-card__name">{room.name}</span>
          <time className="room-card__ts">{room.lastTs}</time>
        </div>
        <div className="room-card__preview">
          <span className="room-card__msg">{room.lastMessage}</span>
          <UnreadBadge count={room.unread ?? 0} mention={room.hasMention} />
        </div>
      </div>
    </NavLink>
  );
}

interface MenuProps {
  x: number;
  y: number;
  room: StoredRoom;
  onRename: () => void;
  onClear: () => void;
  onDelete: () => void;
  onDismiss: () => void;
}

export function RoomContextMenu({ x, y, room, onRename, onClear, onDelete, onDismiss }: MenuProps) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && onDismiss();
    const onDown = (e: globalThis.MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) onDismiss();
    };
    window.addEventListener('keydown', onKey);
    window.addEventListener('mousedown', onDown);
    return () => {
      window.removeEventListener('keydown', onKey);
      window.removeEventListener('mousedown', onDown);
    };
  }, [onDismiss]);
  const { left, top } = menuPosition(x, y, window.innerWidth, window.innerHeight);
  const item = (label: string, run: () => void, danger = false) => (
    <button
      type="button"
      role="menuitem"
      className={'room-ctx-menu__item' + (danger ? ' room-ctx-menu__item--danger' : '')}
      onClick={() => {
        onDismiss();
        run();
      }}
    >
      {label}
    </button>
  );
  return (
    <div
      ref={box}
      className="room-ctx-menu"
      role="menu"
      aria-label={'会话 ' + room.name + ' 操作'}
      style={{ left, top }}
    >
      {item('重命名', onRename)}
      {item('清空历史', onClear)}
      <div className="room-ctx-menu__sep" />
      {item('删除会话', onDelete, true)}
    </div>
  );
}

/** The stored rooms in list order; with none stored, the default room is made (and announced). */
async function readRooms(): Promise<StoredRoom[]> {
  const storage = await getStorage();
  const all = await storage.listRooms();
  if (all.length === 0) {
    await storage.upsertRoom(newRoom(DEFAULT_ROOM.id, DEFAULT_ROOM.name));
    notifyRoomsChanged();
  }
  return sortRooms(all);
}

export function RoomList() {
  const dialog = useDialog();
  const navigate = useNavigate();
  const openRoute = useMatch('/rooms/:roomId');
  const openRoomId = openRoute?.params.roomId ?? null;
  const [rooms, setRooms] = useState<StoredRoom[] | null>(null);
  const [menu, setMenu] = useState<{ room: StoredRoom; x: number; y: number } | null>(null);

  useEffect(() => {
    let loads = 0;
    const load = () => {
      const mine = ++loads;
      readRooms().then(
        (list) => {
          if (mine === loads) setRooms(list);
        },
        () => {
          // A failed load leaves the previous list on screen.
        },
      );
    };
    load();
    return onRoomsChanged(load);
  }, []);

  const create = async () => {
    const answer = await dialog.prompt({
      title: '新建会话',
      label: '会话名称',
      placeholder: '例如：与 AI 结对',
      confirmLabel: '创建',
    });
    if (answer === null || answer.trim() === '') return;
    const name = answer.trim();
    const storage = await getStorage();
    let id = slugify(name);
    if (await storage.getRoom(id)) id = suffixedId(id);
    // The suffix rule gives one suffix; keep going until the id is free so nothing is replaced.
    while (await storage.getRoom(id)) id = suffixedId(id, Date.now() + Math.floor(Math.random() * 1e6));
    await storage.upsertRoom(newRoom(id, name));
    notifyRoomsChanged();
    navigate('/rooms/' + id);
  };

  const rename = async (room: StoredRoom) => {
    const answer = await dialog.prompt({
      title: '重命名会话',
      label: '新名称',
      defaultValue: room.name,
      confirmLabel: '保存',
    });
    if (answer === null || answer.trim() === '' || answer.trim() === room.name) return;
    const storage = await getStorage();
    const current = await storage.getRoom(room.id);
    if (!current) return;
    await storage.upsertRoom({ ...current, name: answer.trim() });
    notifyRoomsChanged();
  };

  const clear = async (room: StoredRoom) => {
    const yes = await dialog.confirm({
      title: '清空历史',
      message: '确定清空"' + room.name + '"的所有消息？该 Room 本身不会删除。',
      confirmLabel: '清空',
      variant: 'danger',
    });
    if (!yes) return;
    const storage = await getStorage();
    await storage.deleteEventsOfRoom(room.id);
    const current = await storage.getRoom(room.id);
    if (current) {
      await storage.upsertRoom({ ...current, ...EMPTY_HISTORY });
    }
    notifyRoomsChanged();
  };

  const remove = async (room: StoredRoom) => {
    const yes = await dialog.confirm({
      title: '删除会话',
      message: '确定删除"' + room.name + '"？会话及所有历史都会被清除，无法恢复。',
      confirmLabel: '删除',
      variant: 'danger',
    });
    if (!yes) return;
    const storage = await getStorage();
    await storage.deleteEventsOfRoom(room.id);
    await storage.deleteRoom(room.id);
    notifyRoomsChanged();
    if (openRoomId === room.id) navigate('/rooms');
  };

  const quietly = (run: () => Promise<void>) => void run().catch(() => {});
  const dismiss = useCallback(() => setMenu(null), []);

  return (
    <aside className="room-list" aria-label="会话列表">
      <div className="room-list__head">
        <span className="room-list__title">会话</span>
        <button type="button" className="room-list__new" title="新建会话" onClick={() => quietly(create)}>
          +
        </button>
      </div>
      <div className="room-list__items">
        {rooms !== null && rooms.length === 0 && (
          <div className="room-list__empty">
            <span className="muted small">还没有会话</span>
            <button type="button" className="btn btn--primary" onClick={() => quietly(create)}>
              新建第一个会话
            </button>
          </div>
        )}
        {rooms?.map((room) => (
          <RoomCard
            key={room.id}
            room={toSummary(room)}
            onContextMenu={(e) => {
              e.preventDefault();
              setMenu({ room, x: e.clientX, y: e.clientY });
            }}
          />
        ))}
      </div>
      {menu && (
        <RoomContextMenu
          x={menu.x}
          y={menu.y}
          room={menu.room}
          onRename={() => quietly(() => rename(menu.room))}
          onClear={() => quietly(() => clear(menu.room))}
          onDelete={() => quietly(() => remove(menu.room))}
          onDismiss={dismiss}
        />
      )}
    </aside>
  );
}
