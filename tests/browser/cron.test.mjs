// The cron job screens end to end in Debian's Chromium against the real executable (development
// form, which keeps each account's crontab as a file under the data directory): the administrator
// adds a job to a chosen account; the account's client logs in, adds a job, is stopped by the
// form's own checks, changes the job, gets the old line back after a refused change, and deletes
// jobs. Every change is checked in the crontab file too.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { startBrowser, startPanel } from './harness.mjs';

describe('cron jobs', () => {
  let panel;
  let browser;
  let page;
  let adminPassword;
  let accountId;

  const username = 'crontest';
  const domain = 'crontest.test';
  const clientPassword = 'cron client password 1';
  const mockJob = '* * * * * /usr/bin/php /home/client1/test.php';
  const adminJob = '15 3 * * 1 /usr/bin/php /home/crontest/public_html/weekly.php';
  const clientCommand = '/usr/bin/php /home/crontest/public_html/cron.php > /dev/null 2>&1';

  before(async () => {
    panel = await startPanel();
    adminPassword = panel.initialPassword();
    browser = await startBrowser();
    // Other builds share this machine: log-in hashes passwords, so allow for a slow moment.
    browser.context.setDefaultTimeout(30_000);
    browser.context.setDefaultNavigationTimeout(30_000);
    page = browser.page;
  });

  after(async () => {
    await browser?.close();
    await panel?.stop();
  });

  const crontabFile = () => path.join(panel.dataDir, 'crontabs', username);
  const crontabLines = () => fs.readFileSync(crontabFile(), 'utf8').split('\n').filter((line) => line !== '');
  const jobsTable = () => page.getByRole('region', { name: 'Cron jobs' });
  const jobRow = (text) => jobsTable().getByRole('row').filter({ hasText: text });

  // The client logs in through the log-in page; the administrator, whose first log-in also
  // passes the two-factor set-up page, through the API in the browser's session.
  async function logInClient() {
    await page.goto(`${panel.url}/login/`);
    await page.getByLabel('User name').fill(username);
    await page.getByLabel('Password').fill(clientPassword);
    await page.getByRole('button', { name: 'Log in' }).click();
    await page.waitForURL(`${panel.url}/client/`);
  }

  async function logInAdmin() {
    await call('POST', '/auth/login', { username: 'admin', password: adminPassword, otp: '' });
    await call('POST', '/auth/2fa/skip', { password: adminPassword });
    await page.goto(`${panel.url}/admin/`);
  }

  async function openCronFromMenu(area) {
    await page.getByRole('navigation', { name: 'Main menu' }).getByRole('link', { name: 'Cron jobs', exact: true }).click();
    await page.waitForURL(new RegExp(`/${area}/cron/`));
  }

  // Calls the API in the browser's session, as the interface does.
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

  it('makes a hosting account for the client', async () => {
    await logInAdmin();
    const packages = await call('GET', '/admin/packages');
    assert.ok(packages.length > 0, 'a default package exists');
    const created = await call('POST', '/admin/accounts', {
      domain,
      email: `owner@${domain}`,
      password: clientPassword,
      packageId: packages[0].id,
      username,
    });
    assert.equal(created.username, username);
    accountId = created.id;
  });

  it("lets the administrator pick the account and add a job to its crontab", async () => {
    await openCronFromMenu('admin');
    const picker = page.getByLabel('Hosting account');
    assert.equal(await picker.inputValue(), accountId);
    await page.getByText(`Crontab of the system user ${username}`).waitFor();
    await jobRow('/home/client1/test.php').waitFor();

    await page.getByRole('button', { name: 'New cron job' }).click();
    const dialog = page.getByRole('dialog', { name: 'New cron job' });
    for (const [label, value] of [
      ['Minute', '15'],
      ['Hour', '3'],
      ['Day of month', '*'],
      ['Month', '*'],
      ['Weekday', '1'],
    ]) {
      await dialog.getByLabel(label, { exact: true }).fill(value);
    }
    await dialog.getByLabel('Command').fill('/usr/bin/php /home/crontest/public_html/weekly.php');
    assert.equal(await dialog.getByLabel('Crontab line').textContent(), adminJob);
    await dialog.getByRole('button', { name: 'Add cron job' }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.getByRole('status').filter({ hasText: 'Cron job added' }).waitFor();
    await jobRow('weekly.php').waitFor();
    assert.deepEqual(crontabLines(), ['# Mock Crontab', mockJob, adminJob]);
    assert.match(page.url(), new RegExp(`[?&]account=${accountId}`));
  });

  it('logs the client in and lists the jobs of their own crontab', async () => {
    await page.getByRole('button', { name: 'Log out' }).click();
    await page.waitForURL(`${panel.url}/login/`);
    await logInClient();
    await openCronFromMenu('client');
    await page.getByText(`Crontab of the system user ${username}`).waitFor();
    const mock = jobRow('/home/client1/test.php');
    await mock.waitFor();
    assert.match(await mock.locator('td[data-label="Schedule"]').textContent(), /Every minute/);
    await jobRow('weekly.php').waitFor();
  });

  it('checks the fields before sending, then adds a job from a common setting', async () => {
    await page.getByRole('button', { name: 'New cron job' }).click();
    const dialog = page.getByRole('dialog', { name: 'New cron job' });
    await dialog.getByLabel('Common settings').selectOption({ label: 'Once a day, at midnight (0 0 * * *)' });
    assert.equal(await dialog.getByLabel('Hour', { exact: true }).inputValue(), '0');
    await dialog.getByLabel('Minute', { exact: true }).fill('60');
    await dialog.getByRole('button', { name: 'Add cron job' }).click();
    await dialog.getByText('Use 0 to 59').waitFor();
    await dialog.getByText('Enter the command to run').waitFor();
    assert.equal(await dialog.getByLabel('Minute', { exact: true }).getAttribute('aria-invalid'), 'true');

    await dialog.getByLabel('Minute', { exact: true }).fill('30');
    assert.equal(await dialog.getByLabel('Common settings').inputValue(), 'custom');
    await dialog.getByLabel('Command').fill(clientCommand);
    await dialog.getByRole('button', { name: 'Add cron job' }).click();
    await dialog.waitFor({ state: 'detached' });
    await jobRow('cron.php').waitFor();
    assert.deepEqual(crontabLines(), ['# Mock Crontab', mockJob, adminJob, `30 0 * * * ${clientCommand}`]);
  });

  it('changes a job by replacing its line', async () => {
    await jobRow('cron.php').getByRole('button', { name: /^Edit cron job/ }).click();
    const dialog = page.getByRole('dialog', { name: 'Edit cron job' });
    assert.equal(await dialog.getByLabel('Command').inputValue(), clientCommand);
    await dialog.getByLabel('Common settings').selectOption({ label: 'Every 15 minutes (*/15 * * * *)' });
    await dialog.getByRole('button', { name: 'Save changes' }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.getByRole('status').filter({ hasText: 'Cron job updated' }).waitFor();
    await jobRow('Every 15 minutes').waitFor();
    assert.deepEqual(crontabLines(), ['# Mock Crontab', mockJob, adminJob, `*/15 * * * * ${clientCommand}`]);
  });

  it('shows a refused change and puts the deleted old line back', async () => {
    const oldLine = `*/15 * * * * ${clientCommand}`;
    let refused = 0;
    // The first creation after the deletion is refused as a failing crontab write would be.
    await page.route('**/api/cron', (route) => {
      if (route.request().method() === 'POST' && refused === 0) {
        refused += 1;
        return route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ error: 'Failed to write crontab: disk full' }) });
      }
      return route.continue();
    });
    try {
      await jobRow('cron.php').getByRole('button', { name: /^Edit cron job/ }).click();
      const dialog = page.getByRole('dialog', { name: 'Edit cron job' });
      await dialog.getByLabel('Hour', { exact: true }).fill('5');
      await dialog.getByRole('button', { name: 'Save changes' }).click();
      await dialog.getByRole('alert').filter({ hasText: 'Failed to write crontab: disk full' }).waitFor();
      const warning = dialog.getByRole('status').filter({ hasText: 'The old job was deleted' });
      await warning.getByText(oldLine).waitFor();
      assert.equal(refused, 1);
      assert.deepEqual(crontabLines(), ['# Mock Crontab', mockJob, adminJob]);

      // Closed without saving: the page keeps offering the old line.
      await dialog.getByRole('button', { name: 'Close' }).click();
      const offer = page.getByRole('status').filter({ hasText: 'A changed cron job was not saved' });
      await offer.getByText(oldLine).waitFor();
      await offer.getByRole('button', { name: 'Put the old job back' }).click();
      await page.getByRole('status').filter({ hasText: 'The old job was put back' }).waitFor();
      await jobRow('cron.php').waitFor();
      assert.deepEqual(crontabLines(), ['# Mock Crontab', mockJob, adminJob, oldLine]);
    } finally {
      await page.unroute('**/api/cron');
    }
  });

  it('deletes jobs after a confirmation, keeping the comment line', async () => {
    for (const [text, line] of [
      ['cron.php', `*/15 * * * * ${clientCommand}`],
      ['/home/client1/test.php', mockJob],
    ]) {
      await jobRow(text).getByRole('button', { name: `Delete cron job ${line}` }).click();
      const confirm = page.getByRole('dialog', { name: 'Delete this cron job?' });
      await confirm.getByText(line).waitFor();
      await confirm.getByRole('button', { name: 'Delete cron job' }).click();
      await page.getByRole('status').filter({ hasText: 'Cron job deleted successfully' }).waitFor();
      await jobRow(text).waitFor({ state: 'detached' });
    }
    assert.deepEqual(crontabLines(), ['# Mock Crontab', adminJob]);
  });

  it('lists other crontab lines as they are, offering no edit for them, and warns of copies', async () => {
    const special = '@reboot /home/crontest/start.sh';
    fs.writeFileSync(crontabFile(), ['# Mock Crontab', 'MAILTO=ops@crontest.test', special, adminJob, adminJob, ''].join('\n'));
    await page.reload();
    const reboot = jobRow('start.sh');
    await reboot.waitFor();
    assert.match(await reboot.locator('td[data-label="Schedule"]').textContent(), /@rebootSpecial schedule/);
    assert.equal(await reboot.getByRole('button', { name: /^Edit/ }).count(), 0);
    await reboot.getByRole('button', { name: `Delete cron job ${special}` }).waitFor();
    const setting = jobRow('MAILTO=ops@crontest.test');
    assert.match(await setting.locator('td[data-label="Schedule"]').textContent(), /Environment setting/);

    await jobRow('weekly.php').first().getByRole('button', { name: `Edit cron job ${adminJob}` }).click();
    const dialog = page.getByRole('dialog', { name: 'Edit cron job' });
    await dialog.getByText('The crontab holds this line 2 times').waitFor();
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });
  });

  it('lets no page request leave this machine', () => {
    assert.deepEqual(browser.offHost, []);
    assert.deepEqual(browser.pageErrors, []);
  });
});
