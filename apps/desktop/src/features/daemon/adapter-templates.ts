// The daemon configuration generator: five adapter templates, each a small form and the
// [[adapter]] snippet it writes, and the fixed head of the file in front of the snippets.
// Pure functions of strings; the daemon's loader must accept every text made here.

export type FieldType = 'text' | 'password' | 'select' | 'path';

export interface TemplateField {
  key: string;
  label: string;
  type: FieldType;
  required: boolean;
  default?: string;
  placeholder?: string;
  options?: string[];
  help?: string;
  /** Holds a credential: shown masked wherever generated text is displayed. */
  secret?: boolean;
}

export type TrustScope = 'auto' | 'confirm-each' | 'confirm-once' | 'deny';

/** Form values by field key. */
export type FormValues = Record<string, string>;

export interface AdapterTemplate {
  id: string;
  label: string;
  description: string;
  defaultTrustScope: TrustScope;
  fields: TemplateField[];
  preInstall?: string[];
  toToml(values: FormValues): string;
  /** The device id that the template gives a signed-in user's daemon in place of the default. */
  deviceIdFor?(userId: string): string;
}

export interface FullConfigOptions {
  device_id?: string;
  rooms?: string[];
  auth_token?: string;
}

/** The agent token of a generated file until the user enters one: a page build setting. */
export const DEFAULT_AGENT_TOKEN: string = __VELMORA_AGENT_TOKEN__;
export const DEFAULT_DEVICE_ID = 'my-mac';
const DEFAULT_ROOM = 'ai-pair';

export const CONFIG_PATH_HINT = '~/.velmora/tandrel.toml';
/** Runs the daemon from a development build of this repository. */
export const DEV_RUN_COMMAND = `./build/apps/tandrel/tandrel start --config ${CONFIG_PATH_HINT}`;

const RELAY_AGENT_URL = `wss://${__VELMORA_SERVICE_HOST__}/agent/connect`;

const OPENAI_KEY_PREFIX = 'sk-';
const ANTHROPIC_KEY_PREFIX = 'sk-ant-';
const OPENAI_CHAT_URL = 'https://api.openai.com/v1/chat/completions';
const ANTHROPIC_MESSAGES_URL = 'https://api.anthropic.com/v1/messages';
const OLLAMA_GENERATE_URL = 'http://127.0.0.1:11434/api/generate';

// ---------- Writing values ----------

/** A JavaScript string may hold half of a surrogate pair, which no UTF-8 file can carry. */
function wellFormed(value: string): string {
  return value.replace(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g, '\uFFFD');
}

const hex4 = (code: number) => '\\u' + code.toString(16).padStart(4, '0');

const TOML_SHORT_ESCAPES: Record<string, string> = {
  '\\': '\\\\',
  '"': '\\"',
  '\b': '\\b',
  '\t': '\\t',
  '\n': '\\n',
  '\f': '\\f',
  '\r': '\\r',
};

