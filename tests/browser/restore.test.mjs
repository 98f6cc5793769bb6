// Restoring an account from a remote archive in Debian's Chromium against the real executable
// (development form): a backup job uploads the account's archive to a private OpenSSH server, the
// account's site file is then changed, and the administrator restores the site's files from the
// archive on the restore screen and follows the restoration log to its end.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { logInAdminThroughApi, startBrowser, startPanel } from './harness.mjs';

const canRun = process.getuid?.() === 0 && fs.existsSync('/usr/sbin/sshd');

function restoreTool(program, args, input) {
  // useradd and userdel lock the user database; another test may hold it for a moment.
  for (let attempt = 0; ; attempt += 1) {
    try {
      return execFileSync(program, args, { input, stdio: ['pipe', 'pipe', 'pipe'] }).toString();
    } catch (failure) {
      if (attempt >= 20) throw failure;
      execFileSync('sleep', ['0.25']);
    }
  }
}

function restoreFreePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function portAnswers(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

// A private sshd on a free loopback port with password log-in for a throw-away system user,
// whose folder "remote" receives the archives.
async function startRestoreSshd() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvel-restore-sshd-'));
  fs.chmodSync(dir, 0o755);
  fs.mkdirSync('/run/sshd', { recursive: true });
  restoreTool('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', path.join(dir, 'host_key')]);
  const user = `krb${randomBytes(3).toString('hex')}`;
  const password = randomBytes(12).toString('hex');
  const remote = path.join(dir, 'remote');
  fs.mkdirSync(remote);
  restoreTool('useradd', ['-M', '-d', remote, '-s', '/bin/sh', user]);
  restoreTool('chpasswd', [], `${user}:${password}\n`);
  restoreTool('chown', [user, remote]);
  const port = await restoreFreePort();
  fs.writeFileSync(
    path.join(dir, 'sshd_config'),
    [
      `Port ${port}`,
      'ListenAddress 127.0.0.1',
      `HostKey ${dir}/host_key`,
      `PidFile ${dir}/sshd.pid`,
      'StrictModes no',
      'UsePAM no',
      'PubkeyAuthentication no',
      'PasswordAuthentication yes',
      'KbdInteractiveAuthentication no',
      'PermitRootLogin no',
      'Subsystem sftp internal-sftp',
      '',
    ].join('\n'),
  );
  const child = spawn('/usr/sbin/sshd', ['-D', '-e', '-f', path.join(dir, 'sshd_config')], { stdio: 'ignore' });
  const deadline = Date.now() + 20_000;
  while (!(await portAnswers(port))) {
    if (Date.now() > deadline) throw new Error('sshd did not answer');
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return {
    port,
    user,
    password,
    remote,
    stop() {
      child.kill('SIGTERM');
      try {
        restoreTool('userdel', [user]);
      } catch {
        // already gone
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

describe('restore from a remote archive', { skip: canRun ? false : 'needs root and OpenSSH sshd' }, () => {
  let panel;
  let browser;
  let page;
  let password;
  let sshd;
  let archive = '';

  const username = 'restoreweb';
  const domain = 'restoreweb.test';

  before(async () => {
    sshd = await startRestoreSshd();
    panel = await startPanel();
    password = panel.initialPassword();
    browser = await startBrowser();
    page = browser.page;
  });

  after(async () => {
    await browser?.close();
    await panel?.stop();
    sshd?.stop();
  });

  // One API call in the page's session; its JSON answer, or a thrown error with it.
  async function call(address, method = 'GET', body = undefined) {
    const answer = await page.evaluate(
      async ({ address, method, body }) => {
        const response = await fetch(address, {
          method,
          headers: { 'Content-Type': 'application/json', 'X-Requested-With': 'korvel' },
          body: body === undefined ? undefined : JSON.stringify(body),
        });
        return { status: response.status, json: await response.json().catch(() => null) };
      },
      { address, method, body },
    );
    if (answer.status >= 300) throw new Error(`${method} ${address}: ${answer.status} ${JSON.stringify(answer.json)}`);
    return answer.json;
  }

  const siteFile = () => path.join(panel.dataDir, 'home', username, 'public_html', 'index.html');

  it('backs an account up to the SFTP destination', async () => {
    await logInAdminThroughApi(page, panel, password);
    await call('/api/auth/reauth', 'POST', { password, otp: '' });
    const packages = await call('/api/admin/packages');
    const account = await call('/api/admin/accounts', 'POST', {
      username,
      email: `owner@${domain}`,
      password: 'Restore-test-password-1',
      domain,
      packageId: packages[0].id,
    });
    fs.mkdirSync(path.dirname(siteFile()), { recursive: true });
    fs.writeFileSync(siteFile(), '<h1>original</h1>');

    const destination = await call('/api/admin/backups/destinations', 'POST', {
      name: 'restore test server',
      host: '127.0.0.1',
      port: sshd.port,
      username: sshd.user,
      password: sshd.password,
      remotePath: sshd.remote,
      kind: 'sftp',
      auth: 'password',
    });
    const accounts = await call('/api/admin/accounts');
    const accountId = account.id ?? accounts.find((a) => a.username === username).id;
    const job = await call('/api/admin/backups/jobs', 'POST', {
      name: 'nightly',
      accountId,
      destinationId: destination.id,
      directory: '',
      schedule: '0 3 * * *',
      dbInclude: 1,
      retentionCount: 0,
    });
    await call(`/api/admin/backups/jobs/${job.id}/run`, 'POST');
    const deadline = Date.now() + 60_000;
    for (;;) {
      const logs = await call('/api/admin/backups/logs');
      const run = logs.find((entry) => entry.status !== 'running');
      if (run) {
        assert.equal(run.status, 'success', run.logMessage);
        break;
      }
      if (Date.now() > deadline) throw new Error('the backup run did not end');
      await new Promise((resolve) => setTimeout(resolve, 250));
    }
    fs.writeFileSync(siteFile(), '<h1>changed after the backup</h1>');
  });

  it('restores the site files from the archive and follows the log to its end', async () => {
    await page.goto(`${panel.url}/admin/backups/`);
    const archives = page.getByRole('region', { name: 'Archives' });
    const restoreLink = archives.getByRole('link', { name: /^Restore .*restoreweb_nightly_.*\.zip\.enc$/ });
    await restoreLink.waitFor({ timeout: 30_000 });
    archive = (await restoreLink.getAttribute('aria-label')).replace(/^Restore /, '');
    await restoreLink.click();

    const form = page.getByRole('region', { name: `Restore from ${archive}` });
    await form.getByRole('switch', { name: 'public_html' }).check({ timeout: 30_000 });
    await form.getByRole('switch', { name: 'DNS records' }).check();
    await form.getByRole('button', { name: 'Start restore' }).click();

    const progress = page.getByRole('region', { name: 'Restore progress' });
    const prompt = page.getByRole('dialog', { name: 'Confirm it is you' });
    await prompt.or(progress).first().waitFor({ timeout: 30_000 });
    if (await prompt.isVisible()) {
      await prompt.getByLabel('Password').fill(password);
      await prompt.getByRole('button', { name: 'Confirm' }).click();
    }
    await progress.getByText('Finished', { exact: true }).waitFor({ timeout: 60_000 });
    const log = await progress.getByLabel('Restoration log').textContent();
    assert.match(log, /Downloading \(and decrypting\) the archive\.\.\./);
    assert.match(log, /Restoring files for: public_html/);
    assert.match(log, /Restoration completed\./);
    assert.match(await progress.getByRole('status').textContent(), /Complete/);
    assert.equal(fs.readFileSync(siteFile(), 'utf8'), '<h1>original</h1>');
  });

  it('restores every account of the day of the run and follows that log to its end', async () => {
    await page.goto(`${panel.url}/admin/backups/restore/`);
    const form = page.getByRole('region', { name: 'Restore all accounts of a run' });
    await form.getByLabel('Day').fill('2025-02-30');
    await form.getByRole('button', { name: 'Restore all accounts' }).click();
    const prompt = page.getByRole('dialog', { name: 'Confirm it is you' });
    const refused = form.getByText('Date must be YYYY-MM-DD');
    await prompt.or(refused).first().waitFor({ timeout: 30_000 });
    if (await prompt.isVisible()) {
      await prompt.getByLabel('Password').fill(password);
      await prompt.getByRole('button', { name: 'Confirm' }).click();
    }
    await refused.waitFor();

    await form.getByLabel('Day').fill(archive.slice(0, 10));
    await form.getByRole('button', { name: 'Restore all accounts' }).click();
    const progress = page.getByRole('region', { name: 'Restore progress' });
    await progress.getByText('Finished', { exact: true }).waitFor({ timeout: 60_000 });
    const log = await progress.getByLabel('Restoration log').textContent();
    assert.match(log, /Found 1 archives\./);
    assert.match(log, /\[1\/1\] restoreweb/);
    assert.match(log, /Disaster recovery finished\./);
    assert.doesNotMatch(log, /Account Failed/);
  });
});
