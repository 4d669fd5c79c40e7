#!/usr/bin/env node
// Runs the stand-in service for local use: `npm run standin` (see README.md).
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { DEFAULT_DIST, DEFAULT_PORT, startStandin } from './server.mjs';

const USAGE = `usage: npm run standin -- [--port N] [--host ADDR]... [--dist DIR] [--agent-token TOKEN]...
                           [--tls-cert FILE --tls-key FILE] [--state FILE]

Serves the built page, the account server (/auth, /api) and the relay (/ws, /agent/connect)
in memory on the loopback addresses; with a certificate and its key, over TLS only; with
--state, the accounts, sessions, device keys and room memberships are kept in FILE between runs.
Test and development infrastructure only.
Daemons authenticate with a signed-in session token or an --agent-token given here
(also the "agentToken" of velmora.settings.json when that key is present).`;

function settingsAgentToken() {
  try {
    const settings = JSON.parse(
      readFileSync(fileURLToPath(new URL('../../../velmora.settings.json', import.meta.url)), 'utf8'),
    );
    return typeof settings.agentToken === 'string' && settings.agentToken !== '' ? [settings.agentToken] : [];
  } catch {
    return [];
  }
}

let args;
try {
  args = parseArgs({
    options: {
      port: { type: 'string' },
      host: { type: 'string', multiple: true },
      dist: { type: 'string' },
      'agent-token': { type: 'string', multiple: true },
      'tls-cert': { type: 'string' },
      'tls-key': { type: 'string' },
      state: { type: 'string' },
      help: { type: 'boolean' },
    },
  }).values;
} catch (err) {
  console.error(`${err instanceof Error ? err.message : err}\n${USAGE}`);
  process.exit(2);
}
if (args.help) {
  console.log(USAGE);
  process.exit(0);
}
const port = args.port === undefined ? DEFAULT_PORT : Number(args.port);
if (!Number.isInteger(port) || port < 0 || port > 65535) {
  console.error(`--port must be a port number\n${USAGE}`);
  process.exit(2);
}

const certFile = args['tls-cert'];
const keyFile = args['tls-key'];
if ((certFile === undefined) !== (keyFile === undefined)) {
  console.error(`--tls-cert and --tls-key go together\n${USAGE}`);
  process.exit(2);
}

try {
  const tls =
    certFile !== undefined && keyFile !== undefined
      ? { cert: readFileSync(certFile), key: readFileSync(keyFile) }
      : undefined;
  const service = await startStandin({
    port,
    hosts: args.host,
    distDir: args.dist ?? DEFAULT_DIST,
    agentTokens: [...(args['agent-token'] ?? []), ...settingsAgentToken()],
    tls,
    stateFile: args.state,
    log: (line) => console.error(`[standin] ${line}`),
  });
  for (const host of service.hosts) {
    const shown = host.includes(':') ? `[${host}]` : host;
    console.log(
      `stand-in service on ${tls ? 'https' : 'http'}://${shown}:${service.port}/ (page, /auth, /api, /ws, /agent/connect)`,
    );
  }
  const stop = () => void service.close().then(() => process.exit(0));
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
} catch (err) {
  const code = /** @type {NodeJS.ErrnoException} */ (err).code;
  console.error(
    code === 'EADDRINUSE'
      ? `port ${port} is already in use`
      : `stand-in failed: ${err instanceof Error ? err.message : err}`,
  );
  process.exit(1);
}
