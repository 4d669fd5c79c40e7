// A picture or document frame that can be enlarged over the whole window.
import { useEffect, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';

export interface ExpandableMediaProps {
  title: string;
  actions?: ReactNode;
  children: ReactNode;
  inlineHeight?: number;
  className?: string;
}

export function ExpandableMedia({ title, actions, children, inlineHeight = 360, className }: ExpandableMediaProps) {
  const [expanded, setExpanded] = useState(false);

  useEffect(() => {
    if (!expanded) return;
    const previous = document.body.style.overflow;
    document.body.style.overflow = 'hidden';
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      e.stopImmediatePropagation();
      setExpanded(false);
    };
    // Capture phase: heard before any other key handler.
    window.addEventListener('keydown', onKey, true);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      document.body.style.overflow = previous;
    };
  }, [expanded]);

  const frame = (
    <div className={'exp-media' + (expanded ? ' is-expanded' : '') + (className ? ' ' + className : '')}>
      <div className="exp-media__head">
        <span className="exp-media__title">{title}</span>
        <span className="exp-media__actions">
          {actions}
          <button
            type="button"
            className="exp-media__zoom"
            title={expanded ? '收起 (Esc)' : '放大'}
            aria-label={expanded ? '收起' : '放大'}
            onClick={() => setExpanded(!expanded)}
          >
            {expanded ? '✕' : '⛶'}
          </button>
        </span>
      </div>
      <div className="exp-media__body" style={expanded ? undefined : { height: inlineHeight }}>
        {children}
      </div>
    </div>
  );
  if (!expanded) return frame;
  // Outside every ancestor of the list, so that no transformed ancestor moves the fixed frame.
  return createPortal(
    <>
      <div className="exp-media__backdrop" onClick={() => setExpanded(false)} />
      {frame}
    </>,
    document.body,
  );
}
