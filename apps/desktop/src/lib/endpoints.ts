// Which relay endpoint and account server origin the page talks to.
// One rule for both, evaluated afresh at every call; see inferRelayUrl / inferAuthBase.

export const LOOPBACK_HOST = '127.0.0.1';
export const DEV_SERVICE_PORT = 8787;
export const RELAY_PATH = '/ws';

export interface RelayConfig {
  wsUrl: string;
}

/** What the endpoint rule looks at; gathered from the page's globals by `currentEndpointEnv`. */
export interface EndpointEnv {
  /** A development build (the dev server); production builds ignore the address query. */
  dev: boolean;
  /** Running inside the desktop program. */
  desktop: boolean;
  serviceHost: string;
  /** The page's address, or null when there is none. */
  location: { protocol: string; hostname: string; host: string; search: string } | null;
}

/** The desktop program serves the page from its own scheme and injects its one internal global. */
export const DESKTOP_SCHEME = 'velmora:';
export const DESKTOP_GLOBAL = '__VELMORA_INTERNAL__';

export function hasDesktopGlobals(): boolean {
  return typeof globalThis === 'object' && DESKTOP_GLOBAL in globalThis;
}

export function currentEndpointEnv(): EndpointEnv {
  const loc = typeof location === 'undefined' ? null : location;
  return {
    dev: import.meta.env.DEV,
    desktop: hasDesktopGlobals() || loc?.protocol === DESKTOP_SCHEME,
    serviceHost: __VELMORA_SERVICE_HOST__,
    location: loc ? { protocol: loc.protocol, hostname: loc.hostname, host: loc.host, search: loc.search } : null,
  };
}

export function ensureWs(value: string): string {
  return value.startsWith('ws://') || value.startsWith('wss://') ? value : 'ws://' + value;
}

function devQueryValue(env: EndpointEnv, key: string): string | null {
  if (!env.dev || !env.location) return null;
  const value = new URLSearchParams(env.location.search).get(key);
  return value ? value : null;
}

function isLoopbackPage(env: EndpointEnv): boolean {
  const loc = env.location;
  if (!loc || loc.protocol === 'file:') return true;
  return loc.hostname === 'localhost' || loc.hostname === LOOPBACK_HOST;
}

export function relayUrlFor(env: EndpointEnv): RelayConfig {
  const fromQuery = devQueryValue(env, 'relay');
  if (fromQuery) return { wsUrl: ensureWs(fromQuery) };
  if (!env.dev && env.desktop) return { wsUrl: `wss://${env.serviceHost}${RELAY_PATH}` };
  if (isLoopbackPage(env)) return { wsUrl: `ws://${LOOPBACK_HOST}:${DEV_SERVICE_PORT}${RELAY_PATH}` };
  const loc = env.location!;
  const scheme = loc.protocol === 'https:' ? 'wss' : 'ws';
  return { wsUrl: `${scheme}://${loc.host}${RELAY_PATH}` };
}

export function authBaseFor(env: EndpointEnv): string {
  const fromQuery = devQueryValue(env, 'auth');
  if (fromQuery) return fromQuery.endsWith('/') ? fromQuery.slice(0, -1) : fromQuery;
  if (!env.dev && env.desktop) return `https://${env.serviceHost}`;
  if (isLoopbackPage(env)) return `http://${LOOPBACK_HOST}:${DEV_SERVICE_PORT}`;
  const loc = env.location!;
  return `${loc.protocol}//${loc.host}`;
}

/** The relay's client endpoint, without a query. */
export function inferRelayUrl(): RelayConfig {
  return relayUrlFor(currentEndpointEnv());
}

/** The account server's origin, without a trailing "/". */
export function inferAuthBase(): string {
  return authBaseFor(currentEndpointEnv());
}
