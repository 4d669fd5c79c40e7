// One chat bubble, a system line, or an attachment; and the day divider of the list.
import { memo } from 'react';
import type { ChatAttachment, ChatMessage } from './room-session';
import { formatClock, formatDivider } from './message-layout';
import { Avatar } from '../../components/Avatar';
import { ExpandableMedia } from './ExpandableMedia';
import { VoicePlayer } from './VoicePlayer';

/** A message as the list shows it: the session's record with its time as ts. */
export type BubbleMessage = Omit<ChatMessage, 'receivedAt'> & { ts: number };

export const TimeDivider = memo(function TimeDivider({ ts }: { ts: number }) {
  return (
    <li className="time-divider" aria-hidden="true">
      <span>{formatDivider(ts)}</span>
    </li>
  );
});

const SANDBOX = '';

const escapeAttr = (v: string) => v.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;');

/** A host page that runs no script and shows the document in a fully sandboxed frame. */
function openSandboxed(a: ChatAttachment) {
  const host =
    '<!doctype html><meta charset="utf-8">' +
    `<meta http-equiv="Content-Security-Policy" content="default-src 'none'; frame-src data:; style-src 'unsafe-inline'">` +
    `<title>${escapeAttr(a.name)}</title>` +
    '<style>html,body,iframe{margin:0;border:0;width:100%;height:100%;display:block}</style>' +
    `<iframe sandbox="" referrerpolicy="no-referrer" src="${escapeAttr(a.dataUrl)}"></iframe>`;
  const url = URL.createObjectURL(new Blob([host], { type: 'text/html' }));
  window.open(url, '_blank', 'noopener,noreferrer');
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

function AttachmentView({ a }: { a: ChatAttachment }) {
  const download = (
    <a className="exp-media__action" href={a.dataUrl} download={a.name}>
      下载
    </a>
  );
  if (a.kind === 'image') {
    return (
      <ExpandableMedia title={a.name} inlineHeight={300} className="attach attach--image" actions={download}>
        <img className="attach__image" src={a.dataUrl} alt={a.name} />
      </ExpandableMedia>
    );
  }
  if (a.kind === 'audio') {
    return (
      <div className="attach attach--audio">
        <VoicePlayer src={a.dataUrl} name={a.name} />
      </div>
    );
  }
  const open = (
    <a
      className="exp-media__action"
      href="#"
      rel="noopener noreferrer"
      onClick={(e) => {
        e.preventDefault();
        openSandboxed(a);
      }}
    >
      打开
    </a>
  );
  return (
    <ExpandableMedia
      title={a.name}
      inlineHeight={360}
      className="attach attach--html"
      actions={
        <>
          {open}
          {download}
        </>
      }
    >
      <iframe
        className="attach__iframe"
        title={a.name}
        src={a.dataUrl}
        sandbox={SANDBOX}
        referrerPolicy="no-referrer"
      />
    </ExpandableMedia>
  );
}

/** Memoised: the list hands an unchanged message over as the same object, and it is not drawn again. */
export const MessageBubble = memo(function MessageBubble({ msg, compact }: { msg: BubbleMessage; compact?: boolean }) {
  if (msg.isSystem) return <li className="bubble bubble--system">{msg.text}</li>;
  const side = msg.fromSelf ? 'self' : 'peer';
  return (
    <li className={`bubble bubble--${side}` + (compact ? ' bubble--compact' : '')}>
      {side === 'peer' &&
        (compact ? <span className="bubble__avatar-spacer" /> : <Avatar seed={msg.device} size={32} />)}
      <div className="bubble__col">
        {!compact && (
          <div className="bubble__meta">
            {side === 'peer' && (
              <span className={'bubble__sender' + (msg.isAgent ? ' bubble__sender--agent' : '')}>{msg.device}</span>
            )}
            <span className="bubble__ts">{formatClock(msg.ts)}</span>
          </div>
        )}
        <div className="bubble__body">
          {msg.attachment ? (
            <>
              <AttachmentView a={msg.attachment} />
              {msg.text !== '' && <p className="bubble__caption">{msg.text}</p>}
            </>
          ) : (
            msg.text
          )}
        </div>
      </div>
    </li>
  );
});
