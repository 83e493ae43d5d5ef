// Signing in to an HTTP tool server from Settings → Tool Servers, against the real backend and
// the test authorization server with the MCP server it guards (zarn-oauth-server). The desktop's
// browser is a handler for http links that writes down the URL it was given; the test's own
// browser then follows that URL: the authorization page, "Allow", and the redirect back to the
// backend's listener on 127.0.0.1.
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterEach, describe, expect, it } from 'vitest';
import {
  buildDir,
  freshHome,
  landing,
  openPage,
  privateKeyringAvailable,
  scratchDir,
  shootBothThemes,
  startBackend,
  stopStarted,
  waitFor,
  writeSettings,
} from './harness';

const oauthServerBinary = join(buildDir, 'tests', 'zarn-oauth-server');

let oauthProcess: ChildProcess | null = null;
afterEach(async (context) => {
  await stopStarted(context);
  if (oauthProcess && oauthProcess.exitCode === null) {
    const child = oauthProcess;
    child.kill('SIGTERM');
    await waitFor('zarn-oauth-server to exit', () => child.exitCode !== null || child.signalCode !== null, 10_000);
  }
  oauthProcess = null;
});

interface Seen {
  tokenRequests: { grant_type: string }[];
  mcpTokens: string[];
  issued: string[];
}

/** Starts the test authorization server; its first access token is given already expired. */
async function startOAuthServer(): Promise<{ issuer: string; mcp: string; seen: () => Promise<Seen> }> {
  const child = spawn(oauthServerBinary, ['--first-lifetime', '0'], { stdio: ['ignore', 'pipe', 'pipe'] });
  oauthProcess = child;
  let out = '';
  child.stdout!.on('data', (d: Buffer) => (out += d.toString()));
  child.stderr!.on('data', (d: Buffer) => (out += d.toString()));
  const line = await waitFor('the authorization server to print its addresses', () => {
    if (child.exitCode !== null) throw new Error(`zarn-oauth-server exited early:\n${out}`);
    return out.split('\n').find((l) => l.startsWith('{'));
  });
  const { issuer, mcp } = JSON.parse(line) as { issuer: string; mcp: string };
  return { issuer, mcp, seen: async () => (await (await fetch(`${issuer}/__seen`)).json()) as Seen };
}

/** Every file below `dir`, with its bytes. */
function filesUnder(dir: string): [string, Buffer][] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? filesUnder(path) : [[path, readFileSync(path)] as [string, Buffer]];
  });
}

async function openSettings(url: string): Promise<Page> {
  const { page } = await openPage(url);
  await landing(page);
  await page.click('.mode-tab:text-is("Settings")');
  await page.waitForSelector('.mode-tab.active:text-is("Settings")');
  return page;
}

const entry = '.tool-server[data-server="remote"]';
const statusIs = (page: Page, text: string) => page.waitForSelector(`${entry} .tool-server-status:text-is("${text}")`, { timeout: 30_000 });

describe('signing in to a tool server', () => {
  it.skipIf(!privateKeyringAvailable())(
    'signs in through the browser, keeps the tokens in the keyring only, and signs out',
    async () => {
      const oauth = await startOAuthServer();
      const home = freshHome();
      writeSettings(home, { onboardingDone: true, theme: 'light' });
      writeFileSync(join(home, '.zarn', 'mcp.json'), JSON.stringify({ mcpServers: { remote: { type: 'http', url: oauth.mcp } } }));
      // The desktop's default browser for http links, found through the data and config folders
      // ("%%" is a plain "%" in a desktop entry's command).
      const keyringDir = scratchDir('keyring');
      const configDir = scratchDir('config');
      const opened = join(scratchDir('browser'), 'opened-url.txt');
      mkdirSync(join(keyringDir, 'applications'));
      writeFileSync(
        join(keyringDir, 'applications', 'test-browser.desktop'),
        '[Desktop Entry]\nType=Application\nName=Test Browser\nMimeType=x-scheme-handler/http;\n' +
          `Exec=/bin/sh -c 'printf %%s "$1" > ${opened}.tmp && mv ${opened}.tmp ${opened}' sh %u\n`,
      );
      writeFileSync(join(configDir, 'mimeapps.list'), '[Default Applications]\nx-scheme-handler/http=test-browser.desktop\n');
      const options = { home, credentials: 'private' as const, keyringDir, env: { XDG_CONFIG_HOME: configDir } };

      const backend = await startBackend(options);
      let page = await openSettings(backend.url);
      await statusIs(page, 'Needs sign-in');
      await page.$eval(entry, (el) => el.scrollIntoView({ block: 'center' }));
      await shootBothThemes(page, 'settings-tool-server-needs-sign-in');

      await page.click(`${entry} button:text-is("Sign in")`);
      const url = await waitFor('the desktop to open the browser', () => (existsSync(opened) ? readFileSync(opened, 'utf8') : null));
      expect(url.startsWith(`${oauth.issuer}/authorize?`)).toBe(true);
      const asked = new URL(url).searchParams;
      expect(asked.get('code_challenge_method')).toBe('S256');
      expect(asked.get('resource')).toBe(oauth.mcp);
      expect(asked.get('redirect_uri')).toMatch(/^http:\/\/127\.0\.0\.1:\d+\/callback$/);
      await statusIs(page, 'Waiting for the sign-in in your browser…');

      // The test's browser follows the URL, presses "Allow", and lands on the backend's listener.
      const tab = await page.context().newPage();
      await tab.goto(url);
      await tab.click('#allow');
      await tab.waitForSelector('h1:text-is("Signed in")');
      expect(new URL(tab.url()).origin).toBe(new URL(asked.get('redirect_uri')!).origin);
      await tab.close();

      await statusIs(page, 'Ready · 1 tool');
      expect(await page.textContent(`${entry} .tool-server-signed-in`)).toBe('Signed in');
      await page.$eval(entry, (el) => el.scrollIntoView({ block: 'center' }));
      await shootBothThemes(page, 'settings-tool-server-signed-in');
      const listed = (await backend.invoke('mcp_list')).body.result as { servers: { name: string; signIn: string }[] };
      expect(listed.servers.find((s) => s.name === 'remote')!.signIn).toBe('signedIn');

      // The first token came already expired: it was refreshed before it was ever sent.
      const seen = await oauth.seen();
      expect(seen.tokenRequests.map((r) => r.grant_type)).toEqual(['authorization_code', 'refresh_token']);
      expect(seen.mcpTokens).not.toContain(seen.issued[0]);
      expect(seen.mcpTokens).toContain(seen.issued[2]);
      // No file of the home folder holds a token.
      const files = filesUnder(home);
      for (const token of seen.issued) for (const [path, bytes] of files) expect(bytes.includes(token), path).toBe(false);

      // A restart finds the sign-in in the keyring, without the browser.
      rmSync(opened);
      await backend.stop();
      const again = await startBackend(options);
      page = await openSettings(again.url);
      await statusIs(page, 'Ready · 1 tool');
      expect(existsSync(opened)).toBe(false);

      // "Sign out" forgets the tokens: the server needs a sign-in again, also after a restart.
      await page.click(`${entry} button:text-is("Sign out")`);
      await statusIs(page, 'Needs sign-in');
      await again.stop();
      const third = await startBackend(options);
      page = await openSettings(third.url);
      await statusIs(page, 'Needs sign-in');
      expect(existsSync(opened)).toBe(false);
    },
  );
});
