import { describe, expect, it } from 'vitest';
import { avatarSource, sameServer } from '../src/lib/addresses';

const page = 'http://127.0.0.1:41234';
const core = 'http://localhost:3001';

describe('account picture', () => {
  it.each([
    ['https://cdn.example.org/u/1.png', 'https://cdn.example.org/u/1.png'],
    ['HTTPS://CDN.example.org/a.png', 'https://cdn.example.org/a.png'],
    // The core service's own host, by any loopback name.
    ['http://localhost:3001/avatars/1.png', 'http://localhost:3001/avatars/1.png'],
    ['http://127.0.0.1:3001/avatars/1.png', 'http://127.0.0.1:3001/avatars/1.png'],
    // Any other plain http: address.
    ['http://cdn.example.org/a.png', null],
    ['http://localhost:3002/a.png', null],
    // The app's own address, however it is written.
    [`${page}/api/invoke/settings_load`, null],
    ['http://localhost:41234/api/invoke/settings_load', null],
    ['https://127.0.0.1:41234/x.png', null],
    ['/api/invoke/settings_load', null],
    ['//cdn.example.org/a.png', null],
    ['http:/api/invoke/settings_load', null],
    ['api/x.png', null],
    ['data:image/png;base64,AAAA', null],
    ['javascript:alert(1)', null],
    ['', null],
    [undefined, null],
    [42, null],
  ])('%j shows %j', (url, shown) => expect(avatarSource(url, core, page)).toBe(shown));

  it('never loads from the app itself, even where the core service is set to its address', () => {
    expect(avatarSource(`${page}/a.png`, page, page)).toBeNull();
  });

  it('counts every loopback name as one host, and ports apart', () => {
    const same = (a: string, b: string) => sameServer(new URL(a), new URL(b));
    expect(same('http://localhost:80/', 'http://127.0.0.1/')).toBe(true);
    expect(same('http://[::1]:5/', 'http://127.0.0.2:5/')).toBe(true);
    expect(same('http://localhost:5/', 'http://localhost:6/')).toBe(false);
    expect(same('https://example.org/', 'http://example.org:443/')).toBe(true);
    expect(same('http://example.org/', 'http://example.com/')).toBe(false);
  });
});
