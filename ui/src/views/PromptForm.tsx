import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { ServerPrompt } from '../lib/serverPrompts';
import { ShownText } from './ShownText';
import '../styles/server-requests.css';

/**
 * The arguments of a tool server's prompt, asked for under the input row when the prompt is
 * chosen from the slash menu: required ones are marked and must be filled; Enter fetches the
 * prompt, Escape closes the form.
 */
export function PromptForm({
  server,
  prompt,
  busy,
  submit,
  close,
}: {
  server: string;
  prompt: ServerPrompt;
  busy: boolean;
  submit: (values: Record<string, string>) => void;
  close: () => void;
}) {
  const [values, setValues] = useState<Record<string, string>>({});
  const [missing, setMissing] = useState<string[]>([]);
  const first = useRef<HTMLInputElement>(null);
  // Focused before it is first painted, so the keys typed next go into it.
  useLayoutEffect(() => first.current?.focus(), []);

  const onSubmit = (e: Event) => {
    e.preventDefault();
    if (busy) return;
    const empty = prompt.arguments.filter((a) => a.required && (values[a.name] ?? '').trim() === '').map((a) => a.name);
    setMissing(empty);
    if (empty.length > 0) return;
    // Arguments left empty are not sent: the server tells an empty value from none.
    submit(Object.fromEntries(Object.entries(values).filter(([, v]) => v.trim() !== '')));
  };
  return (
    <form
      class="prompt-form"
      aria-label={`Arguments of ${server}:${prompt.name}`}
      onSubmit={onSubmit}
      noValidate
      onKeyDown={(e) => {
        if (e.key === 'Escape') {
          e.preventDefault();
          e.stopPropagation();
          close();
        }
      }}
    >
      <div class="prompt-form-head">
        <span class="slash-name">
          /<ShownText text={`${server}:${prompt.name}`} />
        </span>
        {(prompt.description ?? prompt.title) && (
          <span class="slash-description">
            <ShownText text={prompt.description ?? prompt.title ?? ''} />
          </span>
        )}
      </div>
      {prompt.arguments.map((a, i) => {
        const wrong = missing.includes(a.name);
        const id = `prompt-arg-${i}`;
        return (
          <div class="prompt-field" key={a.name}>
            <label for={id} class="elicit-label">
              <ShownText text={a.title ?? a.name} />
              {a.required && (
                <span class="required-mark" aria-hidden="true">
                  {' '}
                  *
                </span>
              )}
            </label>
            <input
              id={id}
              ref={i === 0 ? first : undefined}
              class="text-field"
              name={a.name}
              value={values[a.name] ?? ''}
              required={a.required}
              aria-required={a.required}
              aria-invalid={wrong}
              aria-describedby={wrong ? `${id}-error` : a.description ? `${id}-hint` : undefined}
              disabled={busy}
              onInput={(e) => {
                setValues({ ...values, [a.name]: (e.target as HTMLInputElement).value });
                if (wrong) setMissing(missing.filter((m) => m !== a.name));
              }}
            />
            {wrong ? (
              <span id={`${id}-error`} class="field-error">
                Required.
              </span>
            ) : (
              a.description && (
                <span id={`${id}-hint`} class="field-hint">
                  <ShownText text={a.description} />
                </span>
              )
            )}
          </div>
        );
      })}
      <div class="prompt-form-actions">
        <button type="submit" class="small-btn accent" disabled={busy}>
          {busy ? 'Fetching…' : 'Insert'}
        </button>
        <button type="button" class="small-btn" onClick={close}>
          Cancel
        </button>
        <span class="approval-keys">Enter inserts · Esc closes</span>
      </div>
    </form>
  );
}
