// What a tool server offers to attach: its resources (fixed addresses) and resource templates
// (addresses with {variables} the user fills in), as the backend lists them.

export interface ServerResource {
  uri: string;
  name: string;
  title: string | null;
  description: string | null;
  mimeType: string | null;
  size: number | null;
}

export interface ServerResourceTemplate {
  uriTemplate: string;
  name: string;
  title: string | null;
  description: string | null;
  mimeType: string | null;
}

export interface ResourceListing {
  resources: ServerResource[];
  templates: ServerResourceTemplate[];
}

const record = (v: unknown): Record<string, unknown> | null =>
  v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
const optionalText = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

function readResource(value: unknown): ServerResource | null {
  const v = record(value);
  if (!v || typeof v.uri !== 'string' || v.uri === '') return null;
  return {
    uri: v.uri,
    name: optionalText(v.name) ?? v.uri,
    title: optionalText(v.title),
    description: optionalText(v.description),
    mimeType: optionalText(v.mimeType),
    size: typeof v.size === 'number' && Number.isFinite(v.size) && v.size >= 0 ? v.size : null,
  };
}

function readTemplate(value: unknown): ServerResourceTemplate | null {
  const v = record(value);
  if (!v || typeof v.uriTemplate !== 'string' || v.uriTemplate === '') return null;
  return {
    uriTemplate: v.uriTemplate,
    name: optionalText(v.name) ?? v.uriTemplate,
    title: optionalText(v.title),
    description: optionalText(v.description),
    mimeType: optionalText(v.mimeType),
  };
}

/** The answer of "mcp:listResources"; entries without an address are left out. */
export function readResourceListing(value: unknown): ResourceListing {
  const v = record(value) ?? {};
  const list = <T>(items: unknown, read: (x: unknown) => T | null): T[] =>
    (Array.isArray(items) ? items : []).map(read).filter((x): x is T => x !== null);
  return { resources: list(v.resources, readResource), templates: list(v.templates, readTemplate) };
}

/** What the menu calls an entry: its title where it has one, else its name. */
export const shownName = (entry: { name: string; title: string | null }): string => entry.title ?? entry.name;

// A template's expressions: "{name}" or "{a,b}". Anything with an operator ("{+path}", "{?q}")
// is a form of expansion this page does not fill, and such a template is not offered.
const EXPRESSION = /\{([^{}]*)\}/g;
const VARIABLE = /^[A-Za-z0-9_]+$/;

/**
 * The variables of a template in the order they first appear, or null when it uses anything
 * but simple expressions of plain names.
 */
export function templateVariables(uriTemplate: string): string[] | null {
  const names: string[] = [];
  for (const [, body] of uriTemplate.matchAll(EXPRESSION)) {
    const parts = body.split(',');
    if (!parts.every((p) => VARIABLE.test(p))) return null;
    for (const p of parts) if (!names.includes(p)) names.push(p);
  }
  // A lone brace is no expression: the template is malformed.
  if (/[{}]/.test(uriTemplate.replace(EXPRESSION, ''))) return null;
  return names;
}

// Everything but the unreserved characters is percent-encoded, so a value can never add a path
// segment, a query or a fragment to the address.
const encodeValue = (value: string): string =>
  encodeURIComponent(value).replace(/[!'()*]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`);

/**
 * The address a template names with the values given. Simple expansion: each value is
 * percent-encoded, the values of one expression are joined with commas, and a variable without
 * a value is left out of its expression.
 */
export function expandTemplate(uriTemplate: string, values: Readonly<Record<string, string>>): string {
  return uriTemplate.replace(EXPRESSION, (_, body: string) =>
    body
      .split(',')
      .filter((name) => (values[name] ?? '') !== '')
      .map((name) => encodeValue(values[name]))
      .join(','),
  );
}
