// Type checks for values that come from outside the page: relay frames, stored records, the
// account server's and the desktop program's answers. A field of the wrong type is treated as
// absent (or its record as unreadable) with one console warning, so rendering code only ever
// sees the types its records promise.

export type JsonObject = Record<string, unknown>;

export const isText = (v: unknown): v is string => typeof v === 'string';
export const isNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
/** Unix milliseconds that name a date: finite and within the range a Date can hold. */
export const isTime = (v: unknown): v is number => isNumber(v) && Math.abs(v) <= 8.64e15;
export const isBoolean = (v: unknown): v is boolean => typeof v === 'boolean';
export const isRecord = (v: unknown): v is JsonObject => typeof v === 'object' && v !== null && !Array.isArray(v);
export const isTextOrNull = (v: unknown): v is string | null => v === null || isText(v);
export const isNumberOrNull = (v: unknown): v is number | null => v === null || isNumber(v);

/** What a value is, for a warning: never the value itself, which may be huge or private. */
export function describeValue(v: unknown): string {
  if (v === undefined) return 'absent';
  if (v === null) return 'null';
  if (Array.isArray(v)) return 'an array';
  if (typeof v === 'object') return 'an object';
  if (typeof v === 'string') return 'a text';
  return 'a ' + typeof v;
}

/** The console warning of a value that the page does not take as it came. */
export function warnUnreadable(source: string, what: string): void {
  console.warn(`[${source}] ${what}`);
}

export type FieldTests = Record<string, (v: unknown) => boolean>;

/** The first field of the record that fails its test, named with what it held; null when all pass. */
export function fieldProblem(record: JsonObject, tests: FieldTests): string | null {
  for (const [field, test] of Object.entries(tests)) {
    const v = record[field];
    if (!test(v)) return v === undefined ? `${field} is absent` : `${field} is unreadable (${describeValue(v)})`;
  }
  return null;
}

/**
 * The value as a record when every named field passes its test; otherwise null, with a warning
 * naming the first field that failed when `what` names the record (lists count theirs instead).
 */
export function recordPassing(
  source: string,
  what: string | null,
  value: unknown,
  tests: FieldTests,
): JsonObject | null {
  if (!isRecord(value)) return null;
  const problem = fieldProblem(value, tests);
  if (problem === null) return value;
  if (what !== null) warnUnreadable(source, `${what} not taken: ${problem}`);
  return null;
}

/** A value's text form for a message; never throws, even for an object that cannot be printed. */
export function textOf(v: unknown): string {
  try {
    return String(v);
  } catch {
    return Object.prototype.toString.call(v);
  }
}

/**
 * An optional field: its value when it passes, else absent, with a warning when something of
 * another type stood there.
 */
export function optionalField<T>(
  source: string,
  what: string,
  record: JsonObject,
  field: string,
  test: (v: unknown) => v is T,
): T | undefined {
  const v = record[field];
  if (v === undefined || test(v)) return v as T | undefined;
  warnUnreadable(source, `${what}: ${field} is unreadable (${describeValue(v)}), read as absent`);
  return undefined;
}

/** A field that is text or null: anything else reads as null, with a warning. */
export function nullableText(source: string, what: string, record: JsonObject, field: string): string | null {
  return optionalField(source, what, record, field, isTextOrNull) ?? null;
}

/** The elements that `read` accepts, in order; each refused one is counted in one warning. */
export function readEach<T>(source: string, what: string, values: unknown[], read: (v: unknown) => T | null): T[] {
  const out: T[] = [];
  let skipped = 0;
  for (const v of values) {
    const item = read(v);
    if (item === null) skipped += 1;
    else out.push(item);
  }
  if (skipped > 0) warnUnreadable(source, `${skipped} unreadable ${what} skipped`);
  return out;
}
