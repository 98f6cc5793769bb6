// Shared set-up of the browser tests: the real korvel executable on a free loopback port with a
// temporary data directory (development form), and Debian's Chromium driven by playwright-core.
import { spawn } from 'node:child_process';
import { createHmac } from 'node:crypto';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const sourceDir = process.env.KORVEL_SOURCE_DIR ?? path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
// playwright-core is a development package of the web interface, installed from its lock file.
const requireFromWeb = createRequire(path.join(sourceDir, 'web', 'package.json'));
const { chromium } = requireFromWeb('playwright-core');

export const binary = process.env.KORVEL_BINARY ?? path.join(sourceDir, 'build', 'korvel');

const chromiumFlags = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Starts the panel and waits until /api/health answers (or the process ends).
export async function startPanel() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvel-browser-'));
  const dataDir = path.join(dir, 'data');
  fs.mkdirSync(dataDir, { mode: 0o700 });
  const port = await freePort();
  const env = {
    PATH: process.env.PATH ?? '/usr/bin:/bin',
    HOME: dir,
    TERVANE_DEV_MODE: '1',
    TERVANE_HOST: '127.0.0.1',
    TERVANE_PORT: String(port),
    TERVANE_DB_PATH: path.join(dataDir, 'tervane.db'),
  };
  const child = spawn(binary, [], { cwd: dir, env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (chunk) => {
    stdout += chunk;
  });
  child.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  let exited = null;
  const exit = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      exited = { code, signal };
      resolve();
    });
  });

  const url = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 30_000;
  for (;;) {
    if (exited) {
      throw new Error(`korvel exited (${JSON.stringify(exited)}) before answering:\n${stderr}`);
    }
    try {
      const answer = await fetch(`${url}/api/health`);
      if (answer.ok) {
        break;
      }
    } catch {
      // Not listening yet.
    }
    if (Date.now() > deadline) {
      child.kill('SIGKILL');
      throw new Error(`korvel did not answer on ${url}:\n${stderr}`);
    }
    await delay(50);
  }

  return {
    url,
    dataDir,
    stdout: () => stdout,
    stderr: () => stderr,
    // The seeded administrator's password: the data directory file, else the file the start-up
    // line names.
    initialPassword() {
      const file = path.join(dataDir, 'initial_admin_password');
      if (fs.existsSync(file)) {
        return fs.readFileSync(file, 'utf8').trim();
      }
      const named = /Initial password is in (\S+) /.exec(stdout);
      if (named && fs.existsSync(named[1])) {
        return fs.readFileSync(named[1], 'utf8').trim();
      }
      throw new Error(`no initial administrator password found; stdout:\n${stdout}`);
    },
    async stop() {
      if (!exited) {
        process.kill(child.pid, 'SIGTERM');
        const timer = setTimeout(() => !exited && process.kill(child.pid, 'SIGKILL'), 5000);
        await exit;
        clearTimeout(timer);
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

function isLocal(address) {
  if (address.startsWith('data:') || address.startsWith('blob:') || address.startsWith('about:')) {
    return true;
  }
  const { hostname } = new URL(address);
  return hostname === '127.0.0.1' || hostname === 'localhost' || hostname === '[::1]';
}

// A fresh Chromium profile; every request a page makes is checked to stay on this machine.
export async function startBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'korvel-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: chromiumFlags,
    viewport: { width: 1280, height: 900 },
  });
  // Every wait in these tests is for something the local panel does at once; the limit leaves room
  // for a machine busy with the other test tiers running beside them.
  context.setDefaultTimeout(30_000);
  const offHost = [];
  const pageErrors = [];
  context.on('request', (request) => {
    if (!isLocal(request.url())) {
      offHost.push(request.url());
    }
  });
  const watch = (page) => page.on('pageerror', (error) => pageErrors.push(error.message));
  context.on('page', watch);
  const page = context.pages()[0] ?? (await context.newPage());
  watch(page);
  return {
    context,
    page,
    offHost,
    pageErrors,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

function base32Decode(text) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = 0;
  let value = 0;
  const bytes = [];
  for (const char of text.replace(/=+$/, '').replace(/\s+/g, '').toUpperCase()) {
    const index = alphabet.indexOf(char);
    if (index < 0) {
      throw new Error(`not base32: ${char}`);
    }
    value = (value << 5) | index;
    bits += 5;
    if (bits >= 8) {
      bytes.push((value >>> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  return Buffer.from(bytes);
}

// RFC 6238 code (HMAC-SHA1, 6 digits) of a base32 secret for one 30-second step.
export function totp(secret, step) {
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(step));
  const mac = createHmac('sha1', base32Decode(secret)).update(counter).digest();
  const offset = mac[mac.length - 1] & 0x0f;
  const number = (mac.readUInt32BE(offset) & 0x7fffffff) % 1_000_000;
  return String(number).padStart(6, '0');
}

export function currentStep() {
  return Math.floor(Date.now() / 1000 / 30);
}

// Calls the API in the page's session: GET without a body, POST with one. The answer carries its
// status and its JSON body (null when it has none).
export async function callApiInPage(page, address, body) {
  return page.evaluate(
    async ({ address, body }) => {
      const answer = await fetch(address, {
        method: body === undefined ? 'GET' : 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Requested-With': 'korvel' },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      return { status: answer.status, body: await answer.json().catch(() => null) };
    },
    { address, body },
  );
}

// The administrator's first session without the log-in and two-factor pages (their own test is
// auth.test.mjs): log-in and set-up skip through the API in the page's session, then the dashboard.
export async function logInAdminThroughApi(page, panel, password) {
  await page.goto(`${panel.url}/login/`);
  for (const [address, body] of [
    ['/api/auth/login', { username: 'admin', password, otp: '' }],
    ['/api/auth/2fa/skip', { password }],
  ]) {
    const { status } = await callApiInPage(page, address, body);
    if (status !== 200) {
      throw new Error(`${address} answered ${status}`);
    }
  }
  await page.goto(`${panel.url}/admin/`);
  await page.getByRole('navigation', { name: 'Main menu' }).waitFor();
}
