import { describe, expect, it } from 'vitest';
import { localOffer, modelFor, modelOptions, parseServers, serverHost, withEntry } from '../src/lib/models';

describe('model choice', () => {
  it.each([
    ['local', { local: 'llama3' }, 'llama3'],
    ['openai', { local: 'llama3' }, 'auto'],
    ['openai', { openai: '  ' }, 'auto'],
    ['openai', undefined, 'auto'],
  ])('a run with %s and %j uses %s', (provider, models, model) => expect(modelFor(provider, models)).toBe(model));

  it.each([
    [['a', 'b'], 'auto', ['auto', 'a', 'b']],
    [['a', 'b'], 'b', ['auto', 'a', 'b']],
    [[], 'gone', ['auto', 'gone']],
  ])('offers %j with %s chosen as %j', (listed, chosen, options) => expect(modelOptions(listed, chosen)).toEqual(options));

  it.each([
    ['http://127.0.0.1:11434/', '127.0.0.1:11434'],
    ['not an address', 'not an address'],
  ])('host of %s is %s', (url, host) => expect(serverHost(url)).toBe(host));

  it('offers the first server that has a model', () => {
    const servers = parseServers({ servers: [{ url: 'http://127.0.0.1:1234', models: [] }, { url: 'http://127.0.0.1:11434', models: ['qwen', 7] }, 'x'] });
    expect(servers).toEqual([
      { url: 'http://127.0.0.1:1234', models: [] },
      { url: 'http://127.0.0.1:11434', models: ['qwen'] },
    ]);
    expect(localOffer(servers)).toEqual({ url: 'http://127.0.0.1:11434', model: 'qwen', text: 'Use qwen at 127.0.0.1:11434' });
    expect(localOffer([])).toBeNull();
  });

  it('sets or removes one entry of a map saved whole', () => {
    expect(withEntry({ openai: 'gpt', bad: 1 }, 'local', ' m ')).toEqual({ openai: 'gpt', local: 'm' });
    expect(withEntry({ openai: 'gpt' }, 'openai', '')).toEqual({});
  });
});
