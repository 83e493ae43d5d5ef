import { Bot, Check, MessageSquareMore, X } from 'lucide-preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { checkForm, type FormField, type FormValue } from '../lib/elicitation';
import { folded, type SamplingContent } from '../lib/serverRequests';
import { currentProvider, isKnownProvider } from '../lib/settingsRules';
import { serverRequestStore } from '../stores';
import type { PendingServerRequest, ServerRequestStore } from '../stores/serverRequests';
import { useStore } from '../stores/store';
import { LineIcon } from './icons';
import { ShownText } from './ShownText';
import '../styles/server-requests.css';

type Pending<K extends PendingServerRequest['kind']> = Extract<PendingServerRequest, { kind: K }>;

/** Focused before the card is first painted, so a key pressed as soon as it shows goes to it. */
function useFocusOnShow(focus: boolean) {
  const card = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (focus) card.current?.focus({ preventScroll: false });
  }, [focus]);
  return card;
}

/** Every question the tool servers wait on, oldest first; the first takes the focus. */
export function ServerRequestCards({ store = serverRequestStore, focusFirst }: { store?: ServerRequestStore; focusFirst: boolean }) {
  const { pending } = useStore(store);
  return (
    <>
      {pending.map((r, i) =>
        r.kind === 'elicitation' ? (
          <ElicitationCard key={r.id} request={r} store={store} focus={focusFirst && i === 0} />
        ) : (
          <SamplingCard key={r.id} request={r} store={store} focus={focusFirst && i === 0} />
        ),
      )}
    </>
  );
}

const fieldId = (request: string, name: string) => `elicit-${request}-${name}`.replace(/[^A-Za-z0-9_-]/g, '_');

const INPUT_TYPES = { email: 'email', uri: 'url', date: 'date', 'date-time': 'datetime-local' } as const;

function Field({
  field,
  value,
  error,
  id,
  disabled,
  set,
}: {
  field: FormField;
  value: FormValue | undefined;
  error: string | undefined;
  id: string;
  disabled: boolean;
  set: (value: FormValue) => void;
}) {
  const describedBy = [error ? `${id}-error` : null, field.description ? `${id}-hint` : null].filter(Boolean).join(' ') || undefined;
  const common = { id, disabled, 'aria-invalid': error !== undefined, 'aria-required': field.required, 'aria-describedby': describedBy };
  const label = (
    <>
      <ShownText text={field.label} />
      {field.required && (
        <span class="required-mark" aria-hidden="true">
          {' '}
          *
        </span>
      )}
    </>
  );
  let control;
  switch (field.kind) {
    case 'boolean':
      return (
        <div class="elicit-field boolean" data-field={field.name}>
          <label class="elicit-check">
            <input type="checkbox" {...common} checked={value === true} onChange={(e) => set((e.target as HTMLInputElement).checked)} />
            <span>{label}</span>
          </label>
          <FieldNotes field={field} error={error} id={id} />
        </div>
      );
    case 'multi': {
      const chosen = Array.isArray(value) ? value : [];
      return (
        <fieldset class="elicit-field multi" data-field={field.name} aria-describedby={describedBy} aria-invalid={error !== undefined}>
          <legend class="elicit-label">{label}</legend>
          {field.options.map((o) => (
            <label class="elicit-check" key={o.value}>
              <input
                type="checkbox"
                disabled={disabled}
                value={o.value}
                checked={chosen.includes(o.value)}
                onChange={(e) =>
                  set((e.target as HTMLInputElement).checked ? [...chosen.filter((c) => c !== o.value), o.value] : chosen.filter((c) => c !== o.value))
                }
              />
              <span>
                <ShownText text={o.label} />
              </span>
            </label>
          ))}
          <FieldNotes field={field} error={error} id={id} />
        </fieldset>
      );
    }
    case 'unsupported':
      control = <div class="field-hint">This asks for a value of type {field.type}, which this form cannot give.</div>;
      break;
    case 'choice':
      control = (
        <select class="text-field" {...common} value={typeof value === 'string' ? value : ''} onChange={(e) => set((e.target as HTMLSelectElement).value)}>
          {/* Nothing chosen yet, or (when it is optional) nothing at all. */}
          <option value="">{field.required ? 'Choose…' : '—'}</option>
          {field.options.map((o) => (
            <option key={o.value} value={o.value}>
              {o.label}
            </option>
          ))}
        </select>
      );
      break;
    case 'number':
      control = (
        <input
          class="text-field"
          type="number"
          {...common}
          step={field.integer ? 1 : 'any'}
          min={field.minimum ?? undefined}
          max={field.maximum ?? undefined}
          value={typeof value === 'string' ? value : ''}
          onInput={(e) => set((e.target as HTMLInputElement).value)}
        />
      );
      break;
    default:
      control = (
        <input
          class="text-field"
          // The input's own kind of field (a date picker, an email keyboard); the form checks the value itself.
          type={(field.format ? INPUT_TYPES[field.format] : 'text') as 'text'}
          {...common}
          value={typeof value === 'string' ? value : ''}
          onInput={(e) => set((e.target as HTMLInputElement).value)}
        />
      );
  }
  return (
    <div class="elicit-field" data-field={field.name}>
      <label for={id} class="elicit-label">
        {label}
      </label>
      {control}
      <FieldNotes field={field} error={error} id={id} />
    </div>
  );
}

