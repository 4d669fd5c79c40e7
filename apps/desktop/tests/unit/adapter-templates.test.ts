// The configuration generator: the exact text it writes, and that whatever a user types comes
// back from the file unchanged, without adding a key, a table or an adapter. A TOML reader of
// its own parses every text here; when a daemon build is at hand, its doctor reads them too.
import { execFile } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parse } from 'smol-toml';
import { afterAll, describe, expect, it } from 'vitest';
import {
  ADAPTER_TEMPLATES,
  DEFAULT_AGENT_TOKEN,
  DEFAULT_DEVICE_ID,
  DEV_RUN_COMMAND,
  LOCAL_BUILTINS,
  buildFullConfig,
  deviceIdAfterAdding,
  listAdapterTemplates,
  type FormValues,
} from '../../src/features/daemon/adapter-templates';

const REPO = fileURLToPath(new URL('../../../../', import.meta.url));
const settings = JSON.parse(readFileSync(path.join(REPO, 'velmora.settings.json'), 'utf8')) as {
  serviceHost: string;
  agentToken: string;
};

type Toml = Record<string, any>;
const parseFile = (text: string) => parse(text) as Toml;
const template = (id: string) => ADAPTER_TEMPLATES.find((t) => t.id === id)!;
const onlyAdapter = (snippet: string) => {
  const adapters = parseFile(buildFullConfig([snippet])).adapter as Toml[];
  expect(adapters).toHaveLength(1);
  return adapters[0];
};
/** The body the daemon sends: the template with its placeholder filled, read as JSON. */
const body = (adapter: Toml) => JSON.parse((adapter.body_template as string).replaceAll('{prompt}', '"hello"'));

