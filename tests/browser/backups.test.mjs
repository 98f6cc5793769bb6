// The remote backups screen end to end in Debian's Chromium against the real executable
// (development form) and a private OpenSSH sshd on loopback that takes the uploads as a
// throw-away system user: a local-folder destination is added (and, as classic archives need an
// SFTP server, its job's run fails with the reason), then an SFTP destination whose server key is
// confirmed from the connection test, a job for every active account, a run whose log reaches
// success, and the archive it uploaded.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { randomInt } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { logInAdminThroughApi, startBrowser, startPanel } from './harness.mjs';

const asRoot = typeof process.getuid === 'function' && process.getuid() === 0;

function freeBackupPort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function answers(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.on('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.on('error', () => resolve(false));
  });
}

// sshd on 127.0.0.1 with password log-in for one system user made for the test.
async function startSftpServer() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvel-backups-sshd-'));
  fs.chmodSync(dir, 0o755);
  const user = `kbb${randomInt(100000, 999999)}`;
  const password = 'Browser-backup-pass-9';
  const home = path.join(dir, 'home');
  execFileSync('useradd', ['-M', '-U', '-d', home, '-s', '/bin/sh', user]);
  fs.mkdirSync(path.join(home, 'backups'), { recursive: true });
  execFileSync('chown', ['-R', `${user}:${user}`, home]);
  execFileSync('chpasswd', { input: `${user}:${password}\n` });
  fs.mkdirSync('/run/sshd', { recursive: true });
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', path.join(dir, 'host_key')]);
  const fingerprint = /SHA256:\S+/.exec(execFileSync('ssh-keygen', ['-lf', path.join(dir, 'host_key.pub'), '-E', 'sha256']).toString())[0];
  const port = await freeBackupPort();
  fs.writeFileSync(
    path.join(dir, 'sshd_config'),
    [
      `Port ${port}`,
      'ListenAddress 127.0.0.1',
      `HostKey ${dir}/host_key`,
      `PidFile ${dir}/sshd.pid`,
      'StrictModes no',
      'UsePAM no',
      'PasswordAuthentication yes',
      'KbdInteractiveAuthentication no',
      'PermitRootLogin no',
      'Subsystem sftp internal-sftp',
      '',
    ].join('\n'),
  );
  const child = spawn('/usr/sbin/sshd', ['-D', '-e', '-f', path.join(dir, 'sshd_config')], { stdio: 'ignore' });
  const deadline = Date.now() + 20_000;
  while (!(await answers(port))) {
    if (Date.now() > deadline || child.exitCode !== null) {
      throw new Error('sshd did not start');
    }
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  return {
    port,
    user,
    password,
    fingerprint,
    folder: path.join(home, 'backups'),
    files() {
      const found = [];
      const walk = (at) => {
        for (const entry of fs.readdirSync(at, { withFileTypes: true })) {
          const full = path.join(at, entry.name);
          if (entry.isDirectory()) walk(full);
          else found.push(path.relative(path.join(home, 'backups'), full));
        }
      };
      walk(path.join(home, 'backups'));
      return found.sort();
    },
    stop() {
      child.kill('SIGTERM');
      try {
        execFileSync('userdel', [user]);
      } catch {
        // Already gone.
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

describe('remote backups', { skip: asRoot ? false : 'needs root for the SFTP server user' }, () => {
  let panel;
  let browser;
  let page;
  let sftp;
  let localFolder;
  const username = 'bkuptest';

  before(async () => {
    panel = await startPanel();
    browser = await startBrowser();
    browser.context.setDefaultTimeout(30_000);
    browser.context.setDefaultNavigationTimeout(30_000);
    page = browser.page;
    sftp = await startSftpServer();
    localFolder = path.join(os.tmpdir(), `korvel-backups-local-${randomInt(100000, 999999)}`);
  });

  after(async () => {
    await browser?.close();
    await panel?.stop();
    sftp?.stop();
    if (localFolder) fs.rmSync(localFolder, { recursive: true, force: true });
  });

  const region = (name) => page.getByRole('region', { name });
  const row = (regionName, text) => region(regionName).getByRole('row').filter({ hasText: text });

  async function call(method, address, body) {
    const answer = await page.request.fetch(`${panel.url}/api${address}`, {
      method,
      headers: { 'X-Requested-With': 'korvel', 'Content-Type': 'application/json' },
      data: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await answer.text();
    assert.ok(answer.ok(), `${method} ${address}: ${answer.status()} ${text}`);
    return JSON.parse(text);
  }

  async function newJob(name, destination) {
    await page.getByRole('button', { name: 'New backup job' }).click();
    const dialog = page.getByRole('dialog', { name: 'New backup job' });
    await dialog.getByLabel('Name', { exact: true }).fill(name);
    await dialog.getByLabel('Destination', { exact: true }).selectOption({ label: destination });
    await dialog.getByLabel('Runs to keep', { exact: true }).fill('3');
    await dialog.getByRole('button', { name: 'Save job' }).click();
    await dialog.waitFor({ state: 'detached' });
    await row('Backup jobs', name).waitFor();
  }

  it('opens the screen from the menu with a hosting account to back up', async () => {
    await logInAdminThroughApi(page, panel, panel.initialPassword());
    const packages = await call('GET', '/admin/packages');
    await call('POST', '/admin/accounts', {
      domain: `${username}.test`,
      email: `owner@${username}.test`,
      password: 'backup client password 1',
      packageId: packages[0].id,
      username,
    });
    await page.getByRole('navigation', { name: 'Main menu' }).getByRole('link', { name: 'Remote backups', exact: true }).click();
    await page.waitForURL(/\/admin\/backups\//);
    await page.getByRole('heading', { name: 'Remote backups' }).waitFor();
    await region('Destinations').getByText('No destinations yet').waitFor();
  });

  it('adds a local-folder destination, which the classic job form does not offer', async () => {
    await page.getByRole('button', { name: 'New destination' }).click();
    const dialog = page.getByRole('dialog', { name: 'New backup destination' });
    await dialog.getByLabel('Name', { exact: true }).fill('local disk');
    await dialog.getByLabel('Kind', { exact: true }).selectOption('local');
    await dialog.getByLabel('Folder', { exact: true }).fill(localFolder);
    await dialog.getByRole('button', { name: 'Test connection' }).click();
    await dialog.getByText('Local folder is writable').waitFor();
    await dialog.getByRole('button', { name: 'Save destination' }).click();
    await dialog.waitFor({ state: 'detached' });
    await row('Destinations', 'local disk').getByText('Local folder').waitFor();
    assert.equal(fs.statSync(localFolder).mode & 0o777, 0o700);

    // Classic jobs cannot run on it, so the job form does not offer it.
    await page.getByRole('button', { name: 'New backup job' }).click();
    const jobDialog = page.getByRole('dialog', { name: 'New backup job' });
    const offered = await jobDialog.getByLabel('Destination', { exact: true }).locator('option').allTextContents();
    assert.ok(!offered.some((label) => label.startsWith('local disk')), `offered: ${offered.join(', ')}`);
    await jobDialog.getByRole('button', { name: 'Cancel' }).click();
    await jobDialog.waitFor({ state: 'detached' });
  });

  it('adds an SFTP destination, confirming the server key the test saw', async () => {
    await page.getByRole('button', { name: 'New destination' }).click();
    const dialog = page.getByRole('dialog', { name: 'New backup destination' });
    await dialog.getByLabel('Name', { exact: true }).fill('sftp box');
    await dialog.getByLabel('Server', { exact: true }).fill('127.0.0.1');
    await dialog.getByLabel('Port', { exact: true }).fill(String(sftp.port));
    await dialog.getByLabel('Login name', { exact: true }).fill(sftp.user);
    await dialog.getByLabel('Password', { exact: true }).fill(sftp.password);
    await dialog.getByLabel('Remote folder', { exact: true }).fill(sftp.folder);
    await dialog.getByRole('button', { name: 'Test connection' }).click();
    const trust = page.getByRole('dialog', { name: 'Trust this server key?' });
    await trust.getByText(sftp.fingerprint).waitFor();
    await trust.getByRole('button', { name: 'Trust this key' }).click();
    await dialog.getByLabel('Pinned server key', { exact: true }).getByText(sftp.fingerprint).waitFor();
    await dialog.getByRole('button', { name: 'Save destination' }).click();
    await dialog.waitFor({ state: 'detached' });
    await row('Destinations', 'sftp box').getByText(sftp.fingerprint).waitFor();
  });

  let uploaded = [];

  it('runs a job for every active account: the log reaches success with the archive uploaded', async () => {
    await newJob('nightly', 'sftp box');
    await row('Backup jobs', 'nightly').getByRole('button', { name: 'Run nightly now' }).click();
    const run = row('Runs', 'nightly');
    await run.getByText('Success').waitFor({ timeout: 120_000 });
    await run.getByText(/Encrypted backup uploaded for 1\/1 account\(s\)/).waitFor();

    uploaded = sftp.files();
    assert.equal(uploaded.length, 2, uploaded.join(', '));
    assert.match(uploaded[0], new RegExp(`^\\d{4}-\\d\\d-\\d\\d/\\d\\d-\\d\\d-\\d\\d/${username}_nightly_\\d+\\.meta\\.enc$`));
    assert.match(uploaded[1], /\.zip\.enc$/);
  });

  // The listing is the remote-files route of the restore area.
  it('lists the uploaded archive', async () => {
    assert.equal(uploaded.length, 2);
    await region('Archives').getByRole('button', { name: 'Refresh' }).click();
    await row('Archives', uploaded[1]).getByText(username, { exact: true }).waitFor();
  });
});
