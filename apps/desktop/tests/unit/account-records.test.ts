// The account server's answers as the page takes them: fields of the wrong type never reach a
// screen; records without what identifies them are left out.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  readAuthUser,
  readMyPubkeys,
  readPublicProfile,
  readRoomAdapters,
  readUsernameAvail,
} from '../../src/features/account/account-records';

let warn: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => warn.mockRestore());

describe('room adapter list', () => {
  it('skips entries without a text id and reads odd fields as absent', () => {
    const answer = {
      adapters: [
        { id: 7, trust_scope: 'auto' },
        null,
        'echo',
        {
          id: 'echo',
          description: { text: 'x' },
          usages: [{ label: 'hi', template: 'say hi', description: 5 }, { label: 1, template: 't' }, 'x'],
          trust_scope: 9,
        },
        { id: 'now', description: null, usages: 'none', trust_scope: 'confirm-each' },
        { id: 'git', description: '状态', trust_scope: 'auto' },
      ],
    };
    expect(readRoomAdapters(answer)).toEqual([
      { id: 'echo', usages: [{ label: 'hi', template: 'say hi' }], trust_scope: '' },
      { id: 'now', description: null, usages: [], trust_scope: 'confirm-each' },
      { id: 'git', description: '状态', usages: [], trust_scope: 'auto' },
    ]);
    expect(warn).toHaveBeenCalledWith('[account] 3 unreadable adapters skipped');
  });

  it.each([null, 5, 'x', [], {}, { adapters: {} }, { adapters: 'echo' }])(
    'gives no adapters for the answer %j',
    (answer) => {
      expect(readRoomAdapters(answer)).toEqual([]);
    },
  );
});

describe('users, profiles, keys and availability', () => {
  it('reads a nullable text of another type as null and refuses a record without its id', () => {
    const odd = { display_name: { a: 1 }, username: 5, avatar_url: ['/a.png'] };
    expect(readPublicProfile({ id: 'usr_a', ...odd })).toEqual({
      id: 'usr_a',
      username: null,
      display_name: null,
      avatar_url: null,
    });
    expect(readAuthUser({ id: 'usr_a', email: 'a@x', ...odd })).toEqual({
      id: 'usr_a',
      email: 'a@x',
      username: null,
      display_name: null,
      avatar_url: null,
    });
    for (const bad of [
      null,
      'usr_a',
      { id: 5 },
      { id: null, email: 'a@x' },
      { id: 'usr_a' },
      { id: 'usr_a', email: 1 },
    ]) {
      expect(readAuthUser(bad)).toBeNull();
    }
    expect(readPublicProfile({ id: { a: 1 }, display_name: 'x' })).toBeNull();
  });

  it('lists readable keys only, never a key whose revocation cannot be read as valid', () => {
    const key = { id: 1, pubkey_b64: 'AA==', device_label: 'pc', created_at: 5, revoked_at: null };
    const answer = {
      pubkeys: [
        key,
        { ...key, id: '2' },
        { ...key, revoked_at: 'yesterday' },
        { ...key, id: 3, device_label: 7, revoked_at: 9 },
      ],
    };
    expect(readMyPubkeys(answer)).toEqual([key, { ...key, id: 3, device_label: null, revoked_at: 9 }]);
    expect(readMyPubkeys({ pubkeys: 'x' })).toEqual([]);
  });

  it('reads availability only from a flag', () => {
    expect(readUsernameAvail({ available: true })).toEqual({ available: true });
    expect(readUsernameAvail({ available: false, reason: { a: 1 } })).toEqual({ available: false });
    expect(readUsernameAvail({ available: 'yes' })).toBeNull();
  });
});
