import { Outlet } from 'react-router';

/** The room list on the left (its own screen arrives later), the room view on the right. */
export function ChatLayout() {
  return (
    <div className="chat-layout">
      <aside className="room-list" />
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
