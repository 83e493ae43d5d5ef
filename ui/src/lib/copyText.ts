import { errorText } from './errors';

export interface CopyEnv {
  /** "gtk" in the desktop window, "web" in a browser tab. */
  shell: string;
  invoke: (channel: string, args?: unknown) => Promise<unknown>;
  clipboard: { writeText(text: string): Promise<void> } | undefined;
}

/**
 * Puts a text on the user's clipboard. The desktop window copies through the backend, which owns
 * the desktop's clipboard; a browser tab may be on another computer than the backend (over an
 * SSH tunnel), so it copies with the browser's own clipboard. Rejects with a sentence when the
 * text did not reach the clipboard.
 */
export async function copyText(text: string, env: CopyEnv): Promise<void> {
  if (env.shell === 'gtk') {
    let result: unknown;
    try {
      result = await env.invoke('system:clipboardWrite', { text });
    } catch (e) {
      throw new Error(errorText(e, 'The clipboard did not take the text.'));
    }
    const r = result && typeof result === 'object' ? (result as Record<string, unknown>) : null;
    // The command answers {success: false, error} when the desktop's clipboard refused the text.
    if (r?.success === false) throw new Error(errorText(r.error, 'The clipboard did not take the text.'));
    return;
  }
  if (!env.clipboard) throw new Error('This browser does not let the page copy: select the text and copy it.');
  try {
    await env.clipboard.writeText(text);
  } catch (e) {
    const why = errorText(e, '');
    throw new Error(`The browser refused to copy${why === '' ? '' : ` (${why})`}: select the text and copy it.`);
  }
}

/** The page's own shell and bridge. */
export function pageCopyEnv(invoke: CopyEnv['invoke']): CopyEnv {
  return {
    shell: document.documentElement.dataset.shell ?? 'web',
    invoke,
    clipboard: typeof navigator !== 'undefined' ? navigator.clipboard : undefined,
  };
}
