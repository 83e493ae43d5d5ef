/** A local OpenAI-compatible server found by detection, with the models it offers. */
export interface LocalServer {
  url: string;
  models: string[];
}

export const AUTO_MODEL = 'auto';

/** Providers whose models can be listed and chosen; Zarn Auto picks its own. */
export function hasModelChoice(provider: string): boolean {
  return provider !== 'zarn-auto';
}

/** The model a run uses with this provider: the chosen one, or "auto" for the provider's default. */
export function modelFor(provider: string, providerModels: unknown): string {
  if (!providerModels || typeof providerModels !== 'object') return AUTO_MODEL;
  const chosen = (providerModels as Record<string, unknown>)[provider];
  return typeof chosen === 'string' && chosen.trim() !== '' ? chosen : AUTO_MODEL;
}

/**
 * The entries of the model list: "auto" first, then the listed models; a chosen model the list
 * no longer holds stays offered, so the list never silently shows another choice than the saved one.
 */
export function modelOptions(listed: readonly string[], chosen: string): string[] {
  const options = [AUTO_MODEL, ...listed.filter((m) => m !== AUTO_MODEL)];
  if (!options.includes(chosen)) options.splice(1, 0, chosen);
  return options;
}

/** "http://127.0.0.1:11434/" → "127.0.0.1:11434"; text that is not an address stays as it is. */
export function serverHost(url: string): string {
  try {
    return new URL(url).host || url;
  } catch {
    return url;
  }
}

/** Reads the answer of models_detect_local; malformed entries are left out. */
export function parseServers(result: unknown): LocalServer[] {
  const list = result && typeof result === 'object' ? (result as { servers?: unknown }).servers : undefined;
  if (!Array.isArray(list)) return [];
  return list.flatMap((s) => {
    if (!s || typeof s !== 'object' || typeof (s as LocalServer).url !== 'string') return [];
    const models = Array.isArray((s as LocalServer).models) ? (s as LocalServer).models.filter((m) => typeof m === 'string') : [];
    return [{ url: (s as LocalServer).url, models }];
  });
}

/** What the welcome panel offers: the first server that has a model, as "Use <model> at <host>". */
export function localOffer(servers: readonly LocalServer[]): { url: string; model: string; text: string } | null {
  const server = servers.find((s) => s.models.length > 0);
  if (!server) return null;
  const model = server.models[0];
  return { url: server.url, model, text: `Use ${model} at ${serverHost(server.url)}` };
}

/** A copy of a per-provider map with one entry set (or removed when empty), for saving whole. */
export function withEntry(map: unknown, provider: string, value: string): Record<string, string> {
  const copy: Record<string, string> = {};
  if (map && typeof map === 'object') {
    for (const [k, v] of Object.entries(map as Record<string, unknown>)) if (typeof v === 'string') copy[k] = v;
  }
  if (value.trim() === '') delete copy[provider];
  else copy[provider] = value.trim();
  return copy;
}
