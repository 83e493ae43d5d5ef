import { spawn, type ChildProcess } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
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
  if (process.env.DBUS_SESSION_BUS_ADDRESS) env.DBUS_SESSION_BUS_ADDRESS = process.env.DBUS_SESSION_BUS_ADDRESS;
  const child: ChildProcess = spawn(deskBinary, ['--web', '--port', '0'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout!.on('data', (d: Buffer) => (out += d.toString()));
  child.stderr!.on('data', (d: Buffer) => (out += d.toString()));
  let exited = false;
  child.on('exit', () => (exited = true));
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
    async stop() {
      if (!exited) {
        child.kill('SIGTERM');
        await waitFor('zarn-desk to exit', () => exited, 10_000).catch(() => child.kill('SIGKILL'));
      }
      if (!options.home) rmSync(home, { recursive: true, force: true });
    },
  };
}

export interface Browser {
  context: BrowserContext;
  page: Page;
  /** Messages the page printed, including refused content-security-policy loads. */
  console: string[];
  close(): Promise<void>;
}

export async function openPage(url: string, viewport = { width: 800, height: 640 }): Promise<Browser> {
  const profile = mkdtempSync(join(tmpdir(), 'zarn-e2e-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM_BIN ?? '/usr/bin/chromium',
    headless: true,
    viewport,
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
    ],
  });
  const page = context.pages()[0] ?? (await context.newPage());
  const messages: string[] = [];
  page.on('console', (m) => messages.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => messages.push(`pageerror: ${e.message}`));
  await page.goto(url);
  return {
    context,
    page,
    console: messages,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export async function shoot(page: Page, name: string): Promise<string> {
  mkdirSync(shotsDir, { recursive: true });
  const path = join(shotsDir, `${name}.png`);
  await page.screenshot({ path });
  return path;
}
