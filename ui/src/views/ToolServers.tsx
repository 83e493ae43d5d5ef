import { KeyRound, LogIn, LogOut, RotateCw } from 'lucide-preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { bridge } from '../bridge';
import { errorText } from '../lib/errors';
import {
  mergeListed,
  readToolServerList,
  readToolServerSummary,
  serverStatus,
  toolsBehind,
  withServer,
  type ToolServer,
  type ToolServerList,
} from '../lib/toolServers';
import { useBackendEvent } from '../lib/useBackendEvent';
import '../styles/tool-servers.css';
import { LineIcon } from './icons';
import { Switch } from './Switch';

const FILE_ONLY = 'Switched off in mcp.json: change it there';

/**
 * The MCP servers of mcp.json with their status and tools. The page can switch servers and
 * tools on and off; what a server runs is only ever set in the file, so the page can never
 * start a program of its own choosing.
 */
export function ToolServers() {
  const [list, setList] = useState<ToolServerList | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [reloading, setReloading] = useState(false);

  // Events seen so far, and for each server the number of its latest: a listing asked for
  // before a server's latest event must not undo it.
  const seen = useRef({ count: 0, latest: new Map<string, number>() });
  // The revision each server's tools were last listed at.
  const listedAt = useRef(new Map<string, number>());
  const show = (result: unknown, askedAt: number) => {
    const listed = readToolServerList(result);
    listedAt.current = new Map(listed.servers.map((s) => [s.name, s.toolsRevision]));
    const newer = new Set([...seen.current.latest].filter(([, at]) => at > askedAt).map(([name]) => name));
    setList((current) => mergeListed(current, listed, newer));
    setError(null);
  };
  const listFrom = (channel: string, args?: Record<string, unknown>) => {
    const askedAt = seen.current.count;
    return bridge()
      .invoke(channel, args)
      .then(
        (result) => show(result, askedAt),
        (e: unknown) => setError(errorText(e, 'The tool servers could not be listed.')),
      );
  };
  // One listing at a time: changes that come in meanwhile are folded into one more.
  const listing = useRef({ busy: false, again: false });
  const refresh = () => {
    if (listing.current.busy) {
      listing.current.again = true;
      return;
    }
    listing.current.busy = true;
    void listFrom('mcp:list').finally(() => {
      listing.current.busy = false;
      if (listing.current.again) {
        listing.current.again = false;
        refresh();
      }
    });
  };
  useEffect(() => {
    refresh();
  }, []);
  useBackendEvent('mcp:update', (payload) => {
    const summary = readToolServerSummary(payload);
    if (!summary) return;
    seen.current.latest.set(summary.name, ++seen.current.count);
    setList((current) => (current ? withServer(current, summary) : current));
  });
  // The events carry no tools: when a server's tools moved on, they are listed again.
  useEffect(() => {
    if (list && toolsBehind(list, listedAt.current)) refresh();
  }, [list]);

  // A change that fails says why; one that goes through shows in the server's update events.
  const act = (channel: string, args: Record<string, unknown>) =>
    bridge()
      .invoke(channel, args)
      .then(
        () => setError(null),
        (e: unknown) => setError(errorText(e, 'The change did not reach the tool servers.')),
      );

  const reload = () => {
    setReloading(true);
    // The reload answers with the new listing (servers may have come or gone).
    void listFrom('mcp:reload', {}).finally(() => setReloading(false));
  };

  if (!list) {
    return error ? <div class="form-error">{error}</div> : <p class="settings-note">Loading tool servers…</p>;
  }
  return (
    <div class="tool-servers">
      <div class="tool-servers-head">
        <p class="settings-note" title={list.configFile}>
          {list.servers.length === 0 ? `No tool servers yet: add them to ${list.configFile}, then reload.` : `From ${list.configFile}`}
        </p>
        <button class="small-btn" onClick={reload} disabled={reloading} title="Read mcp.json again and restart its servers">
          <LineIcon icon={RotateCw} size={12} />
          {reloading ? 'Reloading…' : 'Reload'}
        </button>
      </div>
      {list.error && (
        <div class="form-error" role="alert">
          {list.error}
        </div>
      )}
      {error && (
        <div class="form-error" role="alert">
          {error}
        </div>
      )}
      {list.servers.map((server) => (
        <ServerEntry key={server.name} server={server} act={act} />
      ))}
    </div>
  );
}