/** The content of a TOML basic string (without its quotation marks). */
export function tomlBasicContent(value: string): string {
  // eslint-disable-next-line no-control-regex -- these are the characters a basic string must escape
  return wellFormed(value).replace(/[\\"\u0000-\u001f\u007f]/g, (c) => TOML_SHORT_ESCAPES[c] ?? hex4(c.charCodeAt(0)));
}

/**
 * The content of a JSON string for the body template, a TOML multi-line literal string: that
 * string has no escapes of its own, so nothing from a value may be an apostrophe (it could close
 * the string) or a control character (TOML refuses them there).
 */
export function bodyJsonContent(value: string): string {
  return JSON.stringify(wellFormed(value))
    .slice(1, -1)
    .replace(/['\u007f]/g, (c) => hex4(c.charCodeAt(0)));
}

/** The value, or the fallback when it is absent or empty. */
function valueOr(values: FormValues, key: string, fallback: string): string {
  const value = values[key];
  return value === undefined || value === '' ? fallback : value;
}

const quoted = (value: string) => `"${tomlBasicContent(value)}"`;

// ---------- The templates ----------

const idField = (fallback: string, label = 'Adapter ID', extra: Partial<TemplateField> = {}): TemplateField => ({
  key: 'id',
  label,
  type: 'text',
  required: true,
  default: fallback,
  ...extra,
});

function cliSnippet(opts: {
  id: string;
  command: string;
  args: string;
  description: string;
  usages: [string, string, string][];
}): string {
  const lines = [
    '[[adapter]]',
    `id           = ${quoted(opts.id)}`,
    'kind         = "cli"',
    `command      = "${opts.command}"`,
    `args         = ${opts.args}`,
    'trust_scope  = "confirm-once"',
    `description  = "${opts.description}"`,
  ];
  for (const [label, template, description] of opts.usages) {
    lines.push(
      '',
      '[[adapter.usages]]',
      `label       = "${label}"`,
      `template    = "${template}"`,
      `description = "${description}"`,
    );
  }
  return lines.join('\n');
}

/** The lines of an http entry up to and including its body template and response path. */
function httpHead(opts: {
  id: string;
  url: string;
  trustScope: TrustScope;
  description: string;
  timeout: number;
  streamFormat: string;
  streamPath: string;
  body: string;
  responsePath: string;
}): string[] {
  return [
    '[[adapter]]',
    `id              = ${quoted(opts.id)}`,
    'kind            = "http"',
    `url             = ${quoted(opts.url)}`,
    `trust_scope     = "${opts.trustScope}"`,
    `description     = ${quoted(opts.description)}`,
    `timeout_seconds = ${opts.timeout}`,
    'stream          = true',
    `stream_format   = "${opts.streamFormat}"`,
    `stream_path     = "${opts.streamPath}"`,
    '',
    "  body_template = '''",
    opts.body,
    "'''",
    `  response_path = "${opts.responsePath}"`,
  ];
}

const claudePro: AdapterTemplate = {
  id: 'claude-pro',
  label: 'Claude (Pro 订阅)',
  description: '本机 claude CLI · OAuth 登录走你的 Pro 订阅 · 不需要 API key',
  defaultTrustScope: 'confirm-once',
  fields: [idField('claude', 'Adapter ID (Web 端 @ 后面用的名字)', { placeholder: 'claude' })],
  preInstall: ['npm i -g @anthropic-ai/claude-code', 'claude   # 跟着浏览器 OAuth 登录一次'],
  toToml: (values) =>
    cliSnippet({
      id: valueOr(values, 'id', 'claude'),
      command: 'claude',
      args: '["-p"]',
      description: 'Claude Code (Pro 订阅) · 写代码 / 跑命令',
      usages: [
        ['-p <prompt>', '-p ', 'one-shot prompt'],
        ['interactive <prompt>', 'interactive ', '打开可交互终端会话'],
        ['--continue', '--continue ', '继续上一次会话'],
      ],
    }),
};

const codexPro: AdapterTemplate = {
  id: 'codex-pro',
  label: 'Codex (ChatGPT Plus 订阅)',
  description: '本机 codex CLI · ChatGPT Plus 订阅 · 不需要 API key',
  defaultTrustScope: 'confirm-once',
  fields: [idField('codex')],
  preInstall: ['npm i -g @openai/codex', 'codex   # 一次性 OAuth'],
  toToml: (values) =>
    cliSnippet({
      id: valueOr(values, 'id', 'codex'),
      command: 'codex',
      args: '[]',
      description: 'Codex (ChatGPT Plus 订阅) · 代码生成 / 编辑',
      usages: [
        ['exec <prompt>', 'exec ', '一次性执行'],
        ['interactive <prompt>', 'interactive ', '打开可交互终端会话'],
      ],
    }),
};

/** The two pay-per-token provider APIs: a model menu, an API key, a streamed http entry. */
function providerTemplate(p: {
  id: string;
  label: string;
  description: string;
  idFallback: string;
  models: string[];
  keyLabel: string;
  keyPrefix: string;
  keyHelp: string;
  provider: string;
  url: string;
  streamFormat: string;
  streamPath: string;
  /** The body's JSON after its model member. */
  bodyRest: string;
  responsePath: string;
  headerLines: (apiKey: string) => string[];
}): AdapterTemplate {
  return {
    id: p.id,
    label: p.label,
    description: p.description,
    defaultTrustScope: 'confirm-once',
    fields: [
      idField(p.idFallback),
      { key: 'model', label: 'Model', type: 'select', required: true, default: p.models[0], options: p.models },
      {
        key: 'api_key',
        label: p.keyLabel,
        type: 'password',
        required: true,
        secret: true,
        placeholder: `${p.keyPrefix}...`,
        help: p.keyHelp,
      },
    ],
    toToml: (values) => {
      const model = valueOr(values, 'model', p.models[0]);
      return [
        ...httpHead({
          id: valueOr(values, 'id', p.idFallback),
          url: p.url,
          trustScope: 'confirm-once',
          description: `${p.provider} ${model} (API) · 流式`,
          timeout: 120,
          streamFormat: p.streamFormat,
          streamPath: p.streamPath,
          body: `{"model":"${bodyJsonContent(model)}",${p.bodyRest}`,
          responsePath: p.responsePath,
        }),
        '',
        '  [adapter.headers]',
        ...p.headerLines(valueOr(values, 'api_key', `${p.keyPrefix}REPLACE-ME`)),
      ].join('\n');
    },
  };
}

const openaiApi = providerTemplate({
  id: 'openai-api',
  label: 'OpenAI API (按 token 计费)',
  description: `需要 ${OPENAI_KEY_PREFIX} 开头的 API key, 流式 token-by-token 输出`,
  idFallback: 'gpt',
  models: ['gpt-4o', 'gpt-4o-mini', 'gpt-4-turbo', 'o1-mini'],
  keyLabel: 'OpenAI API Key',
  keyPrefix: OPENAI_KEY_PREFIX,
  keyHelp: 'https://platform.openai.com/api-keys',
  provider: 'OpenAI',
  url: OPENAI_CHAT_URL,
  streamFormat: 'openai-sse',
  streamPath: 'choices.0.delta.content',
  bodyRest: '"stream":true,"messages":[{"role":"user","content":{prompt}}]}',
  responsePath: 'choices.0.message.content',
  headerLines: (key) => [`  "Authorization" = ${quoted('Bearer ' + key)}`],
});

const anthropicApi = providerTemplate({
  id: 'anthropic-api',
  label: 'Anthropic API (按 token 计费)',
  description: `需要 ${ANTHROPIC_KEY_PREFIX} 开头的 API key, 流式`,
  idFallback: 'claude-api',
  models: ['claude-3-5-sonnet-latest', 'claude-3-5-haiku-latest', 'claude-3-opus-latest'],
  keyLabel: 'Anthropic API Key',
  keyPrefix: ANTHROPIC_KEY_PREFIX,
  keyHelp: 'console.anthropic.com',
  provider: 'Anthropic',
  url: ANTHROPIC_MESSAGES_URL,
  streamFormat: 'anthropic-sse',
  streamPath: 'delta.text',
  bodyRest: '"max_tokens":2048,"stream":true,"messages":[{"role":"user","content":{prompt}}]}',
  responsePath: 'content.0.text',
  headerLines: (key) => [`  "x-api-key"          = ${quoted(key)}`, '  "anthropic-version"  = "2023-06-01"'],
});

const ollama: AdapterTemplate = {
  id: 'ollama',
  label: '本地 Ollama (完全离线)',
  description: '本机跑 ollama serve · 无需 API key · 隐私 + 免费',
  defaultTrustScope: 'auto',
  fields: [
    idField('llama3'),
    {
      key: 'model',
      label: 'Model (须先 ollama pull)',
      type: 'text',
      required: true,
      default: 'llama3',
      placeholder: 'llama3 / qwen2.5 / mistral / ...',
    },
    { key: 'url', label: 'Ollama URL', type: 'text', required: true, default: OLLAMA_GENERATE_URL },
  ],
  preInstall: [
    'brew install ollama   # 或 https://ollama.com/download 下载',
    'ollama serve',
    'ollama pull llama3   # 或其他模型',
  ],
  toToml: (values) => {
    const model = valueOr(values, 'model', 'llama3');
    return httpHead({
      id: valueOr(values, 'id', 'llama3'),
      url: valueOr(values, 'url', OLLAMA_GENERATE_URL),
      trustScope: 'auto',
      description: `本地 Ollama ${model} · 完全离线`,
      timeout: 300,
      streamFormat: 'ndjson',
      streamPath: 'response',
      body: `{"model":"${bodyJsonContent(model)}","prompt":{prompt},"stream":true}`,
      responsePath: 'response',
    }).join('\n');
  },
};

/**
 * The local flavour only: the daemon's built-in tools, which need no program, key or service of
 * their own. Everyone on one stand-in uses this template, so each account's daemon gets a device
 * id of its own: under one shared id, one member's summons ran on another member's daemon.
 */
export const LOCAL_BUILTINS: AdapterTemplate = {
  id: 'local-builtins',
  label: '内置工具 (本地试用)',
  description: 'echo-builtin 原样回显 · now 报时, 每次先审批 · 无需安装',
  defaultTrustScope: 'auto',
  fields: [],
  toToml: () =>
    [
      '[[adapter]]',
      'id          = "echo-builtin"',
      'kind        = "builtin"',
      'description = "builtin echo (不调外部 echo)"',
      '',
      '[[adapter]]',
      'id          = "now"',
      'kind        = "builtin"',
      'trust_scope = "confirm-each"',
      'description = "当前时间 · 每次先审批"',
    ].join('\n'),
  deviceIdFor: (userId) => `local-${userId}`,
};

const TEMPLATES = [claudePro, codexPro, openaiApi, anthropicApi, ollama];

export const ADAPTER_TEMPLATES: readonly AdapterTemplate[] = Object.freeze(
  __VELMORA_LOCAL_ROAD__ ? [LOCAL_BUILTINS, ...TEMPLATES] : TEMPLATES,
);

export function listAdapterTemplates(): readonly AdapterTemplate[] {
  return ADAPTER_TEMPLATES;
}

export function findTemplate(id: string): AdapterTemplate | undefined {
  return ADAPTER_TEMPLATES.find((t) => t.id === id);
}

/**
 * The device id after adding an adapter of the template for the signed-in user: the template's own
 * for that user while the id is still the default one; an id the user chose stays.
 */
export function deviceIdAfterAdding(template: AdapterTemplate, current: string, userId: string | null): string {
  if (!template.deviceIdFor || userId === null || current !== DEFAULT_DEVICE_ID) return current;
  return template.deviceIdFor(userId);
}

// ---------- The whole file ----------

export function buildFullConfig(adapterTomlSnippets: readonly string[], options: FullConfigOptions = {}): string {
  const rooms = (options.rooms ?? [DEFAULT_ROOM]).map(quoted).join(', ');
  const head = [
    '# Velmora Tandrel 配置 (由 Web UI 生成)',
    `# 保存到 ${CONFIG_PATH_HINT} 后跑:`,
    `#   ${DEV_RUN_COMMAND}`,
    '# 或下载发布版二进制再执行',
    '',
    `relay_url   = ${quoted(RELAY_AGENT_URL)}`,
    `auth_token  = ${quoted(options.auth_token ?? DEFAULT_AGENT_TOKEN)}`,
    `device_id   = ${quoted(options.device_id ?? DEFAULT_DEVICE_ID)}`,
    `join_rooms  = [${rooms}]`,
    '',
    '[gate]',
    'rate_per_min  = 10',
    'allowed_paths = ["~/velmora-workspace", "~/code"]',
    'audit_db      = "~/.velmora/agent-audit.db"',
  ]
    .map((line) => line + '\n')
    .join('');
  return head + '\n' + adapterTomlSnippets.join('\n\n') + '\n';
}
