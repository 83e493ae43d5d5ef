import { describe, expect, it } from 'vitest';
import {
  mergeListed,
  readToolServer,
  readToolServerList,
  readToolServerSummary,
  serverStatus,
  toolsBehind,
  withServer,
  type ToolServer,
} from '../src/lib/toolServers';

const server = (over: Partial<ToolServer> = {}): ToolServer => ({
  name: 'files',
  transport: 'stdio',
  enabled: true,
  configEnabled: true,
  status: 'ready',
  error: null,
  stderr: '',
  restarts: 0,
  notice: null,
  toolCount: 1,
  toolsRevision: 1,
  signIn: null,
  signInError: null,
  resources: false,
  prompts: false,
  resourcesRevision: 0,
  promptsRevision: 0,
  sampling: true,
  tools: [{ name: 'read', description: '', enabled: true, configEnabled: true, reason: null }],
  ...over,
});

describe('tool servers', () => {
  it.each([
    [{}, 'Ready · 1 tool', 'ok'],
    [{ toolCount: 0 }, 'Ready · 0 tools', 'ok'],
    [{ status: 'starting' }, 'Starting…', 'busy'],
    [{ status: 'restarting', restarts: 2, error: 'The MCP server exited (exit code 1)' }, 'Restarting (try 2): The MCP server exited (exit code 1)', 'busy'],
    [{ status: 'failed', error: 'spawn failed' }, 'Failed: spawn failed', 'bad'],
    [{ status: 'failed' }, 'Failed', 'bad'],
    [{ status: 'error', error: 'Invalid entry: "command" is missing' }, 'Not usable: Invalid entry: "command" is missing', 'bad'],
    [{ status: 'disabled' }, 'Off', 'off'],
    [{ status: 'disabled', configEnabled: false }, 'Off in mcp.json', 'off'],
    [{ status: 'stopped' }, 'Stopped', 'off'],
    [{ status: 'needs-sign-in', signIn: 'required' }, 'Needs sign-in', 'busy'],
    [{ status: 'needs-sign-in', signIn: 'pending' }, 'Waiting for the sign-in in your browser…', 'busy'],
  ])('status of %j', (over, text, tone) => {
    expect(serverStatus(server(over as Partial<ToolServer>))).toEqual({ text, tone });
  });

  it('reads what the backend sends and drops what it cannot use', () => {
    expect(readToolServerList(null)).toEqual({ configFile: '~/.zarn/mcp.json', error: null, servers: [] });
    const list = readToolServerList({
      configFile: '/home/u/.zarn/mcp.json',
      error: 'mcp.json is not valid JSON',
      servers: [{ name: 'a', tools: [{ name: 't', description: 7 }, { description: 'no name' }, null] }, { status: 'ready' }, 'x'],
    });
    expect(list.error).toBe('mcp.json is not valid JSON');
    expect(list.servers).toHaveLength(1);
    expect(list.servers[0]).toMatchObject({
      name: 'a',
      enabled: true,
      status: 'starting',
      notice: null,
      toolCount: 0,
      tools: [{ name: 't', description: '', enabled: true, reason: null }],
    });
    expect(readToolServer({ name: '' })).toBeNull();
    const listed = readToolServer({ name: 'a', notice: 'It offers more than 256 tools', tools: [{ name: 't', reason: 'Left out' }] });
    expect(listed).toMatchObject({ notice: 'It offers more than 256 tools', tools: [{ name: 't', reason: 'Left out' }] });
    // Where a sign-in stands: only the three states the backend names.
    expect(readToolServerSummary({ name: 'a', signIn: 'signedIn', signInError: '' })).toMatchObject({ signIn: 'signedIn', signInError: null });
    expect(readToolServerSummary({ name: 'a', signIn: 'maybe', signInError: 'Refused' })).toMatchObject({ signIn: null, signInError: 'Refused' });
    expect(readToolServerSummary({ name: 'a' })).toMatchObject({ signIn: null, signInError: null });
    // What it offers besides tools; sampling is allowed unless the user turned it off.
    expect(readToolServerSummary({ name: 'a' })).toMatchObject({ resources: false, prompts: false, resourcesRevision: 0, promptsRevision: 0, sampling: true });
    expect(readToolServerSummary({ name: 'a', resources: true, prompts: 'yes', resourcesRevision: 3, promptsRevision: 2, sampling: false })).toMatchObject({
      resources: true,
      prompts: false,
      resourcesRevision: 3,
      promptsRevision: 2,
      sampling: false,
    });
    // An event's summary carries no tools, whatever it holds.
    expect(readToolServerSummary({ name: 'a', toolCount: 3, toolsRevision: 9, tools: [{ name: 't' }] })).not.toHaveProperty('tools');
  });

  it('takes an update as a summary: the tools stay until they are listed again', () => {
    const shown = { configFile: 'f', error: null, servers: [server()] };
    const summary = readToolServerSummary({ name: 'files', status: 'ready', toolCount: 2, toolsRevision: 2 })!;
    const updated = withServer(shown, summary);
    expect(updated.servers[0]).toMatchObject({ toolCount: 2, toolsRevision: 2, tools: shown.servers[0].tools });
    expect(toolsBehind(updated, new Map([['files', 1]]))).toBe(true);
    expect(toolsBehind(updated, new Map([['files', 2]]))).toBe(false);
    expect(toolsBehind(withServer(shown, { ...summary, name: 'new' }), new Map([['files', 1]]))).toBe(true);
    expect(withServer(shown, { ...summary, name: 'new' }).servers[1].tools).toEqual([]);
  });

  it('keeps the newer state: an update replaces its server, a listing older than an update does not undo it', () => {
    const shown = { configFile: 'f', error: null, servers: [server(), server({ name: 'web', status: 'starting' })] };
    const updated = withServer(shown, server({ name: 'web', status: 'ready' }));
    expect(updated.servers.map((s) => s.status)).toEqual(['ready', 'ready']);
    expect(withServer(shown, server({ name: 'new' })).servers.map((s) => s.name)).toEqual(['files', 'web', 'new']);

    const staleListing = { configFile: 'f', error: null, servers: [server({ status: 'failed' }), server({ name: 'web', status: 'starting' })] };
    const merged = mergeListed(updated, staleListing, new Set(['web']));
    expect(merged.servers.map((s) => [s.name, s.status])).toEqual([
      ['files', 'failed'],
      ['web', 'ready'],
    ]);
    // The listing's tools are taken even for a server whose summary stays.
    const relisted = mergeListed(updated, { ...staleListing, servers: [server({ name: 'web', status: 'starting', tools: [] })] }, new Set(['web']));
    expect(relisted.servers[0]).toMatchObject({ status: 'ready', tools: [] });
    expect(mergeListed(null, staleListing, new Set(['web']))).toBe(staleListing);
  });
});
