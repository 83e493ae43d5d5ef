import { describe, expect, it, vi } from 'vitest';
import { createBridge, platformFromUserAgent } from '../src/bridge/bridge';
import { channelToCommand } from '../src/bridge/channel';
import { createGtkTransport } from '../src/bridge/transports';
import type { EventCallback, ShellMessageHandler, Transport } from '../src/bridge/types';

describe('channel to command name', () => {
  it.each([
    ['settings:setZarnCoreKey', 'settings_set_zarn_core_key'],
    ['settings:setApiKey', 'settings_set_api_key'],
    ['voice:tts:elevenlabs', 'voice_tts_elevenlabs'],
    ['auth:login:start', 'auth_login_start'],
    ['window:toggleMaximize', 'window_toggle_maximize'],
    ['memory:appendFact', 'memory_append_fact'],
    ['memory:getFacts', 'memory_get_facts'],
    ['auth:getMe', 'auth_get_me'],
    ['system:stats', 'system_stats'],
    ['agent:start', 'agent_start'],
    ['a1B:x', 'a1_b_x'],
  ])('%s calls %s', (channel, command) => {
    expect(channelToCommand(channel)).toBe(command);
  });
});

it.each([
  ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', 'darwin'],
  ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'win32'],
  ['Mozilla/5.0 (X11; Linux x86_64)', 'linux'],
])('platform of %s is %s', (ua, platform) => {
  expect(platformFromUserAgent(ua)).toBe(platform);
});

/** A transport whose subscriptions are confirmed only when the test says so. */
function slowTransport() {
  const pending: { event: string; handler: EventCallback; confirm: () => void }[] = [];
  const released: string[] = [];
  const calls: { command: string; args: unknown }[] = [];
  const transport: Transport = {
    kind: 'web',
    call: async (command, args) => {
      calls.push({ command, args });
      return 'result';
    },
    listen: (event, handler) =>
      new Promise((resolve) => {
        pending.push({ event, handler, confirm: () => resolve(() => released.push(event)) });
      }),
  };
  return { transport, pending, released, calls };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe('bridge', () => {
  it('sends the args member as null when invoke has no args', async () => {
    const t = slowTransport();
    const bridge = createBridge(t.transport, '');
    await bridge.invoke('memory:getFacts');
    await bridge.invoke('memory:appendFact', { fact: 'x' });
    expect(t.calls).toEqual([
      { command: 'memory_get_facts', args: null },
      { command: 'memory_append_fact', args: { fact: 'x' } },
    ]);
  });

  it('releases a subscription that was dropped before the shell confirmed it', async () => {
    const t = slowTransport();
    const bridge = createBridge(t.transport, '');
    const seen: unknown[] = [];
    const off = bridge.on('system:stats', (p) => seen.push(p));
    off();
    // An event racing the confirmation never reaches the vanished view.
    t.pending[0].handler({ cpuPercent: 1 });
    expect(t.released).toEqual([]);
    t.pending[0].confirm();
    await flush();
    expect(t.released).toEqual(['system:stats']);
    expect(seen).toEqual([]);
  });

  it('passes payloads until unsubscribed after confirmation, then releases once', async () => {
    const t = slowTransport();
    const bridge = createBridge(t.transport, '');
    const seen: unknown[] = [];
    const off = bridge.on('agent:event', (p) => seen.push(p));
    t.pending[0].confirm();
    await flush();
    t.pending[0].handler('a');
    off();
    off();
    t.pending[0].handler('b');
    expect(seen).toEqual(['a']);
    expect(t.released).toEqual(['agent:event']);
  });

  it('once delivers the first event only and releases its subscription', async () => {
    const t = slowTransport();
    const bridge = createBridge(t.transport, '');
    const seen: unknown[] = [];
    bridge.once('window:modeChange', (p) => seen.push(p));
    t.pending[0].confirm();
    await flush();
    t.pending[0].handler('mini');
    t.pending[0].handler('full');
    expect(seen).toEqual(['mini']);
    expect(t.released).toEqual(['window:modeChange']);
  });
});

describe('desktop shell transport against a stub of the script-message handler', () => {
  function stubShell(reply: (m: { command: string; args: unknown }) => unknown) {
    const win = {} as Window;
    const posted: unknown[] = [];
    const handler: ShellMessageHandler = {
      postMessage: vi.fn(async (message) => {
        posted.push(message);
        return reply(message);
      }),
    };
    return { win, handler, posted, bridge: createBridge(createGtkTransport(win, handler), 'X11; Linux') };
  }

  it.each([
    ['an object reply', { ok: true, result: { facts: ['a'] } }],
    ['a JSON text reply', JSON.stringify({ ok: true, result: { facts: ['a'] } })],
  ])('posts {command, args} and resolves with the result of %s', async (_name, reply) => {
    const s = stubShell(() => reply);
    await expect(s.bridge.invoke('memory:getFacts')).resolves.toEqual({ facts: ['a'] });
    expect(s.posted).toEqual([{ command: 'memory_get_facts', args: null }]);
  });

  it.each([
    ['an error reply', () => ({ ok: false, error: 'File too large (>2MB)' }), 'File too large (>2MB)'],
    ['a refused message', () => Promise.reject(new Error('unknown command: nope')), 'unknown command: nope'],
    ['a reply without ok', () => ({}), 'the shell answered settings_load without a result'],
  ])('rejects with the error text on %s', async (_name, reply, text) => {
    const s = stubShell(reply);
    await expect(s.bridge.invoke('settings:load')).rejects.toBe(text);
  });

  it('delivers events the shell pushes through window.__zarnDeskEvent to current subscribers', async () => {
    const s = stubShell(() => ({ ok: true }));
    const a: unknown[] = [];
    const b: unknown[] = [];
    const offA = s.bridge.on('system:stats', (p) => a.push(p));
    s.bridge.on('system:stats', (p) => b.push(p));
    await flush();
    s.win.__zarnDeskEvent!('system:stats', { cpuPercent: 5 });
    s.win.__zarnDeskEvent!('agent:event', { type: 'done', payload: {} });
    offA();
    s.win.__zarnDeskEvent!('system:stats', { cpuPercent: 6 });
    expect(a).toEqual([{ cpuPercent: 5 }]);
    expect(b).toEqual([{ cpuPercent: 5 }, { cpuPercent: 6 }]);
  });
});
