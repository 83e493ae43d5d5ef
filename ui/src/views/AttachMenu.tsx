import { Paperclip } from 'lucide-preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { nameFromUri } from '../lib/serverPrompts';
import {
  expandTemplate,
  shownName,
  templateVariables,
  type ResourceListing,
  type ServerResource,
  type ServerResourceTemplate,
} from '../lib/serverResources';
import { serverFeatureStore } from '../stores';
import type { Listing, ServerFeatureStore } from '../stores/serverFeatures';
import { useStore } from '../stores/store';
import type { ToolServerSummary } from '../lib/toolServers';
import { pageAttacher } from './Attachments';
import { LineIcon } from './icons';
import { ShownText } from './ShownText';
import '../styles/server-requests.css';

// The entries the arrow keys move between: every button that chooses something.
const items = (menu: HTMLElement | null) => (menu ? [...menu.querySelectorAll<HTMLElement>('button.attach-menu-item')] : []);

/**
 * The paperclip. With no tool server offering resources it opens the file chooser, as it always
 * did; otherwise it opens a menu of "Files…" and each such server's resources, listed when the
 * menu opens. A resource template asks for its parts in a small form first.
 */
export function AttachMenu({ chooseFiles, features = serverFeatureStore, done }: { chooseFiles: () => void; features?: ServerFeatureStore; done: () => void }) {
  const state = useStore(features);
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const servers = features.offering('resources');
  // Named after what it does now: a chooser at once, or a menu.
  const asMenu = servers.length > 0;

  const close = (refocus: boolean) => {
    setOpen(false);
    if (refocus) button.current?.focus();
  };
  const openMenu = () => {
    setOpen(true);
    // A server may have come or gone since the page last asked.
    void features.refresh().then(features.loadResources);
  };
  // The first entry has the keys once the menu shows.
  useEffect(() => {
    if (open) items(menu.current)[0]?.focus();
  }, [open]);

  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      close(true);
      return;
    }
    // Arrows move between the entries; inside a template's form they stay with its fields.
    if ((e.key === 'ArrowDown' || e.key === 'ArrowUp') && (e.target as HTMLElement).matches('button.attach-menu-item')) {
      e.preventDefault();
      const all = items(menu.current);
      const at = all.indexOf(e.target as HTMLElement);
      all[(at + (e.key === 'ArrowDown' ? 1 : -1) + all.length) % all.length]?.focus();
    }
  };

  const attach = (server: string, uri: string, name: string, mimeType: string | null) => {
    close(false);
    done();
    void pageAttacher().attachResource(server, uri, name, mimeType ?? '');
  };

  return (
    <div class="attach-menu-host">
      <button
        ref={button}
        class="hint-btn attach"
        title={asMenu ? 'Attach files or resources' : 'Attach files'}
        aria-label={asMenu ? 'Attach files or resources' : 'Attach files'}
        aria-haspopup={asMenu ? 'dialog' : undefined}
        aria-expanded={asMenu ? open : undefined}
        onClick={() => (!asMenu ? chooseFiles() : open ? close(false) : openMenu())}
      >
        <LineIcon icon={Paperclip} size={13} />
      </button>
      {open && asMenu && (
        <div
          ref={menu}
          class="attach-menu"
          role="dialog"
          aria-label="Attach"
          onKeyDown={onKeyDown}
          onFocusOut={(e) => {
            // Leaving the menu with Tab or a click elsewhere closes it.
            const next = e.relatedTarget as Node | null;
            if (next && !(e.currentTarget as HTMLElement).contains(next) && next !== button.current) close(false);
          }}
        >
          <button
            class="attach-menu-item"
            onClick={() => {
              close(false);
              chooseFiles();
            }}
          >
            Files…
          </button>
          {servers.map((server) => (
            <ServerResources key={server.name} server={server} listing={state.resources[server.name]} attach={attach} />
          ))}
        </div>
      )}
    </div>
  );
}

