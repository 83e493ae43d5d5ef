// A tool server asking the user for some values: the flat schema it sends becomes a form, and
// the form's values become the typed answer, checked against the schema before it is sent.

export interface Choice {
  value: string;
  label: string;
}

interface FieldBase {
  name: string;
  label: string;
  description: string | null;
  required: boolean;
}

export type FormField =
  | (FieldBase & { kind: 'text'; format: 'email' | 'uri' | 'date' | 'date-time' | null; minLength: number | null; maxLength: number | null; initial: string })
  | (FieldBase & { kind: 'number'; integer: boolean; minimum: number | null; maximum: number | null; initial: string })
  | (FieldBase & { kind: 'boolean'; initial: boolean })
  | (FieldBase & { kind: 'choice'; options: Choice[]; initial: string })
  | (FieldBase & { kind: 'multi'; options: Choice[]; minItems: number | null; maxItems: number | null; initial: string[] })
  /** A property of a type the form cannot ask for; the answer cannot give it. */
  | (FieldBase & { kind: 'unsupported'; type: string });

/** What each field holds while the user edits: text for inputs and selects, a flag, a list. */
export type FormValue = string | boolean | string[];
export type FormValues = Record<string, FormValue>;

const record = (v: unknown): Record<string, unknown> | null =>
  v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
const optionalText = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);
const finite = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const whole = (v: unknown): number | null => {
  const n = finite(v);
  return n !== null && Number.isInteger(n) && n >= 0 ? n : null;
};

/**
 * The options of an enum: `enum` (with the older `enumNames` as labels), or a list of {const,
 * title} as `oneOf`/`anyOf`, or as `choices`, the form the backend hands every kind in.
 */
function choicesOf(schema: Record<string, unknown>): Choice[] | null {
  if (Array.isArray(schema.enum)) {
    const names = Array.isArray(schema.enumNames) ? schema.enumNames : [];
    return schema.enum.flatMap((value: unknown, i) => (typeof value === 'string' ? [{ value, label: optionalText(names[i]) ?? value }] : []));
  }
  const alternatives = [schema.choices, schema.oneOf, schema.anyOf].find(Array.isArray) ?? null;
  if (!alternatives) return null;
  return alternatives
    .map(record)
    .filter((a): a is Record<string, unknown> => a !== null && typeof a.const === 'string')
    .map((a) => ({ value: a.const as string, label: optionalText(a.title) ?? (a.const as string) }));
}

const FORMATS = ['email', 'uri', 'date', 'date-time'] as const;

const pad = (n: number) => String(n).padStart(2, '0');

/** An RFC 3339 time as a local "YYYY-MM-DDTHH:MM" for a date-time input; empty when unreadable. */
export function localDateTime(value: string): string {
  const at = new Date(value);
  if (!/^\d{4}-\d{2}-\d{2}T/.test(value) || Number.isNaN(at.getTime())) return '';
  return `${at.getFullYear()}-${pad(at.getMonth() + 1)}-${pad(at.getDate())}T${pad(at.getHours())}:${pad(at.getMinutes())}`;
}

function readField(name: string, value: unknown, required: boolean): FormField {
  const p = record(value) ?? {};
  const base: FieldBase = { name, label: optionalText(p.title) ?? name, description: optionalText(p.description), required };
  const type = typeof p.type === 'string' ? p.type : '';
  if (type === 'string') {
    const options = choicesOf(p);
    if (options) return { ...base, kind: 'choice', options, initial: typeof p.default === 'string' && options.some((o) => o.value === p.default) ? p.default : '' };
    const format = FORMATS.find((f) => f === p.format) ?? null;
    const given = typeof p.default === 'string' ? p.default : '';
    return {
      ...base,
      kind: 'text',
      format,
      minLength: whole(p.minLength),
      maxLength: whole(p.maxLength),
      initial: format === 'date-time' ? localDateTime(given) : given,
    };
  }
  if (type === 'number' || type === 'integer') {
    const given = finite(p.default);
    return { ...base, kind: 'number', integer: type === 'integer', minimum: finite(p.minimum), maximum: finite(p.maximum), initial: given === null ? '' : String(given) };
  }
  if (type === 'boolean') return { ...base, kind: 'boolean', initial: p.default === true };
  if (type === 'array') {
    const options = choicesOf(record(p.items) ?? {});
    if (options) {
      const given = Array.isArray(p.default) ? p.default.filter((v): v is string => typeof v === 'string' && options.some((o) => o.value === v)) : [];
      return { ...base, kind: 'multi', options, minItems: whole(p.minItems), maxItems: whole(p.maxItems), initial: given };
    }
  }
  return { ...base, kind: 'unsupported', type: type || 'unknown' };
}

/** The form of a requested schema: one field per property, in the order the server wrote them. */
export function formFields(schema: unknown): FormField[] {
  const s = record(schema) ?? {};
  const properties = record(s.properties) ?? {};
  const required = new Set(Array.isArray(s.required) ? s.required.filter((r): r is string => typeof r === 'string') : []);
  return Object.entries(properties).map(([name, value]) => readField(name, value, required.has(name)));
}