describe('templates', () => {
  it('lists the five templates in order, each writing its own recommended trust scope', () => {
    expect(listAdapterTemplates().map((t) => t.id)).toEqual([
      'claude-pro',
      'codex-pro',
      'openai-api',
      'anthropic-api',
      'ollama',
    ]);
    for (const t of ADAPTER_TEMPLATES) {
      expect(onlyAdapter(t.toToml({})).trust_scope, t.id).toBe(t.defaultTrustScope);
      expect(
        t.fields.every((f) => f.required),
        t.id,
      ).toBe(true);
      expect(t.toToml({}).startsWith('[[adapter]]\n') && !t.toToml({}).endsWith('\n'), t.id).toBe(true);
    }
    const secrets = ADAPTER_TEMPLATES.flatMap((t) => t.fields.filter((f) => f.secret).map((f) => `${t.id}.${f.key}`));
    expect(secrets).toEqual(['openai-api.api_key', 'anthropic-api.api_key']);
  });

  it('reads back as the daemon needs each kind: cli usages, http bodies, paths and headers', () => {
    const claude = onlyAdapter(template('claude-pro').toToml({}));
    expect(claude).toMatchObject({ id: 'claude', kind: 'cli', command: 'claude', args: ['-p'] });
    expect(claude.usages.map((u: Toml) => u.template)).toEqual(['-p ', 'interactive ', '--continue ']);
    const codex = onlyAdapter(template('codex-pro').toToml({}));
    expect(codex).toMatchObject({ id: 'codex', command: 'codex', args: [] });
    expect(codex.usages.map((u: Toml) => u.label)).toEqual(['exec <prompt>', 'interactive <prompt>']);

    const openai = onlyAdapter(template('openai-api').toToml({}));
    expect(openai).toMatchObject({
      id: 'gpt',
      kind: 'http',
      stream: true,
      stream_format: 'openai-sse',
      timeout_seconds: 120,
    });
    expect(openai.description).toBe('OpenAI gpt-4o (API) · 流式');
    expect(openai.body_template).toBe(
      '{"model":"gpt-4o","stream":true,"messages":[{"role":"user","content":{prompt}}]}\n',
    );
    expect(openai.response_path).toBe('choices.0.message.content');
    expect(openai.headers).toEqual({ Authorization: 'Bearer sk-REPLACE-ME' });

    const anthropic = onlyAdapter(template('anthropic-api').toToml({ id: '', model: '', api_key: '' }));
    expect(anthropic).toMatchObject({
      id: 'claude-api',
      stream_format: 'anthropic-sse',
      stream_path: 'delta.text',
      response_path: 'content.0.text',
    });
    expect(body(anthropic)).toMatchObject({
      model: 'claude-3-5-sonnet-latest',
      max_tokens: 2048,
      messages: [{ role: 'user', content: 'hello' }],
    });
    expect(anthropic.headers).toEqual({ 'x-api-key': 'sk-ant-REPLACE-ME', 'anthropic-version': '2023-06-01' });

    const ollama = onlyAdapter(template('ollama').toToml({}));
    expect(ollama).toMatchObject({
      id: 'llama3',
      url: 'http://127.0.0.1:11434/api/generate',
      trust_scope: 'auto',
      timeout_seconds: 300,
      stream_format: 'ndjson',
    });
    expect(body(ollama)).toEqual({ model: 'llama3', prompt: 'hello', stream: true });
    expect(ollama.headers).toBeUndefined();
  });

  it("gives each account's daemon its own device id with the local road's built-in tools, keeping an id the user chose", () => {
    const builtins = buildFullConfig([LOCAL_BUILTINS.toToml({})], {
      device_id: deviceIdAfterAdding(LOCAL_BUILTINS, DEFAULT_DEVICE_ID, 'usr_1a2b'),
    });
    expect(parseFile(builtins).device_id).toBe('local-usr_1a2b');
    expect((parseFile(builtins).adapter as Toml[]).map((a) => a.id)).toEqual(['echo-builtin', 'now']);
    expect(deviceIdAfterAdding(LOCAL_BUILTINS, DEFAULT_DEVICE_ID, 'usr_9f')).not.toBe(
      deviceIdAfterAdding(LOCAL_BUILTINS, DEFAULT_DEVICE_ID, 'usr_1a2b'),
    );
    expect(deviceIdAfterAdding(LOCAL_BUILTINS, 'my-box', 'usr_1a2b')).toBe('my-box');
    expect(deviceIdAfterAdding(LOCAL_BUILTINS, DEFAULT_DEVICE_ID, null)).toBe(DEFAULT_DEVICE_ID);
    for (const t of ADAPTER_TEMPLATES)
      expect(deviceIdAfterAdding(t, DEFAULT_DEVICE_ID, 'usr_1a2b'), t.id).toBe(DEFAULT_DEVICE_ID);
  });

  it('writes values as entered, untrimmed, and fills only absent or empty ones', () => {
    expect(onlyAdapter(template('codex-pro').toToml({ id: '  my codex ' })).id).toBe('  my codex ');
    const ollama = onlyAdapter(template('ollama').toToml({ id: 'q', model: ' qwen2.5 ', url: '' }));
    expect(ollama.url).toBe('http://127.0.0.1:11434/api/generate');
    expect(body(ollama).model).toBe(' qwen2.5 ');
    expect(ollama.description).toBe('本地 Ollama  qwen2.5  · 完全离线');
  });
});

// Each value may only come back as itself. The lone surrogate cannot be stored in UTF-8 at all
// and comes back as the replacement character.
const HOSTILE: [string, string, string][] = [
  ['quotation mark', 'say "hi"', 'say "hi"'],
  ['backslash', 'C:\\path\\n', 'C:\\path\\n'],
  ['line feed and carriage return', 'a\nb\r\nc', 'a\nb\r\nc'],
  ['tab, backspace, form feed', '\tx\by\f', '\tx\by\f'],
  ['other control characters', '\u0000\u0001\u001b[31m\u001f', '\u0000\u0001\u001b[31m\u001f'],
  ['delete', 'del\u007fete', 'del\u007fete'],
  ['apostrophes, three in a row', "it's '''x'''", "it's '''x'''"],
  ['an attempt at a new entry', '"\n[[adapter]]\nid = "evil"\nkind = "cli', '"\n[[adapter]]\nid = "evil"\nkind = "cli'],
  ['an attempt to close the body', "x'''\nkind = 'cli'\n'''", "x'''\nkind = 'cli'\n'''"],
  ['C1 controls, non-BMP, CJK', '\u0085\u009f 😀 中文', '\u0085\u009f 😀 中文'],
  ['a lone surrogate', 'a\ud800b', 'a\ufffdb'],
];

