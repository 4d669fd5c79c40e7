import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

const here = fileURLToPath(new URL('.', import.meta.url));
const protocolDir = fileURLToPath(new URL('../../packages/protocol/src', import.meta.url));

// VELMORA_FLAVOUR=local builds the local flavour's page (npm run build:local): the same page for the
// stand-in on loopback that scripts/run.sh starts, with the daemon's built-in tools offered as a
// template.
const local = process.env.VELMORA_FLAVOUR === 'local';

// The page's build settings live in the repository's one settings file, shared with the native build.
function readBuildSettings(): { serviceHost: string; agentToken: string } {
  const path = fileURLToPath(new URL('../../velmora.settings.json', import.meta.url));
  let settings: Record<string, unknown>;
  try {
    settings = JSON.parse(readFileSync(path, 'utf8')) as Record<string, unknown>;
  } catch (err) {
    throw new Error(`${path}: ${err instanceof Error ? err.message : String(err)}`, { cause: err });
  }
  const hostAt = (value: unknown, key: string): string => {
    if (typeof value !== 'string' || value.trim() === '' || /[\s/]/.test(value)) {
      throw new Error(`${path}: "${key}" must be a host name (with an optional port)`);
    }
    return value;
  };
  const host = local
    ? hostAt((settings?.local as Record<string, unknown> | undefined)?.serviceHost, 'local.serviceHost')
    : hostAt(settings?.serviceHost, 'serviceHost');
  // The agent token that a generated daemon configuration carries until the user enters one.
  const agentToken = settings?.agentToken;
  if (typeof agentToken !== 'string' || agentToken.trim() === '') {
    throw new Error(`${path}: "agentToken" must be a non-empty text`);
  }
  return { serviceHost: host, agentToken };
}

const settings = readBuildSettings();

// Build information shown in the settings panel's footer.
function buildInfo(): { version: string; time: string; commit: string } {
  const pkg = JSON.parse(readFileSync(fileURLToPath(new URL('./package.json', import.meta.url)), 'utf8')) as {
    version: string;
  };
  const time = new Date()
    .toISOString()
    .replace('T', ' ')
    .replace(/\.\d+Z$/, ' UTC');
  let commit = '0'.repeat(40);
  try {
    const head = execFileSync('git', ['rev-parse', 'HEAD'], {
      cwd: here,
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'ignore'],
    }).trim();
    if (/^[0-9a-f]{40}$/.test(head)) commit = head;
  } catch {
    // a source tree without git: the all-zero revision says so
  }
  return { version: pkg.version, time, commit };
}

const info = buildInfo();

export default defineConfig({
  root: here,
  // Relative asset paths: the same files are served from velmora://localhost/ by the desktop
  // program and from any folder of a web server.
  base: './',
  plugins: [react()],
  define: {
    __VELMORA_SERVICE_HOST__: JSON.stringify(settings.serviceHost),
    __VELMORA_LOCAL_ROAD__: JSON.stringify(local),
    __VELMORA_AGENT_TOKEN__: JSON.stringify(settings.agentToken),
    __VELMORA_APP_VERSION__: JSON.stringify(info.version),
    __VELMORA_BUILD_TIME__: JSON.stringify(info.time),
    __VELMORA_GIT_COMMIT__: JSON.stringify(info.commit),
  },
  resolve: {
    alias: { '@velmora/protocol': protocolDir },
    // The protocol package has no node_modules of its own: its imports resolve from this project.
    dedupe: ['@noble/ed25519', '@noble/hashes'],
  },
  server: { host: '127.0.0.1', port: 5173, strictPort: true },
  // The source maps stay beside the built page for whoever debugs it; the scripts carry no reference
  // to them, and the desktop program embeds none.
  build: { sourcemap: 'hidden', target: 'es2022' },
  test: {
    include: ['tests/unit/**/*.test.ts', '../../packages/protocol/tests/**/*.test.ts'],
    environment: 'node',
    setupFiles: ['tests/unit/setup.ts'],
    // The stand-in's tests hash passwords on sign-up; on a loaded machine a few of those take
    // longer than the default five seconds.
    testTimeout: 20_000,
  },
});
