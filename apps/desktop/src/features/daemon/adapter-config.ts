// What the daemon settings section decides without a screen: its stored draft, the rooms the
// daemon joins, the full configuration text, the masked display and the checks before adding.
import {
  CONFIG_PATH_HINT,
  buildFullConfig,
  findTemplate,
  tomlBasicContent,
  type AdapterTemplate,
  type FormValues,
  type TemplateField,
} from './adapter-templates';
import type { TandrelDoctorResult, TandrelStatus } from './tandrel-bridge';

/** One adapter the user has added: its form values and the snippet made from them then. */
export interface ConfiguredAdapter {
  templateId: string;
  values: FormValues;
  toml: string;
}

export const DRAFT_KEY = 'velmora.tandrel.configDraft.v1';

export interface Draft {
  deviceId: string;
  adapters: ConfiguredAdapter[];
  /** null while the user has made no choice: every available room is meant. */
  selectedRoomIds: string[] | null;
  authToken: string;
}

/** The members of a stored draft that are usable; the rest keep the section's defaults. */
export type RestoredDraft = Partial<Pick<Draft, 'deviceId' | 'authToken' | 'adapters'>> & {
  selectedRoomIds?: string[];
};

/** Rooms written when the user has unticked every one. */
export const NO_ROOM_FALLBACK = 'default';

export const MASK = '••••••••';

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

function readAdapter(v: unknown): ConfiguredAdapter | null {
  if (!isRecord(v) || typeof v.templateId !== 'string' || typeof v.toml !== 'string' || !isRecord(v.values))
    return null;
  const values: FormValues = {};
  for (const [key, value] of Object.entries(v.values)) if (typeof value === 'string') values[key] = value;
  return { templateId: v.templateId, values, toml: v.toml };
}

/** Never fails: text that does not parse, or members of the wrong type, are left out. */
export function parseDraft(text: string | null): RestoredDraft {
  if (text === null) return {};
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch {
    return {};
  }
  if (!isRecord(raw)) return {};
  const draft: RestoredDraft = {};
  if (typeof raw.deviceId === 'string' && raw.deviceId !== '') draft.deviceId = raw.deviceId;
  if (typeof raw.authToken === 'string' && raw.authToken !== '') draft.authToken = raw.authToken;
  if (Array.isArray(raw.adapters))
    draft.adapters = raw.adapters.map(readAdapter).filter((a): a is ConfiguredAdapter => a !== null);
  if (Array.isArray(raw.selectedRoomIds))
    draft.selectedRoomIds = raw.selectedRoomIds.filter((id): id is string => typeof id === 'string');
  return draft;
}

export function draftText(draft: Draft): string {
  return JSON.stringify({
    deviceId: draft.deviceId,
    adapters: draft.adapters,
    selectedRoomIds: draft.selectedRoomIds,
    authToken: draft.authToken,
  });
}

/** The rooms written as join_rooms. */
export function effectiveRooms(selected: readonly string[] | null, availableIds: readonly string[]): string[] {
  const rooms = selected ?? availableIds;
  return rooms.length === 0 ? [NO_ROOM_FALLBACK] : [...rooms];
}

/** Ticking adds the room to the choice, unticking removes it; no choice yet means every room. */
export function toggleRoom(
  selected: readonly string[] | null,
  availableIds: readonly string[],
  id: string,
  ticked: boolean,
): string[] {
  const base = selected ?? availableIds;
  if (ticked) return base.includes(id) ? [...base] : [...base, id];
  return base.filter((r) => r !== id);
}

export interface ConfigChoices {
  deviceId: string;
  authToken: string;
  rooms: string[];
}

/** Empty while no adapter is configured. */
export function fullConfigText(adapters: readonly ConfiguredAdapter[], choices: ConfigChoices): string {
  if (adapters.length === 0) return '';
  return buildFullConfig(
    adapters.map((a) => a.toml),
    { device_id: choices.deviceId, auth_token: choices.authToken, rooms: choices.rooms },
  );
}

const secretFields = (template: AdapterTemplate | undefined): TemplateField[] =>
  template?.fields.filter((f) => f.secret) ?? [];

/** The open form's snippet with each entered credential shown as the mask. */
export function maskedPreview(template: AdapterTemplate, values: FormValues): string {
  const shown = { ...values };
  for (const field of secretFields(template)) if (shown[field.key]) shown[field.key] = MASK;
  return template.toToml(shown);
}

const HEADER_LINE = /^(\s*"[^"]*"\s*=\s*")(.*)("\s*)$/;

/** A stored snippet with the credentials of its values masked on its header lines. */
export function maskedSnippet(adapter: ConfiguredAdapter): string {
  const secrets = secretFields(findTemplate(adapter.templateId))
    .map((f) => adapter.values[f.key])
    .filter((v): v is string => v !== undefined && v !== '')
    .map(tomlBasicContent);
  if (secrets.length === 0) return adapter.toml;
  let inHeaders = false;
  return adapter.toml
    .split('\n')
    .map((line) => {
      const trimmed = line.trim();
      if (trimmed.startsWith('[')) inHeaders = trimmed === '[adapter.headers]';
      const m = inHeaders ? HEADER_LINE.exec(line) : null;
      if (!m) return line;
      // The key is the whole value, or the credential after an auth scheme ("Bearer <key>"); a
      // value that merely ends like the key (a date, a version) is not the key.
      const secret = secrets.find((s) => m[2] === s || m[2].endsWith(' ' + s));
      return secret === undefined ? line : m[1] + m[2].slice(0, m[2].length - secret.length) + MASK + m[3];
    })
    .join('\n');
}

/** The full text as the section displays it: agent token and API keys masked. */
export function maskedFullText(adapters: readonly ConfiguredAdapter[], choices: ConfigChoices): string {
  if (adapters.length === 0) return '';
  return fullConfigText(
    adapters.map((a) => ({ ...a, toml: maskedSnippet(a) })),
    { ...choices, authToken: choices.authToken === '' ? '' : MASK },
  );
}

/** The first required field left empty (after trimming), if any. */
export function missingRequiredField(template: AdapterTemplate, values: FormValues): TemplateField | undefined {
  return template.fields.find((f) => f.required && (values[f.key] ?? '').trim() === '');
}

/** The trimmed id when an adapter already in the list has it too. */
export function duplicateAdapterId(adapters: readonly ConfiguredAdapter[], values: FormValues): string | null {
  const id = (values.id ?? '').trim();
  if (id === '') return null;
  return adapters.some((a) => (a.values.id ?? '').trim() === id) ? id : null;
}

export function initialFormValues(template: AdapterTemplate): FormValues {
  return Object.fromEntries(template.fields.map((f) => [f.key, f.default ?? '']));
}

/** What the alert after a failed doctor run says. */
export function doctorFailureText(result: TandrelDoctorResult): string {
  return result.stderr || result.stdout || 'tandrel doctor 返回失败';
}

/** The doctor output as one text, an empty stream left out. */
export function doctorOutput(result: TandrelDoctorResult): string {
  return [result.stdout, result.stderr].filter((s) => s !== '').join('\n');
}

/** The status shown when the status query itself failed. */
export function unknownStatus(errorText: string): TandrelStatus {
  return { available: false, running: false, config_path: CONFIG_PATH_HINT, exe_path: null, error: errorText };
}
