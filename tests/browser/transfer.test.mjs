// The site transfer screen end to end in Debian's Chromium against the real executable
// (development form): connect to a source (a loopback sshd, which only needs to show its key,
// and a stand-in WHM API over TLS), see a WHM refusal with the key still shown, confirm the key,
// choose an account from the WHM listing, start the transfer and follow the job to its end, where
// the development form has refused every account.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { startBrowser, startPanel } from './harness.mjs';

const whmScript = `
import http.server, ssl, sys
port, cert, key = int(sys.argv[1]), sys.argv[2], sys.argv[3]
body = b'{"data":{"acct":[{"user":"alice","domain":"alice.example.com","plan":"gold","diskused":"12M","disklimit":"100M","suspended":0},{"user":"carol","domain":"carol.example.net","suspended":1}]}}'
class Whm(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.headers.get('Authorization', '').startswith('whm denied:'):
            self.send_response(401)
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        self.send_response(200)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(('127.0.0.1', port), Whm)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
`;

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function awaitPort(port, child, name) {
  const deadline = Date.now() + 30_000;
  for (;;) {
    const up = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1');
      socket.on('connect', () => {
        socket.destroy();
        resolve(true);
      });
      socket.on('error', () => resolve(false));
    });
    if (up) {
      return;
    }
    assert.equal(child.exitCode, null, `${name} ended during start-up`);
    assert.ok(Date.now() < deadline, `${name} did not answer in time`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

describe('site transfer', () => {
  let panel;
  let browser;
  let page;
  let dir;
  let sshd;
  let whm;
  let sshPort;
  let whmPort;
  let fingerprint;

  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvel-transfer-source-'));
    execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', 'korvel-test', '-f', path.join(dir, 'host_key')]);
    fingerprint = execFileSync('ssh-keygen', ['-l', '-E', 'sha256', '-f', path.join(dir, 'host_key.pub')]).toString().split(' ')[1];
    sshPort = await freePort();
    fs.writeFileSync(
      path.join(dir, 'sshd_config'),
      [`Port ${sshPort}`, 'ListenAddress 127.0.0.1', `HostKey ${dir}/host_key`, `PidFile ${dir}/sshd.pid`, 'UsePAM no', 'PasswordAuthentication yes', ''].join('\n'),
    );
    fs.mkdirSync('/run/sshd', { recursive: true });
    sshd = spawn('/usr/sbin/sshd', ['-D', '-e', '-f', path.join(dir, 'sshd_config')], { stdio: 'ignore' });
    await awaitPort(sshPort, sshd, 'sshd');

    execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-subj', '/CN=localhost', '-days', '2',
      '-keyout', path.join(dir, 'whm.key'), '-out', path.join(dir, 'whm.crt')], { stdio: 'ignore' });
    fs.writeFileSync(path.join(dir, 'whm.py'), whmScript);
    whmPort = await freePort();
    whm = spawn('/usr/bin/python3', [path.join(dir, 'whm.py'), String(whmPort), path.join(dir, 'whm.crt'), path.join(dir, 'whm.key')], { stdio: 'ignore' });
    await awaitPort(whmPort, whm, 'the WHM stand-in');

    panel = await startPanel();
    browser = await startBrowser();
    browser.context.setDefaultTimeout(30_000);
    browser.context.setDefaultNavigationTimeout(30_000);
    page = browser.page;
  });

  after(async () => {
    await browser?.close();
    await panel?.stop();
    sshd?.kill('SIGTERM');
    whm?.kill('SIGTERM');
    if (dir) {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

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

  it('opens from the menu', async () => {
    const password = panel.initialPassword();
    await call('POST', '/auth/login', { username: 'admin', password, otp: '' });
    await call('POST', '/auth/2fa/skip', { password });
    await page.goto(`${panel.url}/admin/`);
    await page.getByRole('navigation', { name: 'Main menu' }).getByRole('link', { name: 'Site transfer', exact: true }).click();
    await page.waitForURL(/\/admin\/transfer\//);
    await page.getByRole('heading', { name: 'Site transfer' }).waitFor();
  });

  it('shows the key with a WHM refusal, then connects and confirms it', async () => {
    await page.getByLabel('Source host name').fill('127.0.0.1');
    await page.getByLabel('SSH port').fill(String(sshPort));
    await page.getByLabel('SSH user').fill('nobody');
    await page.getByLabel('SSH password').fill('not sent before confirmation');
    await page.getByLabel('WHM user').fill('denied');
    await page.getByLabel('WHM port').fill(String(whmPort));
    await page.getByLabel('WHM API token').fill('TOKEN123');
    await page.getByRole('switch', { name: 'Skip the WHM certificate check' }).check();
    await page.getByRole('button', { name: 'Connect' }).click();
    await page.getByRole('alert').filter({ hasText: 'SSH works but the WHM API failed: authentication failed' }).waitFor();
    await page.getByText(fingerprint, { exact: true }).waitFor();

    await page.getByLabel('WHM user').fill('root');
    await page.getByRole('button', { name: 'Connect' }).click();
    const keyGroup = page.getByRole('group', { name: 'Source host key' });
    await keyGroup.getByText(fingerprint, { exact: true }).waitFor();
    await keyGroup.getByRole('button', { name: 'Confirm host key' }).click();
    await keyGroup.getByText('Host key confirmed').waitFor();
  });

  it('lists the WHM accounts and transfers the chosen one', async () => {
    const accounts = page.getByRole('region', { name: 'Source accounts' });
    await accounts.getByRole('row').filter({ hasText: 'alice.example.com' }).waitFor();
    await accounts.getByRole('row').filter({ hasText: 'carol.example.net' }).getByText('Suspended').waitFor();
    await accounts.getByRole('checkbox', { name: 'Select alice' }).check();
    await page.getByRole('button', { name: 'Transfer 1 account' }).click();

    await page.getByText('Transfer started for 1 account(s)').waitFor();
    const progress = page.getByRole('region', { name: 'Transferred accounts' });
    const row = progress.getByRole('row').filter({ hasText: 'alice' });
    await row.getByText('Transfers only run on the server').waitFor({ timeout: 60_000 });
    await row.getByText('failed', { exact: true }).waitFor();
    await page.getByText('completed with errors').waitFor();
    assert.deepEqual(browser.pageErrors, []);
    assert.deepEqual(browser.offHost, []);
  });
});
