// The page's import graph, read from its sources, and the rules its direction keeps:
//
//   app/ → features/<name>/ → lib/, components/, hooks/, styles/
//
// - no module is reached again by following its own imports (a cycle, type-only imports included);
// - a feature is entered only through its public face, features/<name>/index.ts;
// - the features' faces import each other in one direction only (no circle of features);
// - nothing but the entry (main.tsx) and app/ itself imports app/;
// - the shared folders import no feature and not app/.
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve, sep } from 'node:path';
import ts from 'typescript';

/** Module path (relative to the source root, with '/') → the modules it imports. */
export type ImportGraph = Map<string, string[]>;

const SOURCE = /\.(ts|tsx)$/;
const CANDIDATES = ['', '.ts', '.tsx', '/index.ts', '/index.tsx'];

function sourcesUnder(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sourcesUnder(path);
    return SOURCE.test(name) && !name.endsWith('.d.ts') ? [path] : [];
  });
}

function resolveImport(from: string, specifier: string): string | null {
  const base = resolve(dirname(from), specifier);
  for (const suffix of CANDIDATES) {
    const path = base + suffix;
    if (existsSync(path) && statSync(path).isFile()) return path;
  }
  return null;
}

/** Every relative import of every module under root: static, type-only, re-exports and import(). */
export function readImportGraph(root: string): ImportGraph {
  const name = (path: string) => relative(root, path).split(sep).join('/');
  const graph: ImportGraph = new Map();
  for (const file of sourcesUnder(root)) {
    const found = ts.preProcessFile(readFileSync(file, 'utf8'), true, true).importedFiles;
    const targets = found
      .map((f) => f.fileName)
      .filter((specifier) => specifier.startsWith('.'))
      .map((specifier) => resolveImport(file, specifier))
      .filter((path): path is string => path !== null && path.startsWith(root + sep))
      .map(name);
    graph.set(name(file), [...new Set(targets)]);
  }
  return graph;
}

/** Each circle of the graph once, as the path that closes it ("a.ts → b.ts → a.ts"). */
export function findCycles(graph: ImportGraph): string[] {
  const cycles: string[] = [];
  const state = new Map<string, 'open' | 'done'>();
  const path: string[] = [];
  const visit = (node: string) => {
    state.set(node, 'open');
    path.push(node);
    for (const next of graph.get(node) ?? []) {
      if (state.get(next) === 'open') cycles.push([...path.slice(path.indexOf(next)), next].join(' → '));
      else if (!state.has(next)) visit(next);
    }
    path.pop();
    state.set(node, 'done');
  };
  for (const node of [...graph.keys()].sort()) if (!state.has(node)) visit(node);
  return cycles;
}

type Place = { kind: 'entry' } | { kind: 'app' } | { kind: 'feature'; name: string } | { kind: 'shared' };

function placeOf(module: string): Place {
  const [top, second] = module.split('/');
  if (top === 'app') return { kind: 'app' };
  if (top === 'features' && second !== undefined) return { kind: 'feature', name: second };
  if (!module.includes('/')) return { kind: 'entry' };
  return { kind: 'shared' };
}

/** Why the import from → to breaks the direction, or null when it keeps it. */
function directionProblem(from: string, to: string): string | null {
  const a = placeOf(from);
  const b = placeOf(to);
  if (b.kind === 'app' && a.kind !== 'app' && a.kind !== 'entry')
    return `${from} imports ${to}: only app/ imports app/`;
  if (b.kind === 'feature' && a.kind === 'shared') return `${from} imports ${to}: a shared module imports no feature`;
  if (b.kind === 'feature' && !(a.kind === 'feature' && a.name === b.name) && to !== `features/${b.name}/index.ts`)
    return `${from} imports ${to}: another feature is entered through features/${b.name}/index.ts`;
  return null;
}

/** The graph of features: which feature's face each feature imports. */
function featureGraph(graph: ImportGraph): ImportGraph {
  const features: ImportGraph = new Map();
  for (const [from, targets] of graph) {
    const a = placeOf(from);
    if (a.kind !== 'feature') continue;
    const uses = new Set(features.get(a.name) ?? []);
    for (const to of targets) {
      const b = placeOf(to);
      if (b.kind === 'feature' && b.name !== a.name) uses.add(b.name);
    }
    features.set(a.name, [...uses]);
  }
  return features;
}

/** Every break of the rules above, each in a line that names the modules. */
export function importProblems(graph: ImportGraph): string[] {
  const problems = findCycles(graph).map((cycle) => `import cycle: ${cycle}`);
  for (const [from, targets] of graph)
    for (const to of targets) {
      const problem = directionProblem(from, to);
      if (problem) problems.push(problem);
    }
  problems.push(...findCycles(featureGraph(graph)).map((cycle) => `features import each other: ${cycle}`));
  return problems;
}
