// The daemon settings section's decisions without a screen: the draft it restores, the rooms it
// writes, the checks before adding, and that what it displays never shows a credential.
import { parse } from 'smol-toml';
import { describe, expect, it } from 'vitest';
import { ADAPTER_TEMPLATES, DEFAULT_AGENT_TOKEN, type FormValues } from '../../src/features/daemon/adapter-templates';
import {
  MASK,
  doctorFailureText,
  doctorOutput,
  draftText,
  duplicateAdapterId,
  effectiveRooms,
  fullConfigText,
  initialFormValues,
  maskedFullText,
  maskedPreview,
  missingRequiredField,
  parseDraft,
  toggleRoom,
  type ConfiguredAdapter,
} from '../../src/features/daemon/adapter-config';

const template = (id: string) => ADAPTER_TEMPLATES.find((t) => t.id === id)!;
const configured = (templateId: string, values: FormValues): ConfiguredAdapter => ({
  templateId,
  values,
  toml: template(templateId).toToml(values),
});

describe('draft', () => {
  const adapter = configured('codex-pro', { id: 'codex' });

  it.each([
    ['nothing stored', null, {}],
    ['text that is not JSON', '{"deviceId":', {}],
    ['JSON that is not an object', '["x"]', {}],
    ['an empty device id and no token', JSON.stringify({ deviceId: '', adapters: [] }), { adapters: [] }],
    [
      'members of the wrong type',
      JSON.stringify({ deviceId: 5, authToken: true, adapters: 'x', selectedRoomIds: 'a' }),
      {},
    ],
    ['a choice not yet made', JSON.stringify({ selectedRoomIds: null }), {}],
    [
      'malformed adapter entries and room ids',
      JSON.stringify({
        adapters: [adapter, null, { templateId: 'x', toml: 1, values: {} }, { ...adapter, values: { id: 'c', n: 5 } }],
        selectedRoomIds: ['a', 3, 'b'],
      }),
      { adapters: [adapter, { ...adapter, values: { id: 'c' } }], selectedRoomIds: ['a', 'b'] },
    ],
  ])('restores only what is usable: %s', (_name, text, restored) => {
    expect(parseDraft(text)).toEqual(restored);
  });

  it('round-trips a full draft', () => {
    const draft = { deviceId: 'pc', adapters: [adapter], selectedRoomIds: ['r1'], authToken: 'tok' };
    expect(parseDraft(draftText(draft))).toEqual(draft);
    expect(JSON.parse(draftText({ ...draft, selectedRoomIds: null })).selectedRoomIds).toBeNull();
  });
});

describe('rooms', () => {
  it.each([
    ['no choice yet: every available room', null, ['a', 'b'], ['a', 'b']],
    ['a choice keeps deleted rooms and leaves new ones out', ['gone', 'a'], ['a', 'b', 'new'], ['gone', 'a']],
    ['everything unticked', [], ['a', 'b'], ['default']],
    ['no rooms at all', null, [], ['default']],
  ])('%s', (_name, selected, available, written) => {
    expect(effectiveRooms(selected, available)).toEqual(written);
  });

  it.each([
    ['tick with no choice yet starts from every room', null, 'c', true, ['a', 'b', 'c']],
    ['untick with no choice yet', null, 'a', false, ['b']],
    ['tick a room already chosen', ['b'], 'b', true, ['b']],
    ['untick the last room', ['b'], 'b', false, []],
  ])('%s', (_name, selected, id, ticked, result) => {
    expect(toggleRoom(selected, ['a', 'b'], id, ticked)).toEqual(result);
  });
});

describe('adding', () => {
  it('stops at the first required field left blank, in field order', () => {
    const openai = template('openai-api');
    expect(missingRequiredField(openai, initialFormValues(openai))?.label).toBe('OpenAI API Key');
    expect(missingRequiredField(openai, { ...initialFormValues(openai), id: '   ' })?.label).toBe('Adapter ID');
    expect(missingRequiredField(openai, { id: 'g', model: 'gpt-4o', api_key: ' k ' })).toBeUndefined();
  });

  it('counts ids equal after trimming as duplicates', () => {
    const list = [configured('codex-pro', { id: ' codex' })];
    expect(duplicateAdapterId(list, { id: 'codex  ' })).toBe('codex');
    expect(duplicateAdapterId(list, { id: 'codex2' })).toBeNull();
    expect(duplicateAdapterId(list, {})).toBeNull();
  });

  it('fills a picked template’s form with its defaults', () => {
    expect(initialFormValues(template('ollama'))).toEqual({
      id: 'llama3',
      model: 'llama3',
      url: 'http://127.0.0.1:11434/api/generate',
    });
    expect(initialFormValues(template('anthropic-api'))).toEqual({
      id: 'claude-api',
      model: 'claude-3-5-sonnet-latest',
      api_key: '',
    });
  });
});

