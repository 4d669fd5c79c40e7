// The page's imports keep one direction (app/ → features/ → shared folders) and close no circle;
// see support/import-graph.ts for the rules.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterEach, describe, expect, test } from 'vitest';
import { importProblems, readImportGraph } from './support/import-graph';

const SRC = fileURLToPath(new URL('../../src', import.meta.url));

describe("the page's import graph", () => {
  test('has no cycle and keeps the direction', () => {
    const graph = readImportGraph(SRC);
    // The reader found the page: the entry and a feature's face are among the modules.
    expect(graph.get('main.tsx')).toContain('app/App.tsx');
    expect(graph.has('features/room/index.ts')).toBe(true);
    expect(importProblems(graph)).toEqual([]);
  });
});

describe('the direction rules', () => {
  let root = '';
  afterEach(() => rmSync(root, { recursive: true, force: true }));

  /** A source tree of the given files (path → text) in a fresh folder. */
  function plant(files: Record<string, string>): string {
    root = mkdtempSync(join(tmpdir(), 'import-graph-'));
    for (const [path, text] of Object.entries(files)) {
      mkdirSync(dirname(join(root, path)), { recursive: true });
      writeFileSync(join(root, path), text);
    }
    return root;
  }

  const sound = {
    'main.tsx': "import { App } from './app/App';\n",
    'app/App.tsx': "import { RoomPage } from '../features/room';\n",
    'features/room/index.ts': "export { RoomPage } from './RoomPage';\n",
    'features/room/RoomPage.tsx': "import { checks } from '../../lib/checks';\nimport { login } from '../account';\n",
    'features/account/index.ts': "export { login } from './login';\n",
    'features/account/login.ts': "import { checks } from '../../lib/checks';\n",
    'lib/checks.ts': 'export const checks = 1;\n',
  };

  test('a tree that keeps them has no problem', () => {
    expect(importProblems(readImportGraph(plant(sound)))).toEqual([]);
  });

  test.each<{ planted: string; file: string; text: string; extra: Record<string, string>; problem: string }>([
    {
      planted: 'a type-only import that closes a circle',
      file: 'lib/checks.ts',
      text: "import type { Other } from './other';\n",
      extra: { 'lib/other.ts': "import { checks } from './checks';\nexport type Other = number;\n" },
      problem: 'import cycle: lib/checks.ts → lib/other.ts → lib/checks.ts',
    },
    {
      planted: "a feature importing another feature's insides",
      file: 'features/room/RoomPage.tsx',
      text: "import { login } from '../account/login';\n",
      extra: {},
      problem:
        'features/room/RoomPage.tsx imports features/account/login.ts: another feature is entered through features/account/index.ts',
    },
    {
      planted: 'a feature importing app/',
      file: 'features/account/login.ts',
      text: "import { App } from '../../app/App';\n",
      extra: {},
      problem: 'features/account/login.ts imports app/App.tsx: only app/ imports app/',
    },
    {
      planted: 'a shared module importing a feature',
      file: 'lib/checks.ts',
      text: "const load = () => import('../features/room');\n",
      extra: {},
      problem: 'lib/checks.ts imports features/room/index.ts: a shared module imports no feature',
    },
    {
      planted: "two features importing each other's faces",
      file: 'features/account/login.ts',
      text: "export type { RoomPage } from '../room';\n",
      extra: {},
      problem: 'features import each other: account → room → account',
    },
  ])('names $planted', ({ file, text, extra, problem }) => {
    const files: Record<string, string> = { ...sound, ...extra };
    files[file] = text + (files[file] ?? '');
    expect(importProblems(readImportGraph(plant(files)))).toContain(problem);
  });
});
