import { describe, expect, it } from 'vitest';
import { mergeListed, readToolServer, readToolServerList, serverStatus, withServer, type ToolServer } from '../src/lib/toolServers';

const server = (over: Partial<ToolServer> = {}): ToolServer => ({
  name: 'files',
  transport: 'stdio',
  enabled: true,
  configEnabled: true,
  status: 'ready',
  error: null,
  stderr: '',
  restarts: 0,
  tools: [{ name: 'read', description: '', enabled: true, configEnabled: true }],
  ...over,
});

describe('tool servers', () => {
  it.each([
    [{}, 'Ready · 1 tool', 'ok'],
    [{ tools: [] }, 'Ready · 0 tools', 'ok'],
    [{ status: 'starting' }, 'Starting…', 'busy'],
    [{ status: 'restarting', restarts: 2, error: 'The MCP server exited (exit code 1)' }, 'Restarting (try 2): The MCP server exited (exit code 1)', 'busy'],
    [{ status: 'failed', error: 'spawn failed' }, 'Failed: spawn failed', 'bad'],
    [{ status: 'failed' }, 'Failed', 'bad'],
    [{ status: 'error', error: 'Invalid entry: "command" is missing' }, 'Not usable: Invalid entry: "command" is missing', 'bad'],
    [{ status: 'disabled' }, 'Off', 'off'],
    [{ status: 'disabled', configEnabled: false }, 'Off in mcp.json', 'off'],
    [{ status: 'stopped' }, 'Stopped', 'off'],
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
    expect(list.servers[0]).toMatchObject({ name: 'a', enabled: true, status: 'starting', tools: [{ name: 't', description: '', enabled: true }] });
    expect(readToolServer({ name: '' })).toBeNull();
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
    expect(mergeListed(null, staleListing, new Set(['web']))).toBe(staleListing);
  });
});
