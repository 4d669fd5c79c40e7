// The room page's derived lists: who the page joins as, the members panel's entries, direct
// room ids and the composer's fallback adapter ids.
import type { AuthUser, PublicProfile, RoomAdapter } from '../account';
import type { ChatMessage, Peer } from './room-session';

export interface OnlineUser {
  key: string;
  id: string;
  label: string;
  sublabel: string;
  avatarUrl: string | null;
  kind: 'human' | 'agent';
  isSelf: boolean;
}

const ANON_KEY = 'velmora.deviceId';
const ID_ALPHABET = '0123456789abcdefghijklmnopqrstuvwxyz';

function storedAnonymousId(): string {
  try {
    const have = localStorage.getItem(ANON_KEY);
    if (have) return have;
  } catch {
    // unreadable storage counts as none
  }
  let id = 'anon-';
  for (let i = 0; i < 6; i++) id += ID_ALPHABET[Math.floor(Math.random() * ID_ALPHABET.length)];
  try {
    localStorage.setItem(ANON_KEY, id);
  } catch {
    // a failed write is ignored
  }
  return id;
}

/** The route's "device" query value, else the user's id, else the stored anonymous id. */
export function chooseDevice(queryDevice: string | null, userId: string | null | undefined): string {
  if (queryDevice) return queryDevice;
  if (userId) return userId;
  return storedAnonymousId();
}

export function stableId(id: string): string {
  return id
    .toLowerCase()
    .replace(/[^a-z0-9_]+/g, '_')
    .replace(/^_+|_+$/g, '');
}

export function directRoomId(a: string, b: string): string {
  const ids = [stableId(a), stableId(b)].sort((x, y) => (x < y ? -1 : x > y ? 1 : 0));
  return 'dm-' + ids.join('-');
}

export function mentionSuggestions(messages: ChatMessage[]): string[] {
  const ids = new Set(['echo', 'claude', 'codex']);
  for (const m of messages) {
    if (m.isAgent && m.device) ids.add(m.device);
    if (m.approvalRequest) ids.add(m.approvalRequest.adapter_id);
  }
  return [...ids].sort((x, y) => (x < y ? -1 : x > y ? 1 : 0));
}

const nonEmpty = (v: string | null | undefined): string | null => (v ? v : null);

export function memberEntries(
  user: AuthUser | null,
  selfDevice: string,
  adapters: RoomAdapter[],
  peers: Peer[],
  profiles: Map<string, PublicProfile>,
): OnlineUser[] {
  const self: OnlineUser = {
    key: 'self',
    id: nonEmpty(user?.id) ?? selfDevice,
    label: nonEmpty(user?.display_name) ?? nonEmpty(user?.username) ?? nonEmpty(user?.email) ?? '我',
    sublabel: '当前账号',
    avatarUrl: user?.avatar_url ?? null,
    kind: 'human',
    isSelf: true,
  };
  const agents = adapters.map<OnlineUser>((a) => ({
    key: 'agent-' + a.id,
    id: a.id,
    label: a.id,
    sublabel: a.description ? a.description : 'AI 终端',
    avatarUrl: null,
    kind: 'agent',
    isSelf: false,
  }));
  const people = peers.map<OnlineUser>((p) => {
    const pf = profiles.get(p.device_id);
    const anon = p.device_id.startsWith('anon-');
    return {
      key: 'peer-' + p.conn_id,
      id: pf?.id ?? p.device_id,
      label: nonEmpty(pf?.display_name) ?? nonEmpty(pf?.username) ?? (anon ? '匿名用户' : p.device_id.slice(0, 10)),
      sublabel: anon ? p.device_id : '在线',
      avatarUrl: pf?.avatar_url ?? null,
      kind: 'human',
      isSelf: false,
    };
  });
  return [self, ...agents, ...people];
}

/** Peers whose profile is worth asking for. */
export function profileTargets(peers: Peer[], profiles: Map<string, PublicProfile>): string[] {
  return [...new Set(peers.map((p) => p.device_id).filter((d) => d.startsWith('usr_') && !profiles.has(d)))];
}