describe('full text and its display', () => {
  const KEY = 'sk-live"\\secret';
  const adapters = [
    configured('openai-api', { id: 'gpt', model: 'gpt-4o', api_key: KEY }),
    configured('anthropic-api', { id: 'claude-api', model: 'claude-3-5-haiku-latest', api_key: 'sk-ant-abc' }),
    configured('anthropic-api', { id: 'claude-empty', model: 'claude-3-opus-latest', api_key: '' }),
  ];
  const choices = { deviceId: 'pc', authToken: 'agent-tok', rooms: ['r1'] };

  it('is empty without adapters and otherwise made from the stored snippets', () => {
    expect(fullConfigText([], choices)).toBe('');
    const stale = { ...adapters[0], toml: '[[adapter]]\nid = "as-stored"\nkind = "cli"' };
    const file = parse(fullConfigText([stale], choices)) as Record<string, any>;
    expect(file).toMatchObject({
      device_id: 'pc',
      auth_token: 'agent-tok',
      join_rooms: ['r1'],
      adapter: [{ id: 'as-stored' }],
    });
  });

  it('masks the agent token and every entered API key, and shows the fallback of an empty one', () => {
    const saved = fullConfigText(adapters, choices);
    const shown = maskedFullText(adapters, choices);
    for (const secret of ['agent-tok', 'sk-live', 'secret', 'sk-ant-abc']) {
      expect(saved).toContain(secret);
      expect(shown).not.toContain(secret);
    }
    expect(shown).toContain(`auth_token  = "${MASK}"`);
    expect(shown).toContain(`"Authorization" = "Bearer ${MASK}"`);
    expect(shown).toContain('"x-api-key"          = "sk-ant-REPLACE-ME"');
    // Nothing but the secrets differs.
    expect(shown.split('\n').length).toBe(saved.split('\n').length);
    expect(maskedFullText(adapters, { ...choices, authToken: '' })).toContain('auth_token  = ""');
  });

  it('masks only the key on a header line, never another value that ends like it', () => {
    const shown = (key: string, templateId: string) =>
      maskedFullText([configured(templateId, { id: 'a', model: 'claude-3-opus-latest', api_key: key })], choices);
    expect(shown('06-01', 'anthropic-api')).toContain('"anthropic-version"  = "2023-06-01"');
    expect(shown('06-01', 'anthropic-api')).toContain(`"x-api-key"          = "${MASK}"`);
    expect(shown('2023-06-01', 'anthropic-api')).toContain(`"x-api-key"          = "${MASK}"`);
    expect(shown('er 06', 'openai-api')).toContain(`"Authorization" = "Bearer ${MASK}"`);
    expect(shown('06', 'openai-api')).toContain(`"Authorization" = "Bearer ${MASK}"`);
  });

  it('masks the open form’s preview the same way', () => {
    const openai = template('openai-api');
    expect(maskedPreview(openai, { id: 'g', api_key: KEY })).toContain(`"Authorization" = "Bearer ${MASK}"`);
    expect(maskedPreview(openai, { id: 'g', api_key: '' })).toContain('"Bearer sk-REPLACE-ME"');
  });

  it('keeps the fallback token from the build setting', () => {
    expect(parse(fullConfigText(adapters, { ...choices, authToken: DEFAULT_AGENT_TOKEN }))).toMatchObject({
      auth_token: DEFAULT_AGENT_TOKEN,
    });
  });
});

describe('doctor result', () => {
  it.each([
    [{ ok: false, stdout: 'out', stderr: 'err' }, 'err', 'out\nerr'],
    [{ ok: false, stdout: 'out', stderr: '' }, 'out', 'out'],
    [{ ok: false, stdout: '', stderr: '' }, 'tandrel doctor 返回失败', ''],
  ])('alerts with stderr, else stdout, else a fixed text: %o', (result, alert, output) => {
    expect(doctorFailureText(result)).toBe(alert);
    expect(doctorOutput(result)).toBe(output);
  });
});
