// The members column: the user, the room's adapters and the other people online.
import { useEffect, useMemo, useState } from 'react';
import { useNavigate } from 'react-router';
import { getUserProfile, type AuthUser, type PublicProfile, type RoomAdapter } from '../account';
import { directRoomId, memberEntries, profileTargets, type OnlineUser } from './room-members';
import type { Peer } from './room-session';
import { Avatar } from '../../components/Avatar';

export interface RoomMembersPanelProps {
  peers: Peer[];
  selfDevice: string;
  user: AuthUser | null;
  adapters?: RoomAdapter[];
  onSelectAgent?: (adapterId: string) => void;
}

function tooltip(e: OnlineUser): string {
  if (e.isSelf) return '当前账号';
  return e.kind === 'agent' ? '打开 @' + e.label + ' 终端会话' : '和 ' + e.label + ' 单独聊天';
}

export function RoomMembersPanel({ peers, selfDevice, user, adapters = [], onSelectAgent }: RoomMembersPanelProps) {
  const navigate = useNavigate();
  const [profiles, setProfiles] = useState<Map<string, PublicProfile>>(() => new Map());

  useEffect(() => {
    const targets = profileTargets(peers, profiles);
    if (targets.length === 0) return;
    let current = true;
    void Promise.all(targets.map((id) => getUserProfile(id).then((pf) => [id, pf] as const))).then((answers) => {
      if (!current) return;
      const arrived = answers.filter((a): a is readonly [string, PublicProfile] => a[1] !== null);
      if (arrived.length === 0) return;
      setProfiles((old) => {
        const next = new Map(old);
        for (const [id, pf] of arrived) next.set(id, pf);
        return next;
      });
    });
    return () => {
      current = false;
    };
  }, [peers, profiles]);

  const entries = useMemo(
    () => memberEntries(user, selfDevice, adapters, peers, profiles),
    [user, selfDevice, adapters, peers, profiles],
  );

  const onClick = (e: OnlineUser) => {
    if (e.isSelf) return;
    if (e.kind === 'agent') onSelectAgent?.(e.id);
    else navigate('/rooms/' + directRoomId(user?.id || selfDevice, e.id));
  };

  return (
    <aside className="room-members" aria-label="在线成员">
      <div className="room-members__head">
        <span>成员</span>
        <strong>{entries.length}</strong>
      </div>
      <div className="room-members__list">
        {entries.map((e) => (
          <button
            key={e.key}
            type="button"
            className={
              'room-member' + (e.isSelf ? ' room-member--self' : '') + (e.kind === 'agent' ? ' room-member--agent' : '')
            }
            disabled={e.isSelf}
            title={tooltip(e)}
            onClick={() => onClick(e)}
          >
            <Avatar seed={e.id || e.label} label={e.label} size={32} src={e.avatarUrl} />
            <span className="room-member__body">
              <span className="room-member__name">{e.label}</span>
              <span className="room-member__sub">{e.isSelf ? '当前账号' : e.sublabel}</span>
            </span>
          </button>
        ))}
      </div>
    </aside>
  );
}
