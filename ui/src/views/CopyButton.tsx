import { Check, Copy } from 'lucide-preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { bridge } from '../bridge';
import { copyText, pageCopyEnv } from '../lib/copyText';
import { LineIcon } from './icons';

// How long "Copied" stays before the button reads "Copy" again.
const COPIED_MS = 1600;

/**
 * A button that puts `text()` on the clipboard. It says what it copies in its name ("Copy
 * message", "Copy code"), shows a tick once the clipboard took the text, and shows the reason
 * beside it when it did not, so a failed copy never looks like a copied one.
 */
export function CopyButton({ text, label, class: extra }: { text: () => string; label: string; class?: string }) {
  const [state, setState] = useState<{ kind: 'idle' } | { kind: 'copied' } | { kind: 'failed'; why: string }>({ kind: 'idle' });
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );

  const copy = () => {
    copyText(text(), pageCopyEnv((channel, args) => bridge().invoke(channel, args))).then(
      () => {
        setState({ kind: 'copied' });
        if (timer.current) clearTimeout(timer.current);
        timer.current = setTimeout(() => setState({ kind: 'idle' }), COPIED_MS);
      },
      (e: unknown) => setState({ kind: 'failed', why: e instanceof Error ? e.message : String(e) }),
    );
  };

  const copied = state.kind === 'copied';
  return (
    <span class={extra ? `copy-control ${extra}` : 'copy-control'}>
      <button
        type="button"
        class={copied ? 'msg-action copied' : 'msg-action'}
        title={copied ? 'Copied' : label}
        aria-label={label}
        data-copied={copied ? 'true' : undefined}
        onClick={copy}
      >
        <LineIcon icon={copied ? Check : Copy} size={12} />
      </button>
      {/* Read out by screen readers when the copy ends either way. */}
      <span class={state.kind === 'failed' ? 'copy-status failed' : 'copy-status'} role="status">
        {state.kind === 'copied' ? 'Copied' : state.kind === 'failed' ? state.why : ''}
      </span>
    </span>
  );
}
