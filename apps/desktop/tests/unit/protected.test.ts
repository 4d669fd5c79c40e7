import 'fake-indexeddb/auto';
import { IDBFactory } from 'fake-indexeddb';
import { beforeEach, describe, expect, it, vi } from 'vitest';

async function freshPage() {
  vi.resetModules();
  return import('../../src/features/account/protected');
}

beforeEach(() => {
  localStorage.clear();
  vi.stubGlobal('indexedDB', new IDBFactory());
});

describe('protected values', () => {
  it('stores only the encrypted form and reads it back in a later page life', async () => {
    const p = await freshPage();
    await p.writeProtected('velmora.session', 'ses_secret');
    const stored = localStorage.getItem('velmora.session')!;
    expect(stored.startsWith(p.PROTECTED_MARKER)).toBe(true);
    expect(stored).not.toContain('ses_secret');
    expect(await (await freshPage()).readProtected('velmora.session')).toBe('ses_secret');
  });

  it('migrates a value an earlier version wrote readable', async () => {
    localStorage.setItem('velmora.session', 'ses_old');
    const p = await freshPage();
    expect(await p.readProtected('velmora.session')).toBe('ses_old');
    await vi.waitFor(() => expect(localStorage.getItem('velmora.session')!.startsWith(p.PROTECTED_MARKER)).toBe(true));
    expect(await p.readProtected('velmora.session')).toBe('ses_old');
  });

  it('treats an entry it cannot decrypt as absent and removes it', async () => {
    const p = await freshPage();
    await p.writeProtected('velmora.session', 'ses_1');
    // The key store is gone (site data cleared): the old entry can never be read again.
    vi.stubGlobal('indexedDB', new IDBFactory());
    const q = await freshPage();
    expect(await q.readProtected('velmora.session')).toBeNull();
    expect(localStorage.getItem('velmora.session')).toBeNull();
    localStorage.setItem('velmora.login.password', q.PROTECTED_MARKER + '!!not base64');
    expect(await q.readProtected('velmora.login.password')).toBeNull();
  });

  it('applies writes and removals of one entry in the order asked', async () => {
    const p = await freshPage();
    void p.writeProtected('k', 'first');
    const removed = p.removeProtected('k');
    await removed;
    expect(localStorage.getItem('k')).toBeNull();
    void p.removeProtected('k');
    await p.writeProtected('k', 'second');
    expect(await p.readProtected('k')).toBe('second');
  });

  it('writes nothing readable when the platform cannot protect it', async () => {
    localStorage.setItem('velmora.session', 'ses_stale');
    vi.stubGlobal('indexedDB', undefined);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    try {
      const p = await freshPage();
      await p.writeProtected('velmora.session', 'ses_new');
      expect(localStorage.getItem('velmora.session')).toBeNull();
      expect(warn).toHaveBeenCalled();
    } finally {
      warn.mockRestore();
    }
  });
});