/** The values the form starts with: the schema's defaults, else empty. */
export function initialValues(fields: readonly FormField[]): FormValues {
  const values: FormValues = {};
  for (const f of fields) if (f.kind !== 'unsupported') values[f.name] = Array.isArray(f.initial) ? [...f.initial] : f.initial;
  return values;
}

const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

function validUri(value: string): boolean {
  if (!/^[A-Za-z][A-Za-z0-9+.-]*:\S+$/.test(value)) return false;
  try {
    new URL(value);
    return true;
  } catch {
    return false;
  }
}

function validDate(value: string): boolean {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(value);
  if (!m) return false;
  const at = new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3])));
  return at.getUTCFullYear() === Number(m[1]) && at.getUTCMonth() === Number(m[2]) - 1 && at.getUTCDate() === Number(m[3]);
}

const characters = (n: number) => (n === 1 ? '1 character' : `${n} characters`);
const items = (n: number) => (n === 1 ? '1 option' : `${n} options`);

type Checked = { ok: true; value: unknown } | { ok: true; value?: undefined } | { ok: false; error: string };

function checkField(field: FormField, raw: FormValue | undefined): Checked {
  switch (field.kind) {
    case 'unsupported':
      return field.required ? { ok: false, error: `This asks for a value of type ${field.type}, which this form cannot give.` } : { ok: true };
    case 'boolean':
      return { ok: true, value: raw === true };
    case 'multi': {
      const chosen = Array.isArray(raw) ? raw.filter((v) => field.options.some((o) => o.value === v)) : [];
      // Left empty, an optional list is left out of the answer, whatever count it would need.
      if (chosen.length === 0 && !field.required) return { ok: true };
      if (field.minItems !== null && chosen.length < field.minItems) return { ok: false, error: `Choose at least ${items(field.minItems)}.` };
      if (field.maxItems !== null && chosen.length > field.maxItems) return { ok: false, error: `Choose at most ${items(field.maxItems)}.` };
      return { ok: true, value: chosen };
    }
    default:
      break;
  }
  const text = typeof raw === 'string' ? raw : '';
  const empty = (field.kind === 'number' ? text.trim() : text) === '';
  if (empty) return field.required ? { ok: false, error: 'Required.' } : { ok: true };
  if (field.kind === 'choice') {
    return field.options.some((o) => o.value === text) ? { ok: true, value: text } : { ok: false, error: 'Choose one of the options.' };
  }
  if (field.kind === 'number') {
    const n = Number(text.trim());
    if (!Number.isFinite(n)) return { ok: false, error: 'Enter a number.' };
    if (field.integer && !Number.isInteger(n)) return { ok: false, error: 'Enter a whole number.' };
    if (field.minimum !== null && n < field.minimum) return { ok: false, error: `Enter ${field.minimum} or more.` };
    if (field.maximum !== null && n > field.maximum) return { ok: false, error: `Enter ${field.maximum} or less.` };
    return { ok: true, value: n };
  }
  const length = Array.from(text).length;
  if (field.minLength !== null && length < field.minLength) return { ok: false, error: `Enter at least ${characters(field.minLength)}.` };
  if (field.maxLength !== null && length > field.maxLength) return { ok: false, error: `Enter at most ${characters(field.maxLength)}.` };
  switch (field.format) {
    case 'email':
      return EMAIL.test(text) ? { ok: true, value: text } : { ok: false, error: 'Enter an email address, like name@example.com.' };
    case 'uri':
      return validUri(text) ? { ok: true, value: text } : { ok: false, error: 'Enter a full address, like https://example.com.' };
    case 'date':
      return validDate(text) ? { ok: true, value: text } : { ok: false, error: 'Enter a date as YYYY-MM-DD.' };
    case 'date-time': {
      // The input gives a local time without a zone; the answer is the same moment in UTC.
      const at = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}/.test(text) ? new Date(text) : null;
      return at && !Number.isNaN(at.getTime()) ? { ok: true, value: at.toISOString() } : { ok: false, error: 'Enter a date and a time.' };
    }
    default:
      return { ok: true, value: text };
  }
}

export type FormCheck = { content: Record<string, unknown>; errors: null } | { content: null; errors: Record<string, string> };

/**
 * The answer the form's values make, typed as the schema asks (numbers as numbers, a list of
 * choices as a list), or for each field that does not fit, why. Fields left empty and not
 * required are left out of the answer.
 */
export function checkForm(fields: readonly FormField[], values: Readonly<FormValues>): FormCheck {
  const content: Record<string, unknown> = {};
  const errors: Record<string, string> = {};
  for (const field of fields) {
    const checked = checkField(field, values[field.name]);
    if (!checked.ok) errors[field.name] = checked.error;
    else if (checked.value !== undefined) content[field.name] = checked.value;
  }
  return Object.keys(errors).length > 0 ? { content: null, errors } : { content, errors: null };
}