function ServerEntry({ server, act }: { server: ToolServer; act: (channel: string, args: Record<string, unknown>) => Promise<void> }) {
  const status = serverStatus(server);
  return (
    <div class="tool-server" data-server={server.name}>
      <div class="feature-row">
        <div class="feature-text">
          <div class="feature-label">
            <bdi>{server.name}</bdi> <span class="feature-desc">({server.transport})</span>
          </div>
          <div class="tool-server-status" data-tone={status.tone}>
            {status.text}
          </div>
          {server.notice && <div class="tool-server-notice">{server.notice}</div>}
        </div>
        <Switch
          on={server.enabled}
          label={`Use ${server.name}`}
          disabled={!server.configEnabled}
          title={server.configEnabled ? undefined : FILE_ONLY}
          onFlip={() => void act('mcp:setServerEnabled', { server: server.name, enabled: !server.enabled })}
        />
      </div>
      <SignIn server={server} />
      {/* A server may ask the model to answer messages of its own; each request still waits for
          the user's yes on a card, and this turns the asking off altogether. */}
      <div class="feature-row tool-server-sampling">
        <div class="feature-text">
          <div class="feature-desc">Let it ask the model (sampling)</div>
        </div>
        <Switch
          on={server.sampling}
          label={`Let ${server.name} ask the model (sampling)`}
          onFlip={() => void act('mcp:setSampling', { server: server.name, enabled: !server.sampling })}
        />
      </div>
      {status.tone === 'bad' && server.stderr.trim() !== '' && (
        <pre class="tool-server-stderr" tabIndex={0} aria-label={`What ${server.name} printed`}>
          <bdi>{server.stderr.trim()}</bdi>
        </pre>
      )}
      {server.tools.length > 0 && (
        // Folded: a server may bring dozens of tools, and the status line is what matters first.
        <details class="tool-server-more">
          <summary>
            {server.tools.length} {server.tools.length === 1 ? 'tool' : 'tools'}
            {disabledCount(server) > 0 ? `, ${disabledCount(server)} off` : ''}
            {notOffered(server) > 0 ? `, ${notOffered(server)} not offered` : ''}
          </summary>
        <ul class="tool-server-tools" aria-label={`Tools of ${server.name}`}>
          {server.tools.map((tool) => (
            <li class="feature-row" key={tool.name} data-tool={tool.name}>
              <div class="feature-text">
                <div class="feature-label">
                  <bdi>{tool.name}</bdi>
                </div>
                {tool.description && (
                  <div class="feature-desc" title={tool.description}>
                    <bdi>{tool.description}</bdi>
                  </div>
                )}
                {tool.reason && <div class="tool-server-reason">{tool.reason}</div>}
              </div>
              <Switch
                on={tool.enabled}
                label={`Use ${tool.name} of ${server.name}`}
                disabled={!tool.configEnabled || !server.enabled}
                title={tool.configEnabled ? undefined : FILE_ONLY}
                onFlip={() => void act('mcp:setToolEnabled', { server: server.name, tool: tool.name, enabled: !tool.enabled })}
              />
            </li>
          ))}
        </ul>
        </details>
      )}
    </div>
  );
}

/**
 * An HTTP server's sign-in: "Sign in" opens the browser on its authorization server, "Sign out"
 * forgets its tokens. The outcome of a sign-in arrives with the server's updates; what went
 * wrong before the browser opened is also the command's answer.
 */
function SignIn({ server }: { server: ToolServer }) {
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  if (server.signIn === null) return null;
  const run = (channel: string) => {
    setBusy(true);
    setFailure(null);
    void bridge()
      .invoke(channel, { server: server.name })
      .then(
        () => undefined,
        (e: unknown) => setFailure(errorText(e, 'The tool server could not be reached.')),
      )
      .finally(() => setBusy(false));
  };
  const error = server.signInError ?? failure;
  return (
    <>
      <div class="tool-server-sign-in" data-state={server.signIn}>
        {server.signIn === 'signedIn' ? (
          <>
            <span class="tool-server-signed-in">
              <LineIcon icon={KeyRound} size={12} />
              Signed in
            </span>
            <button class="small-btn" disabled={busy} onClick={() => run('mcp:signOut')} title={`Forget the tokens of ${server.name}`}>
              <LineIcon icon={LogOut} size={12} />
              Sign out
            </button>
          </>
        ) : (
          <>
            <span class="tool-server-sign-in-hint">
              {server.signIn === 'pending' ? 'Finish in the browser window that opened' : 'Opens your browser to sign in'}
            </span>
            <button class="small-btn accent" disabled={busy} onClick={() => run('mcp:signIn')} title={`Sign in to ${server.name}`}>
              <LineIcon icon={LogIn} size={12} />
              {server.signIn === 'pending' ? 'Sign in again' : busy ? 'Signing in…' : 'Sign in'}
            </button>
          </>
        )}
      </div>
      {error && (
        <div class="form-error tool-server-sign-in-error" role="alert">
          {error}
        </div>
      )}
    </>
  );
}

function disabledCount(server: ToolServer): number {
  return server.tools.filter((t) => !t.enabled).length;
}

/** Tools that are on but that the model does not get; each row says why. */
function notOffered(server: ToolServer): number {
  return server.tools.filter((t) => t.enabled && t.reason !== null).length;
}