function FieldNotes({ field, error, id }: { field: FormField; error: string | undefined; id: string }) {
  return (
    <>
      {field.description && (
        <span id={`${id}-hint`} class="field-hint">
          <ShownText text={field.description} />
        </span>
      )}
      {error && (
        <span id={`${id}-error`} class="field-error">
          {error}
        </span>
      )}
    </>
  );
}

/**
 * A server asks the user for some values. The form is checked before anything is sent; Accept
 * sends the values typed as the server asked, Decline says no, Cancel (or Esc) leaves it
 * unanswered as far as the server is concerned.
 */
function ElicitationCard({ request, store, focus }: { request: Pending<'elicitation'>; store: ServerRequestStore; focus: boolean }) {
  const card = useFocusOnShow(focus);
  const [errors, setErrors] = useState<Record<string, string>>({});
  const busy = request.answering;
  const accept = (e: Event) => {
    e.preventDefault();
    if (busy) return;
    const checked = checkForm(request.fields, request.values);
    if (checked.errors) {
      setErrors(checked.errors);
      // The first field that needs the user's attention gets the keys.
      const first = request.fields.find((f) => checked.errors[f.name]);
      if (first) (card.current?.querySelector(`[data-field="${first.name}"] input, [data-field="${first.name}"] select`) as HTMLElement | null)?.focus();
      return;
    }
    setErrors({});
    void store.answer(request.id, 'accept', checked.content);
  };
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === 'Escape' && !busy) {
      e.preventDefault();
      e.stopPropagation();
      void store.answer(request.id, 'cancel');
    }
  };
  return (
    <div
      class="server-card elicit-card"
      ref={card}
      tabIndex={0}
      role="alertdialog"
      aria-label={`${request.server} asks for some information`}
      data-request={request.id}
      onKeyDown={onKeyDown}
    >
      <div class="approval-head">
        <LineIcon icon={MessageSquareMore} size={13} class="approval-shield" />
        <span class="approval-ask">
          <bdi dir="ltr" class="approval-name">
            <ShownText text={request.server} />
          </bdi>{' '}
          asks you
        </span>
      </div>
      {request.message && (
        <p class="server-card-message">
          <ShownText text={request.message} />
        </p>
      )}
      <form class="elicit-form" onSubmit={accept} noValidate>
        {request.fields.map((f) => (
          <Field
            key={f.name}
            field={f}
            id={fieldId(request.id, f.name)}
            value={request.values[f.name]}
            error={errors[f.name]}
            disabled={busy}
            set={(value) => {
              store.setValues(request.id, { ...request.values, [f.name]: value });
              if (errors[f.name]) setErrors(Object.fromEntries(Object.entries(errors).filter(([k]) => k !== f.name)));
            }}
          />
        ))}
        {request.error && (
          <div class="form-error" role="alert">
            {request.error}
          </div>
        )}
        <div class="approval-actions">
          <button type="submit" class="small-btn accent" disabled={busy}>
            <LineIcon icon={Check} size={11} /> Accept
          </button>
          <button type="button" class="small-btn" disabled={busy} onClick={() => void store.answer(request.id, 'decline')}>
            <LineIcon icon={X} size={11} /> Decline
          </button>
          <button type="button" class="small-btn" disabled={busy} onClick={() => void store.answer(request.id, 'cancel')}>
            Cancel
          </button>
          <span class="approval-keys">Esc cancels</span>
        </div>
      </form>
    </div>
  );
}

