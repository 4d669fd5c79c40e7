import 'fake-indexeddb/auto';
import { IDBFactory } from 'fake-indexeddb';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { newRoom, type Storage, type StoredEvent, type StoredRoom } from '../../src/lib/storage';
import { openIndexedDbStorage } from '../../src/lib/storage/indexed-db';

let store: Storage;
let n = 0;

function textEvent(roomId: string, content: string, blockId = `local_${++n}`): StoredEvent {
  return {
    seq: 0,
    blockId,
    serverSeq: null,
    roomId,
    ts: 1000 + n,
    senderId: 'usr_a',
    senderKind: 'human',
    type: 'text',
    body: { content, mentions: [] },
    sig: null,
  };
}

beforeEach(async () => {
  store = await openIndexedDbStorage(new IDBFactory());
});

describe('events', () => {
  it('assigns seq 1, 2, … in append order, ignores the caller seq, never reuses keys and is idempotent per blockId', async () => {
    await store.appendEvent({ ...textEvent('r', 'a', 'b1'), seq: 99 });
    await store.appendEvent(textEvent('r', 'b', 'b2'));
    await store.appendEvent(textEvent('r', 'dup', 'b1'));
    expect(
      (await store.listEvents('r')).map((e) => [e.seq, e.blockId, (e.body as { content: string }).content]),
    ).toEqual([
      [1, 'b1', 'a'],
      [2, 'b2', 'b'],
    ]);
    await store.deleteEventsOfRoom('r');
    await store.appendEvent(textEvent('r', 'c', 'b3'));
    expect((await store.listEvents('r')).map((e) => e.seq)).toEqual([3]);
  });

  it('fails a write the database refuses and keeps nothing of it', async () => {
    const bad = {
      ...textEvent('r', 'x'),
      body: { content: 'x', mentions: [], extra: () => 1 },
    } as unknown as StoredEvent;
    await expect(store.appendEvent(bad)).rejects.toThrow();
    expect(await store.listEvents('r')).toEqual([]);
    await store.appendEvent(textEvent('r', 'fine'));
    expect((await store.listEvents('r')).map((e) => e.seq)).toEqual([1]);
  });

  it('lists one room by seq with since, limit and direction', async () => {
    for (let i = 1; i <= 15; i++) {
      await store.appendEvent(textEvent('r', `m${i}`));
      if (i % 5 === 0) await store.appendEvent(textEvent('other', `o${i}`));
    }
    const all = await store.listEvents('r');
    expect(all).toHaveLength(15);
    expect(all.every((e) => e.roomId === 'r')).toBe(true);
    const seqs = all.map((e) => e.seq);
    expect((await store.listEvents('r', { since: 5 })).every((e) => e.seq > 5)).toBe(true);
    expect((await store.listEvents('r', { since: 5 })).length).toBe(seqs.filter((s) => s > 5).length);
    const newest = await store.listEvents('r', { limit: 10, descending: true });
    expect(newest.map((e) => e.seq)).toEqual(seqs.slice(-10).reverse());
    expect(await store.listEvents('r', { limit: 0 })).toHaveLength(15);
    expect(await store.listEvents('empty')).toEqual([]);
  });

  it('searches content case-insensitively, attachments through their body JSON', async () => {
    await store.appendEvent(textEvent('r', 'Deploy the Build'));
    await store.appendEvent(textEvent('q', 'deploy elsewhere'));
    const attachment = {
      kind: 'image' as const,
      name: 'diagram.png',
      mime: 'image/png',
      dataUrl: 'data:image/png;base64,AA==',
      size: 1,
      caption: 'Release plan',
    };
    await store.appendEvent({
      ...textEvent('r', ''),
      type: 'attachment',
      body: { content: '{"kind":"chat-attachment"}', attachment },
    });
    expect(await store.searchMessages('   ')).toEqual([]);
    expect((await store.searchMessages('DEPLOY')).length).toBe(2);
    expect((await store.searchMessages('deploy', { roomId: 'r' })).map((e) => e.roomId)).toEqual(['r']);
    expect((await store.searchMessages('release PLAN')).length).toBe(1);
    expect((await store.searchMessages('diagram')).length).toBe(1);
    expect((await store.searchMessages('deploy', { limit: 1 })).length).toBe(1);
  });
});