/** Where each field's value ends up in the parsed entry. */
const READ_BACK: Record<string, (a: Toml) => unknown[]> = {
  'claude-pro.id': (a) => [a.id],
  'codex-pro.id': (a) => [a.id],
  'openai-api.id': (a) => [a.id],
  'openai-api.model': (a) => [a.description.slice('OpenAI '.length, -' (API) · 流式'.length), body(a).model],
  'openai-api.api_key': (a) => [a.headers.Authorization.slice('Bearer '.length)],
  'anthropic-api.id': (a) => [a.id],
  'anthropic-api.model': (a) => [a.description.slice('Anthropic '.length, -' (API) · 流式'.length), body(a).model],
  'anthropic-api.api_key': (a) => [a.headers['x-api-key']],
  'ollama.id': (a) => [a.id],
  'ollama.model': (a) => [a.description.slice('本地 Ollama '.length, -' · 完全离线'.length), body(a).model],
  'ollama.url': (a) => [a.url],
};

describe('escaping', () => {
  const fields = ADAPTER_TEMPLATES.flatMap((t) => t.fields.map((f) => ({ t, key: f.key })));

  it('covers every field of every template', () => {
    expect(fields.map(({ t, key }) => `${t.id}.${key}`).sort()).toEqual(Object.keys(READ_BACK).sort());
  });

  it.each(HOSTILE)('%s: comes back unchanged from every field and adds nothing', (_name, value, expected) => {
    for (const { t, key } of fields) {
      const name = `${t.id}.${key}`;
      const plain = onlyAdapter(t.toToml({}));
      const adapter = onlyAdapter(t.toToml({ [key]: value } as FormValues));
      expect(READ_BACK[name](adapter), name).toEqual(READ_BACK[name](plain).map(() => expected));
      expect(Object.keys(adapter).sort(), name).toEqual(Object.keys(plain).sort());
      expect(Object.keys(adapter.headers ?? {}), name).toEqual(Object.keys(plain.headers ?? {}));
      expect(adapter.usages?.length, name).toBe(plain.usages?.length);
    }
    const file = parseFile(buildFullConfig([], { device_id: value, auth_token: value, rooms: [value, 'b'] }));
    expect(file).toMatchObject({ device_id: expected, auth_token: expected, join_rooms: [expected, 'b'] });
    expect(Object.keys(file).sort()).toEqual(['auth_token', 'device_id', 'gate', 'join_rooms', 'relay_url']);
  });
});

