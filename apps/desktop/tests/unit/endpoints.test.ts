import { describe, expect, it } from 'vitest';
import { authBaseFor, relayUrlFor, type EndpointEnv } from '../../src/lib/endpoints';

const at = (href: string) => {
  const u = new URL(href);
  return { protocol: u.protocol, hostname: u.hostname, host: u.host, search: u.search };
};
const env = (over: Partial<EndpointEnv>): EndpointEnv => ({
  dev: false,
  desktop: false,
  serviceHost: 'svc.example',
  location: null,
  ...over,
});

describe('endpoint rules', () => {
  it.each<[string, EndpointEnv, string, string]>([
    [
      'dev query gives relay and auth',
      env({ dev: true, location: at('http://127.0.0.1:5173/?relay=10.0.0.1:9000/ws&auth=http://h:1/') }),
      'ws://10.0.0.1:9000/ws',
      'http://h:1',
    ],
    [
      'dev query keeps a wss scheme',
      env({ dev: true, location: at('http://example.org/?relay=wss://r.example/ws') }),
      'wss://r.example/ws',
      'http://example.org',
    ],
    [
      'production ignores the query',
      env({ location: at('http://127.0.0.1:8787/?relay=evil:1/ws&auth=http://evil') }),
      'ws://127.0.0.1:8787/ws',
      'http://127.0.0.1:8787',
    ],
    [
      'production desktop uses the service host',
      env({ desktop: true, location: at('velmora://localhost/') }),
      'wss://svc.example/ws',
      'https://svc.example',
    ],
    [
      'dev desktop goes by the page address',
      env({ dev: true, desktop: true, location: at('http://127.0.0.1:5173/') }),
      'ws://127.0.0.1:8787/ws',
      'http://127.0.0.1:8787',
    ],
    ['no page address', env({}), 'ws://127.0.0.1:8787/ws', 'http://127.0.0.1:8787'],
    ['file page', env({ location: at('file:///tmp/index.html') }), 'ws://127.0.0.1:8787/ws', 'http://127.0.0.1:8787'],
    [
      'localhost on any port',
      env({ location: at('http://localhost:4000/app/') }),
      'ws://127.0.0.1:8787/ws',
      'http://127.0.0.1:8787',
    ],
    [
      'loopback address on any port',
      env({ location: at('http://127.0.0.1:5173/') }),
      'ws://127.0.0.1:8787/ws',
      'http://127.0.0.1:8787',
    ],
    [
      'https on a non-default port',
      env({ location: at('https://chat.example.com:8443/app/index.html') }),
      'wss://chat.example.com:8443/ws',
      'https://chat.example.com:8443',
    ],
    [
      'plain http origin',
      env({ location: at('http://chat.example.com/app/') }),
      'ws://chat.example.com/ws',
      'http://chat.example.com',
    ],
    [
      'IPv6 loopback goes by its own origin',
      env({ location: at('http://[::1]:8787/') }),
      'ws://[::1]:8787/ws',
      'http://[::1]:8787',
    ],
  ])('%s', (_name, e, relay, auth) => {
    expect(relayUrlFor(e).wsUrl).toBe(relay);
    expect(authBaseFor(e)).toBe(auth);
  });
});