describe('rooms', () => {
  it('upserts, lists by id, and keeps events and rooms apart on deletion', async () => {
    await store.upsertRoom(newRoom('b-room', 'B', 5));
    await store.upsertRoom(newRoom('a-room', 'A', 9));
    await store.upsertRoom({ ...newRoom('b-room', 'B2', 5) });
    expect((await store.listRooms()).map((r) => [r.id, r.name])).toEqual([
      ['a-room', 'A'],
      ['b-room', 'B2'],
    ]);
    await store.appendEvent(textEvent('a-room', 'kept'));
    await store.deleteRoom('a-room');
    expect(await store.getRoom('a-room')).toBeNull();
    expect(await store.listEvents('a-room')).toHaveLength(1);
    await store.deleteEventsOfRoom('b-room');
    expect(await store.getRoom('b-room')).not.toBeNull();
  });

  it('bumps activity and read cursor without losing concurrent updates', async () => {
    await store.upsertRoom({ ...newRoom('r', 'R'), unread: 3, readCursor: 10, hasMention: true });
    await store.bumpRoomActivity('r', 'hi', 77, -5, false);
    let room = (await store.getRoom('r'))!;
    expect([room.unread, room.lastMsgText, room.lastMsgTs, room.hasMention, room.lastMsgId]).toEqual([
      0,
      'hi',
      77,
      true,
      null,
    ]);
    await store.setReadCursor('r', 4);
    room = (await store.getRoom('r'))!;
    expect([room.readCursor, room.unread, room.hasMention]).toEqual([10, 0, false]);
    await Promise.all([store.bumpRoomActivity('r', 'x', 1, 2, false), store.bumpRoomActivity('r', 'y', 2, 3, true)]);
    room = (await store.getRoom('r'))!;
    expect([room.unread, room.lastMsgText, room.hasMention]).toEqual([5, 'y', true]);
    await store.bumpRoomActivity('missing', 'x', 1, 1, true);
    await store.setReadCursor('missing', 1);
    expect(await store.getRoom('missing')).toBeNull();
  });

  it('keeps meta values', async () => {
    expect(await store.getMeta('k')).toBeNull();
    await store.setMeta('k', 'v');
    expect(await store.getMeta('k')).toBe('v');
  });
});

describe('records written by someone else', () => {
  it('lists a room whose name is not text under its id, reads their other odd fields as a new room has them, and repairs on update', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const odd = {
      ...newRoom('a', 'A', 1),
      lastMsgText: { a: 1 },
      lastMsgTs: '5',
      unread: '3',
      hasMention: 'yes',
      pinned: null,
    };
    await store.upsertRoom(odd as unknown as StoredRoom);
    await store.upsertRoom({ ...newRoom('b', 'B', 1), name: 7 } as unknown as StoredRoom);
    await store.upsertRoom({ ...newRoom('c', 'C', 1), id: 8 } as unknown as StoredRoom);
    await store.upsertRoom({ ...newRoom('d', 'D', 1e20), lastMsgTs: -1e20 } as unknown as StoredRoom);
    const clean = newRoom('a', 'A', 1);
    expect(await store.listRooms()).toEqual([clean, newRoom('b', 'b', 1), newRoom('d', 'D', 0)]);
    await store.bumpRoomActivity('a', 'hi', 9, 1, false);
    expect(await store.getRoom('a')).toEqual({ ...clean, lastMsgText: 'hi', lastMsgTs: 9, unread: 1 });
    expect(warn).toHaveBeenCalledWith('[history] 1 unreadable stored rooms skipped');
    warn.mockRestore();
  });
});
