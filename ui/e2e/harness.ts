import { spawn, type ChildProcess } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type BrowserContext, type Page } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = resolve(here, '../..');
export const buildDir = process.env.ZARN_BUILD_DIR ?? join(repoRoot, 'build');
export const deskBinary = process.env.ZARN_DESK_BIN ?? join(buildDir, 'zarn-desk');
export const shotsDir = join(repoRoot, 'build', 'e2e-shots');

/** Waits for a condition with a generous deadline instead of sleeping. */
export async function waitFor<T>(what: string, probe: () => T | Promise<T>, timeoutMs = 20_000): Promise<NonNullable<T>> {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value as NonNullable<T>;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// What the running test has started, stopped once it ends: the newest first, so the page closes
// before its backend stops, and the backend stops before its home folder goes.
const started: (() => Promise<void>)[] = [];
// What the processes the test started have printed, shown when the test fails.
const printed: (() => string)[] = [];

/** Makes `stop` safe to call more than once, and calls it when the test ends if nobody did. */
function untilTestEnds(stop: () => void | Promise<void>): () => Promise<void> {
  let stopping: Promise<void> | null = null;
  const once = () => (stopping ??= Promise.resolve().then(stop));
  started.push(once);
  return once;
}

/**
 * Stops the pages, backends and fake services the test started and removes its folders. Every
 * test file calls it after each test (`afterEach(stopStarted)`: it reads the test's outcome from
 * the context the hook is given), or after all of them where they share what `beforeAll` started
 * (`afterAll(() => stopStarted())`: an `afterAll` hook must not take that argument). After a
 * failed test it first shows what the backends and fake services printed, the last 8,000
 * characters of each.
 */
export async function stopStarted(context?: { task?: { result?: { state?: string } } }): Promise<void> {
  if (context?.task?.result?.state === 'fail') for (const output of printed) console.error(output().slice(-8000));
  printed.length = 0;
  const failures: unknown[] = [];
  for (const stop of started.splice(0).reverse()) await stop().catch((e: unknown) => failures.push(e));
  if (failures.length) throw failures[0];
}

/** A new empty folder, removed when the test ends. */
export function scratchDir(name: string): string {
  const dir = mkdtempSync(join(tmpdir(), `zarn-e2e-${name}-`));
  untilTestEnds(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

export interface Backend {
  url: string;
  origin: string;
  token: string;
  home: string;
  output: () => string;
  invoke(command: string, args?: unknown): Promise<{ status: number; body: { ok: boolean; result?: unknown; error?: string } }>;
  stop(): Promise<void>;
}

export interface BackendOptions {
  /** Reuse a home folder (to test what survives a restart); a fresh one otherwise. */
  home?: string;
  env?: Record<string, string>;
  /**
   * The credential store the backend sees. "private": a keyring of its own in a private D-Bus
   * session, kept in `keyringDir` so it survives a restart; "none": no Secret Service at all.
   * Unset: the bus of the environment the tests run in, if any.
   */
  credentials?: 'private' | 'none';
  keyringDir?: string;
}

export const withKeyring = join(repoRoot, 'tests', 'support', 'with-keyring.sh');

/** Whether this machine can give the backend a private keyring. */
export function privateKeyringAvailable(): boolean {
  const onPath = (name: string) =>
    (process.env.PATH ?? '/usr/bin:/bin').split(':').some((dir) => existsSync(join(dir, name)));
  return existsSync(withKeyring) && onPath('dbus-run-session') && onPath('gnome-keyring-daemon');
}

/** Starts `zarn-desk --web --port 0` with its own home folder and token. */
export async function startBackend(options: BackendOptions = {}): Promise<Backend> {
  const home = options.home ?? mkdtempSync(join(tmpdir(), 'zarn-e2e-home-'));
  const token = randomBytes(16).toString('hex');
  const env: Record<string, string> = {
    PATH: process.env.PATH ?? '/usr/bin:/bin',
    HOME: home,
    ZARN_WEB_TOKEN: token,
    // Keys and endpoints of the developer's own environment must not leak into a test.
    LANG: 'C.UTF-8',
    ...options.env,
  };
  let command = deskBinary;
  let args = ['--web', '--port', '0'];
  let runtimeDir: string | null = null;
  let ownKeyring: string | null = null;
  if (options.credentials === 'private') {
    // The keyring's files live in keyringDir (it survives a restart); its sockets in a fresh
    // runtime folder, so a second start never meets the first one's leftovers.
    const dataDir = options.keyringDir ?? (ownKeyring = mkdtempSync(join(tmpdir(), 'zarn-e2e-keyring-')));
    runtimeDir = mkdtempSync(join(tmpdir(), 'zarn-e2e-run-'));
    env.XDG_DATA_HOME = dataDir;
    env.XDG_RUNTIME_DIR = runtimeDir;
    command = 'dbus-run-session';
    args = ['--', withKeyring, deskBinary, ...args];
  } else if (options.credentials !== 'none' && process.env.DBUS_SESSION_BUS_ADDRESS) {
    env.DBUS_SESSION_BUS_ADDRESS = process.env.DBUS_SESSION_BUS_ADDRESS;
  }
  // A process group of its own, so stopping it also ends the private bus and keyring daemon.
  const child: ChildProcess = spawn(command, args, { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  let out = '';
  child.stdout!.on('data', (d: Buffer) => (out += d.toString()));
  child.stderr!.on('data', (d: Buffer) => (out += d.toString()));
  let exited = false;
  child.on('exit', () => (exited = true));
  printed.push(() => `---- zarn-desk printed:\n${out}`);
  // Registered before the wait, so a backend that never prints its address is stopped too.
  const stop = untilTestEnds(async () => {
    const signalGroup = (signal: NodeJS.Signals) => {
      try {
        process.kill(-child.pid!, signal);
      } catch {
        // The group is gone already.
      }
    };
    if (!exited) {
      signalGroup('SIGTERM');
      await waitFor('zarn-desk to exit', () => exited, 10_000).catch(() => signalGroup('SIGKILL'));
    }
    if (!options.home) rmSync(home, { recursive: true, force: true });
    for (const dir of [runtimeDir, ownKeyring]) if (dir) rmSync(dir, { recursive: true, force: true });
  });
  const url = await waitFor(
    'the backend to print its address',
    () => {
      if (exited) throw new Error(`zarn-desk exited early:\n${out}`);
      return out.match(/http:\/\/127\.0\.0\.1:\d+\/\?token=\w+/)?.[0];
    },
    30_000,
  );
  const origin = new URL(url).origin;
  return {
    url,
    origin,
    token,
    home,
    output: () => out,
    async invoke(command, args = null) {
      const res = await fetch(`${origin}/api/invoke/${command}`, {
        method: 'POST',
        headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
        body: JSON.stringify({ args }),
      });
      return { status: res.status, body: await res.json() };
    },
    stop,
  };
}

export interface Browser {
  context: BrowserContext;
  page: Page;
  /** Messages the page printed, including refused content-security-policy loads. */
  console: string[];
  close(): Promise<void>;
}

export interface PageOptions {
  viewport?: { width: number; height: number };
  /** More Chromium switches (a fake microphone, say). */
  args?: string[];
  /** Permissions granted to the page's origin before it loads ("microphone"). */
  permissions?: string[];
  /** Scripts run in the page before its own, in order. */
  initScripts?: string[];
}

const contentTypes: Record<string, string> = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
};

/**
 * With ZARN_E2E_PAGE_DIR set (say to ui/dist), the page's own files come from that folder
 * instead of the binary, so a page change can be tried without building the backend again.
 */
async function servePageFrom(context: BrowserContext, url: string, dir: string): Promise<void> {
  const origin = new URL(url).origin;
  await context.route(`${origin}/**`, async (route) => {
    const path = new URL(route.request().url()).pathname;
    const file = join(dir, path === '/' ? 'index.html' : path);
    if (path.startsWith('/api/') || !existsSync(file)) return route.fallback();
    const type = contentTypes[file.slice(file.lastIndexOf('.'))] ?? 'application/octet-stream';
    return route.fulfill({ body: readFileSync(file), contentType: type });
  });
}

export async function openPage(url: string, options: PageOptions = {}): Promise<Browser> {
  const profile = mkdtempSync(join(tmpdir(), 'zarn-e2e-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM_BIN ?? '/usr/bin/chromium',
    headless: true,
    viewport: options.viewport ?? { width: 800, height: 640 },
    deviceScaleFactor: 1,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      ...(options.args ?? []),
    ],
  });
  const close = untilTestEnds(async () => {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  });
  if (url.startsWith('http')) {
    if (options.permissions) await context.grantPermissions(options.permissions, { origin: new URL(url).origin });
    if (process.env.ZARN_E2E_PAGE_DIR) await servePageFrom(context, url, resolve(process.env.ZARN_E2E_PAGE_DIR));
  }
  for (const content of options.initScripts ?? []) await context.addInitScript({ content });
  const page = context.pages()[0] ?? (await context.newPage());
  const messages: string[] = [];
  page.on('console', (m) => messages.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => messages.push(`pageerror: ${e.message}`));
  await page.goto(url);
  return {
    context,
    page,
    console: messages,
    close,
  };
}

/**
 * The desktop shell's message handler, answered by the real backend over its loopback
 * protocol, and the backend's events handed to the page as the desktop shell hands them; the
 * test itself switches the window mode, which only a real window does.
 */
export const forwardingShell = (token: string) => `(() => {
  const token = ${JSON.stringify(token)};
  const calls = [];
  window.__shellCalls = calls;
  window.webkit = { messageHandlers: { zarn: { async postMessage(message) {
    calls.push(message.command);
    const response = await fetch('/api/invoke/' + message.command, {
      method: 'POST',
      headers: { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json' },
      body: JSON.stringify({ args: message.args }),
    });
    return response.json();
  } } } };
  const events = new EventSource('/api/events?token=' + token);
  for (const name of ['agent:event', 'system:stats', 'window:modeChange', 'history:conversation', 'history:status', 'workflow:update']) {
    events.addEventListener(name, (e) => window.__zarnDeskEvent && window.__zarnDeskEvent(name, JSON.parse(e.data)));
  }
})();`;

export async function shoot(page: Page, name: string): Promise<string> {
  mkdirSync(shotsDir, { recursive: true });
  const path = join(shotsDir, `${name}.png`);
  await page.screenshot({ path });
  return path;
}

/**
 * Switches the page's theme for a picture (the theme is the attribute on the document element)
 * and waits until the colour transitions have settled.
 */
export async function setTheme(page: Page, theme: 'light' | 'dark'): Promise<void> {
  await page.evaluate(async (dark) => {
    if (dark) document.documentElement.setAttribute('data-theme', 'dark');
    else document.documentElement.removeAttribute('data-theme');
    await new Promise(requestAnimationFrame);
    await Promise.all(
      document
        .getAnimations()
        .filter((a) => a instanceof CSSTransition)
        .map((a) => a.finished.catch(() => {})),
    );
  }, theme === 'dark');
}

/** Screenshots in both themes, leaving the page in the theme it had. */
export async function shootBothThemes(page: Page, name: string): Promise<void> {
  const dark = await page.evaluate(() => document.documentElement.getAttribute('data-theme') === 'dark');
  await setTheme(page, 'light');
  await shoot(page, `${name}-light`);
  await setTheme(page, 'dark');
  await shoot(page, `${name}-dark`);
  await setTheme(page, dark ? 'dark' : 'light');
}

/** Writes a settings file into a home folder before the backend starts. */
export function writeSettings(home: string, settings: Record<string, unknown>): void {
  mkdirSync(join(home, '.zarn'), { recursive: true });
  writeFileSync(join(home, '.zarn', 'desk-config.json'), JSON.stringify(settings, null, 2));
}

export function readSettings(home: string): Record<string, unknown> {
  return JSON.parse(readFileSync(join(home, '.zarn', 'desk-config.json'), 'utf8')) as Record<string, unknown>;
}

export function freshHome(): string {
  return scratchDir('home');
}

/** Waits for the page to settle on the welcome panel or the greeting panel and says which. */
export async function landing(page: Page): Promise<'welcome' | 'greeting'> {
  await page.waitForSelector('.onboard-panel, .idle-panel', { timeout: 20_000 });
  // The welcome panel replaces the greeting only after the settings arrived.
  await page.waitForFunction(() => document.documentElement.dataset.settingsLoaded === 'true', null, { timeout: 20_000 });
  return (await page.$('.onboard-panel')) ? 'welcome' : 'greeting';
}

export interface DeskOptions extends BackendOptions {
  /** Written into the home folder before the backend starts; without `home`, the folder is a fresh one. */
  settings?: Record<string, unknown>;
  /** How the page opens; a function where that needs the backend (its token, say). */
  page?: PageOptions | ((backend: Backend) => PageOptions);
  /** Runs once the backend answers and before the page opens: what the page should find at its start. */
  beforePage?: (backend: Backend) => Promise<void>;
}

export interface Desk {
  home: string;
  backend: Backend;
  browser: Browser;
  page: Page;
  /** Where the page settled. */
  landed: 'welcome' | 'greeting';
}

/**
 * The start of most browser tests: a home folder with its settings, the backend on it, the page
 * open and settled on the welcome or the greeting panel.
 */
export async function startDesk(options: DeskOptions = {}): Promise<Desk> {
  const { settings, page: pageOptions, beforePage, ...backendOptions } = options;
  const home = backendOptions.home ?? freshHome();
  if (settings) writeSettings(home, settings);
  const backend = await startBackend({ ...backendOptions, home });
  if (beforePage) await beforePage(backend);
  const browser = await openPage(backend.url, typeof pageOptions === 'function' ? pageOptions(backend) : pageOptions);
  const landed = await landing(browser.page);
  return { home, backend, browser, page: browser.page, landed };
}

/** One part of a recorded multipart/form-data body. */
export interface RecordedPart {
  name: string;
  filename: string;
  contentType: string;
  content: string;
  contentBase64: string;
}

export interface RecordedRequest {
  method: string;
  path: string;
  body: string;
  bodyBase64?: string;
  headers: unknown;
  parts?: RecordedPart[];
}

export interface FakeServer {
  url: string;
  /** Queues responses for a path; with `always`, the last one answers whenever the queue is empty. */
  script(path: string, responses: unknown[], always?: boolean): Promise<void>;
  requests(path: string): Promise<RecordedRequest[]>;
  release(): Promise<void>;
  stop(): Promise<void>;
}

export const fakeServerBinary = process.env.ZARN_FAKE_SERVER_BIN ?? join(buildDir, 'tests', 'zarn-fake-server');
/** A scripted MCP server over standard input and output (tests/support/fake_mcp_server_main.cpp). */
export const fakeMcpServerBinary = process.env.ZARN_FAKE_MCP_SERVER_BIN ?? join(buildDir, 'tests', 'zarn-fake-mcp-server');

/** The backend's environment that makes the fake its core service. */
export const coreServiceEnv = (fake: FakeServer): Record<string, string> => ({
  ZARN_ENDPOINT: fake.url,
  ZARN_CORE_API_KEY: 'e2e-core-key',
});

/** Starts the scripted stand-in for the model providers and the core service. */
export async function startFakeServer(): Promise<FakeServer> {
  if (!existsSync(fakeServerBinary)) {
    throw new Error(`the scripted provider fake is missing: ${fakeServerBinary} (build the zarn-fake-server target)`);
  }
  const child = spawn(fakeServerBinary, ['--port', '0'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let exited = false;
  child.stdout!.on('data', (d: Buffer) => (out += d.toString()));
  child.stderr!.on('data', (d: Buffer) => (out += d.toString()));
  child.on('exit', () => (exited = true));
  printed.push(() => `---- zarn-fake-server printed:\n${out}`);
  const stop = untilTestEnds(async () => {
    if (!exited) {
      child.kill('SIGTERM');
      await waitFor('zarn-fake-server to exit', () => exited, 10_000).catch(() => child.kill('SIGKILL'));
    }
  });
  const port = await waitFor('the fake server to print its port', () => {
    if (exited) throw new Error(`zarn-fake-server exited early:\n${out}`);
    return out.match(/^(\d+)\s*$/m)?.[1];
  });
  const url = `http://127.0.0.1:${port}`;
  const post = async (path: string, body: unknown = {}) => {
    const res = await fetch(`${url}${path}`, { method: 'POST', body: JSON.stringify(body) });
    if (!res.ok) throw new Error(`fake server ${path}: ${res.status} ${await res.text()}`);
  };
  return {
    url,
    script: (path, responses, always = false) => post('/__script', { path, responses, always }),
    async requests(path) {
      const res = await fetch(`${url}/__requests?path=${encodeURIComponent(path)}`);
      return (await res.json()) as RecordedRequest[];
    },
    release: () => post('/__release'),
    stop,
  };
}