function ServerResources({
  server,
  listing,
  attach,
}: {
  server: ToolServerSummary;
  listing: Listing<ResourceListing> | undefined;
  attach: (server: string, uri: string, name: string, mimeType: string | null) => void;
}) {
  const value = listing?.value ?? null;
  return (
    <div class="attach-menu-group" role="group" aria-label={`Resources of ${server.name}`} data-server={server.name}>
      <div class="attach-menu-head">
        <ShownText text={server.name} />
      </div>
      {listing?.error && (
        <div class="attach-menu-note error" role="alert">
          {listing.error}
        </div>
      )}
      {!listing?.error && value === null && <div class="attach-menu-note">Loading…</div>}
      {value && value.resources.length === 0 && value.templates.length === 0 && <div class="attach-menu-note">No resources</div>}
      {value?.resources.map((r) => (
        <ResourceItem key={r.uri} resource={r} choose={() => attach(server.name, r.uri, shownName(r), r.mimeType)} />
      ))}
      {value?.templates.map((t) => (
        <TemplateItem key={t.uriTemplate} template={t} attach={(uri) => attach(server.name, uri, nameFromUri(uri, shownName(t)), t.mimeType)} />
      ))}
    </div>
  );
}

function ResourceItem({ resource, choose }: { resource: ServerResource; choose: () => void }) {
  return (
    <button class="attach-menu-item" title={resource.description ?? resource.uri} data-uri={resource.uri} onClick={choose}>
      <span class="attach-menu-name">
        <ShownText text={shownName(resource)} />
      </span>
      {resource.mimeType && <span class="attach-menu-type">{resource.mimeType}</span>}
    </button>
  );
}

/** A template: choosing it shows a field for each of its parts, and Attach sends the address they make. */
function TemplateItem({ template, attach }: { template: ServerResourceTemplate; attach: (uri: string) => void }) {
  const variables = templateVariables(template.uriTemplate);
  const [filling, setFilling] = useState(false);
  const [values, setValues] = useState<Record<string, string>>({});
  const [error, setError] = useState<string | null>(null);
  const first = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (filling) first.current?.focus();
  }, [filling]);
  if (!variables) {
    return (
      <div class="attach-menu-item unusable" title={template.uriTemplate}>
        <span class="attach-menu-name">
          <ShownText text={shownName(template)} />
        </span>
        <span class="attach-menu-type">its address cannot be filled in here</span>
      </div>
    );
  }
  const complete = variables.every((v) => (values[v] ?? '').trim() !== '');
  const submit = (e: Event) => {
    e.preventDefault();
    if (!complete) {
      setError('Fill in every part of the address.');
      return;
    }
    attach(expandTemplate(template.uriTemplate, values));
  };
  return (
    <>
      <button
        class="attach-menu-item"
        aria-expanded={filling}
        title={template.description ?? template.uriTemplate}
        data-template={template.uriTemplate}
        onClick={() => setFilling(!filling)}
      >
        <span class="attach-menu-name">
          <ShownText text={shownName(template)} />…
        </span>
        {template.mimeType && <span class="attach-menu-type">{template.mimeType}</span>}
      </button>
      {filling && (
        <form class="attach-template" aria-label={`Address of ${shownName(template)}`} onSubmit={submit} noValidate>
          <code class="attach-template-uri">
            <ShownText text={complete ? expandTemplate(template.uriTemplate, values) : template.uriTemplate} />
          </code>
          {variables.map((v, i) => (
            <label key={v} class="attach-template-field">
              <span class="elicit-label">{v}</span>
              <input
                ref={i === 0 ? first : undefined}
                class="text-field"
                name={v}
                value={values[v] ?? ''}
                onInput={(e) => {
                  setValues({ ...values, [v]: (e.target as HTMLInputElement).value });
                  setError(null);
                }}
              />
            </label>
          ))}
          {error && (
            <div class="attach-menu-note error" role="alert">
              {error}
            </div>
          )}
          <button type="submit" class="small-btn accent">
            Attach
          </button>
        </form>
      )}
    </>
  );
}
