import { Outlet } from 'react-router';
import { ViewBoundary } from '../components/ErrorBoundary';
import { RoomList } from '../features/room';

/** The room list on the left, the room view on the right. */
export function ChatLayout() {
  return (
    <div className="chat-layout">
      <ViewBoundary where="room list">
        <RoomList />
      </ViewBoundary>
      <section className="chat-layout__main">
        <Outlet />
      </section>
    </div>
  );
}

export function EmptyState() {
  return (
    <div className="empty-state">
      <h2>选择一个 Room 开始对话</h2>
      <p className="muted">
        左侧列表点一个，或输入 URL <code>#/rooms/&lt;name&gt;</code> 创建新 Room。
      </p>
    </div>
  );
}