/** A text that may be long: its start, and the rest on asking. */
function FoldedText({ text }: { text: string }) {
  const [whole, setWhole] = useState(false);
  const { start, more } = folded(text);
  return (
    <div class="sampling-text">
      <ShownText text={whole || !more ? text : `${start}…`} />
      {more && (
        <button type="button" class="link-btn sampling-more" onClick={() => setWhole(!whole)}>
          {whole ? 'Show less' : `Show all (${Array.from(text).length} characters)`}
        </button>
      )}
    </div>
  );
}

const IMAGE_TYPES = new Set(['image/png', 'image/jpeg', 'image/gif', 'image/webp']);

function Content({ content }: { content: SamplingContent }) {
  if (content.type === 'text') return <FoldedText text={content.text} />;
  if (content.type === 'image' && content.data !== null && IMAGE_TYPES.has(content.mimeType)) {
    return <img class="sampling-image" src={`data:${content.mimeType};base64,${content.data}`} alt="A picture the server sends with the request" />;
  }
  if (content.type === 'other') return <div class="field-hint">[{content.what} content, not shown]</div>;
  return <div class="field-hint">[{content.type === 'image' ? 'a picture' : 'a recording'} ({content.mimeType || 'of unknown type'})]</div>;
}

/**
 * A server asks for the model's answer to messages of its own. Nothing is sent to any model
 * until the user allows it; Deny (or Esc) refuses.
 */
function SamplingCard({ request, store, focus }: { request: Pending<'sampling'>; store: ServerRequestStore; focus: boolean }) {
  const card = useFocusOnShow(focus);
  const busy = request.answering;
  const onKeyDown = (e: KeyboardEvent) => {
    if (busy) return;
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      void store.answer(request.id, 'decline');
    }
  };
  // The provider by the name the model picker shows; "auto" leaves the model to the provider.
  const provider = isKnownProvider(request.provider) ? currentProvider(request.provider).label : request.provider;
  const who = request.model && request.model !== 'auto' ? `${provider} · ${request.model}` : provider;
  return (
    <div
      class="server-card sampling-card"
      ref={card}
      tabIndex={0}
      role="alertdialog"
      aria-label={`${request.server} asks the model to answer`}
      data-request={request.id}
      onKeyDown={onKeyDown}
    >
      <div class="approval-head">
        <LineIcon icon={Bot} size={13} class="approval-shield" />
        <span class="approval-ask">
          <bdi dir="ltr" class="approval-name">
            <ShownText text={request.server} />
          </bdi>{' '}
          asks the model to answer
        </span>
      </div>
      <dl class="approval-args sampling-facts">
        {request.systemPrompt && (
          <div class="approval-arg">
            <dt>System</dt>
            <dd class="arg-value block">
              <FoldedText text={request.systemPrompt} />
            </dd>
          </div>
        )}
        {request.messages.map((m, i) => (
          <div class="approval-arg" key={i} data-role={m.role}>
            <dt>{m.role === 'assistant' ? 'Model' : 'Message'}</dt>
            <dd class="arg-value block">
              {m.content.map((c, j) => (
                <Content key={j} content={c} />
              ))}
            </dd>
          </div>
        ))}
        <div class="approval-arg">
          <dt>At most</dt>
          <dd class="arg-value">{request.maxTokens === null ? 'no limit given' : `${request.maxTokens} tokens`}</dd>
        </div>
        <div class="approval-arg">
          <dt>Answered by</dt>
          <dd class="arg-value">{who || 'the conversation’s model'}</dd>
        </div>
      </dl>
      {request.error && (
        <div class="form-error" role="alert">
          {request.error}
        </div>
      )}
      {busy && request.sent === 'accept' && (
        <p class="approval-trying" role="status">
          The model is answering…
        </p>
      )}
      <div class="approval-actions">
        <button type="button" class="small-btn accent" disabled={busy} onClick={() => void store.answer(request.id, 'accept')}>
          <LineIcon icon={Check} size={11} /> Allow
        </button>
        <button type="button" class="small-btn deny" disabled={busy} onClick={() => void store.answer(request.id, 'decline')}>
          <LineIcon icon={X} size={11} /> Deny
        </button>
        <span class="approval-keys">Esc denies · turn it off per server in Settings → Tool Servers</span>
      </div>
    </div>
  );
}
