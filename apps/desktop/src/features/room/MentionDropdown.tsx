import type { RoomAdapter } from '../account';
import { adapterMeta, filterAdapters, filterUsages, type MentionStage } from './mention';

export interface MentionDropdownProps {
  stage: MentionStage;
  query: string;
  adapters: RoomAdapter[];
  activeAdapter?: RoomAdapter;
  argsQuery: string;
  active: number;
  onActiveChange: (index: number) => void;
  onPick: (value: string) => void;
}

interface RowProps {
  index: number;
  active: number;
  value: string;
  onActiveChange: (index: number) => void;
  onPick: (value: string) => void;
  children: React.ReactNode;
}

function Row({ index, active, value, onActiveChange, onPick, children }: RowProps) {
  return (
    <li
      className={'mention-dropdown__item' + (index === active ? ' is-active' : '')}
      role="option"
      aria-selected={index === active}
      onMouseEnter={() => onActiveChange(index)}
      onMouseDown={(e) => {
        // The text field keeps the focus and the caret.
        e.preventDefault();
        onPick(value);
      }}
    >
      {children}
    </li>
  );
}

export function MentionDropdown(props: MentionDropdownProps) {
  const { stage, query, adapters, activeAdapter, argsQuery, active, onActiveChange, onPick } = props;
  if (stage === 'adapter') {
    const rows = filterAdapters(adapters, query);
    if (rows.length === 0) return null;
    return (
      <ul className="mention-dropdown" role="listbox" aria-label="adapter 候选">
        <li className="mention-dropdown__hint">↑↓ 选择 · Enter / Tab 选定 · Esc 取消</li>
        {rows.map((a, i) => (
          <Row key={a.id} index={i} active={active} value={a.id} onActiveChange={onActiveChange} onPick={onPick}>
            <div className="mention-dropdown__row">
              <span className="mention-dropdown__at">@</span>
              <span className="mention-dropdown__id">{a.id}</span>
              {a.trust_scope === 'confirm-each' && <span className="mention-dropdown__scope">审批</span>}
            </div>
            <div className="mention-dropdown__desc">
              {a.description !== undefined && a.description !== null ? a.description : adapterMeta(a.id).description}
            </div>
          </Row>
        ))}
      </ul>
    );
  }
  if (!activeAdapter) return null;
  const rows = filterUsages(activeAdapter.usages, argsQuery);
  if (rows.length === 0) return null;
  return (
    <ul className="mention-dropdown" role="listbox" aria-label="参数候选">
      <li className="mention-dropdown__hint">
        <code>@{activeAdapter.id}</code> 参数 · ↑↓ 选 · Enter / Tab 插入 · Esc 跳过
      </li>
      {rows.map((u, i) => (
        <Row key={i} index={i} active={active} value={u.template} onActiveChange={onActiveChange} onPick={onPick}>
          <div className="mention-dropdown__row">
            <code className="mention-dropdown__usage-label">{u.label}</code>
            {u.description ? <span className="mention-dropdown__desc">{u.description}</span> : null}
          </div>
        </Row>
      ))}
    </ul>
  );
}
