// The stand-in's people kept in one file between runs, for the local road (--state FILE): the
// accounts, their sessions and device keys, the room memberships. Written after each request
// that may have changed them, and at the end; atomically, readable by the owner only.
import { readFile, rename, writeFile } from 'node:fs/promises';

/** @typedef {import('./accounts.mjs').Accounts} Accounts @typedef {import('./invites.mjs').Invites} Invites */

/**
 * Loads the file into the stores; a file that does not exist yet is an empty start.
 * @param {string} file @param {Accounts} accounts @param {Invites} invites
 */
export async function loadState(file, accounts, invites) {
  let text;
  try {
    text = await readFile(file, 'utf8');
  } catch (err) {
    if (/** @type {NodeJS.ErrnoException} */ (err).code === 'ENOENT') return;
    throw err;
  }
  let state;
  try {
    state = JSON.parse(text);
  } catch (err) {
    throw new Error(`${file} is not the stand-in's state: ${err instanceof Error ? err.message : err}`, { cause: err });
  }
  accounts.loadState(state.accounts);
  invites.loadState(state.invites);
}

/**
 * Writes the stores to the file one write after another, so that the last state wins.
 * @param {string} file @param {Accounts} accounts @param {Invites} invites @param {(line: string) => void} log
 */
export function stateKeeper(file, accounts, invites, log) {
  let last = Promise.resolve();
  const write = async () => {
    const text = JSON.stringify({ accounts: accounts.toState(), invites: invites.toState() });
    const next = `${file}.${process.pid}.tmp`;
    await writeFile(next, text, { mode: 0o600 });
    await rename(next, file);
  };
  return {
    /** @returns {Promise<void>} */
    save() {
      last = last
        .then(write)
        .catch((err) => log(`could not keep the state in ${file}: ${err instanceof Error ? err.message : err}`));
      return last;
    },
  };
}