describe('full text', () => {
  const HEAD = [
    '# Velmora Tandrel 配置 (由 Web UI 生成)',
    '# 保存到 ~/.velmora/tandrel.toml 后跑:',
    `#   ${DEV_RUN_COMMAND}`,
    '# 或下载发布版二进制再执行',
    '',
    `relay_url   = "wss://${settings.serviceHost}/agent/connect"`,
  ].join('\n');

  it('takes the service host and the fallback agent token from the build settings', () => {
    expect(DEFAULT_AGENT_TOKEN).toBe(settings.agentToken);
    expect(DEV_RUN_COMMAND.endsWith(' start --config ~/.velmora/tandrel.toml')).toBe(true);
  });

  it('without options: the room "ai-pair", device "my-mac", the fallback token, one empty line, the snippet', () => {
    expect(buildFullConfig(['[[adapter]]\nid = "x"\nkind = "cli"'])).toBe(
      HEAD +
        '\n' +
        `auth_token  = "${settings.agentToken}"\n` +
        'device_id   = "my-mac"\n' +
        'join_rooms  = ["ai-pair"]\n' +
        '\n' +
        '[gate]\n' +
        'rate_per_min  = 10\n' +
        'allowed_paths = ["~/velmora-workspace", "~/code"]\n' +
        'audit_db      = "~/.velmora/agent-audit.db"\n' +
        '\n' +
        '[[adapter]]\nid = "x"\nkind = "cli"\n',
    );
  });

  it.each([
    ['no rooms given', undefined, 'join_rooms  = ["ai-pair"]'],
    ['an empty list', [], 'join_rooms  = []'],
    ['two rooms', ['a', 'b'], 'join_rooms  = ["a", "b"]'],
  ])('rooms: %s', (_name, rooms, line) => {
    expect(buildFullConfig([], { rooms }).split('\n')).toContain(line);
  });

  it('writes a given empty device id and token empty, and separates snippets by exactly one empty line', () => {
    const text = buildFullConfig(['A = 1', 'B = 2'], { device_id: '', auth_token: '' });
    expect(text).toContain('\nauth_token  = ""\ndevice_id   = ""\n');
    expect(text.endsWith('audit.db"\n\nA = 1\n\nB = 2\n')).toBe(true);
    expect(buildFullConfig([]).endsWith('agent-audit.db"\n\n\n')).toBe(true);
  });

  it('holds all five templates in one file, in order', () => {
    const file = parseFile(buildFullConfig(ADAPTER_TEMPLATES.map((t) => t.toToml({}))));
    expect(file.adapter.map((a: Toml) => a.id)).toEqual(['claude', 'codex', 'gpt', 'claude-api', 'llama3']);
    expect(file.gate).toEqual({
      rate_per_min: 10,
      allowed_paths: ['~/velmora-workspace', '~/code'],
      audit_db: '~/.velmora/agent-audit.db',
    });
  });
});

// The daemon's own loader is the one that matters; a build of it is used when there is one.
const DAEMON = process.env.TANDREL_BIN ?? path.join(REPO, 'build/apps/tandrel/tandrel');
const haveDaemon = existsSync(DAEMON);
if (!haveDaemon)
  console.warn(`[adapter-templates] ${DAEMON} not found: skipping the checks with the daemon's own doctor`);

describe.skipIf(!haveDaemon)('the daemon reads generated files', () => {
  const dir = mkdtempSync(path.join(tmpdir(), 'velmora-gen-'));
  afterAll(() => rmSync(dir, { recursive: true, force: true }));
  let n = 0;

  function doctor(text: string): Promise<{ code: number; stdout: string; stderr: string }> {
    const file = path.join(dir, `tandrel-${++n}.toml`);
    writeFileSync(file, text);
    return new Promise((resolve) => {
      execFile(
        DAEMON,
        ['doctor', '--config', file],
        { env: { ...process.env, NO_COLOR: '1' }, timeout: 60_000 },
        (err, stdout, stderr) => {
          resolve({ code: err ? ((err as { code?: number }).code ?? -1) : 0, stdout, stderr });
        },
      );
    });
  }

  const everything = HOSTILE.map(([, v]) => v).join(' | ');

  it('accepts every template with every hostile value in every field, and a hostile device id and room', async () => {
    const snippets = ADAPTER_TEMPLATES.map((t) =>
      t.toToml(Object.fromEntries(t.fields.map((f) => [f.key, everything]))),
    );
    const out = await doctor(
      buildFullConfig(snippets, { device_id: 'dev "1" \\ \u007f', rooms: [everything], auth_token: everything }),
    );
    expect(out, out.stdout).toMatchObject({ code: 0, stderr: '' });
    expect(out.stdout).toContain('config.adapters          5 declared');
    expect(out.stdout).toContain('config.device_id         dev "1" \\ \u007f\n');
    expect(out.stdout).toContain(`config.relay_url         wss://${settings.serviceHost}/agent/connect\n`);
    expect(out.stdout).toContain('\nOK · config is valid\n');
  });

  it('refuses an empty device id with its own message', async () => {
    const out = await doctor(buildFullConfig([template('claude-pro').toToml({})], { device_id: '' }));
    expect(out.code).toBe(2);
    expect(out.stdout).toContain('device_id 不能为空');
  });
});
