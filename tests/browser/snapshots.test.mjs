// The snapshots screen end to end in Debian's Chromium against the real executable (development
// form): a schedule created in its dialog, started by hand, and its run followed until it succeeds;
// an account's snapshot browsed as a tree, one file restored into a side folder with its progress
// followed, the snapshot deleted; the recovery key shown.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { callApiInPage, logInAdminThroughApi, startBrowser, startPanel } from './harness.mjs';

describe('snapshots screen', () => {
  let panel;
  let browser;
  let page;
  let password;

  before(async () => {
    panel = await startPanel();
    password = panel.initialPassword();
    browser = await startBrowser();
    page = browser.page;
  });

  after(async () => {
    await browser?.close();
    await panel?.stop();
  });

  // The destination form has its own browser test: the destination is made through the API.
  const callApi = (address, body) => callApiInPage(page, address, body);

  it('logs in and adds a local destination', async () => {
    await logInAdminThroughApi(page, panel, password);
    assert.equal((await callApi('/api/auth/reauth', { password })).status, 200);
    const folder = path.join(path.dirname(panel.dataDir), 'snapshot-dest');
    fs.mkdirSync(folder, { recursive: true });
    const saved = await callApi('/api/admin/backups/destinations', { name: 'Local folder', kind: 'local', remotePath: folder });
    assert.equal(saved.status, 200, JSON.stringify(saved.body));
  });

  it('creates a schedule, starts a run and sees it succeed', async () => {
    await page.getByRole('navigation', { name: 'Main menu' }).getByRole('link', { name: 'Snapshots', exact: true }).click();
    await page.waitForURL(`${panel.url}/admin/snapshots/`);
    await page.getByRole('button', { name: 'New schedule' }).click();
    const dialog = page.getByRole('dialog', { name: 'New snapshot schedule' });
    await dialog.getByLabel('Name').fill('Nightly');
    await dialog.getByLabel('Schedule').fill('0 3 * *');
    await dialog.getByRole('button', { name: 'Save schedule' }).click();
    await dialog.getByText('Enter five cron fields').waitFor();
    await dialog.getByLabel('Schedule').fill('30 2 * * *');
    await dialog.getByRole('button', { name: 'Save schedule' }).click();
    await dialog.waitFor({ state: 'detached' });

    const schedules = page.getByRole('region', { name: 'Snapshot schedules' });
    const row = schedules.getByRole('row').filter({ hasText: 'Nightly' });
    await row.waitFor();
    assert.equal(await row.locator('td[data-label="Schedule"]').textContent(), '30 2 * * *');
    assert.equal(await row.locator('td[data-label="Last run"]').textContent(), 'Never');

    await row.getByRole('button', { name: 'Run Nightly now' }).click();
    await page.getByRole('status').filter({ hasText: 'Backup started' }).waitFor();
    const run = page.getByRole('region', { name: 'Snapshot runs' }).getByRole('row').filter({ hasText: 'Nightly' });
    await run.locator('td[data-label="Status"]', { hasText: 'Success' }).waitFor({ timeout: 60_000 });
    assert.match(await run.locator('td[data-label="Message"]').textContent(), /account snapshot\(s\) complete/);
    await row.locator('td[data-label="Last run"]', { hasText: 'Success' }).waitFor({ timeout: 60_000 });
  });

  it('browses an account snapshot, restores one file beside the live ones and deletes the snapshot', async () => {
    const username = 'snapadmin';
    const made = await page.evaluate(async (username) => {
      const headers = { 'Content-Type': 'application/json', 'X-Requested-With': 'korvel' };
      const packages = await (await fetch('/api/admin/packages', { headers })).json();
      const answer = await fetch('/api/admin/accounts', {
        method: 'POST',
        headers,
        body: JSON.stringify({ username, domain: `${username}.test`, email: `owner@${username}.test`, password: 'snapshot client password 1', packageId: packages[0].id }),
      });
      return { status: answer.status, body: await answer.json() };
    }, username);
    assert.equal(made.status, 201, JSON.stringify(made.body));
    const home = path.join(path.dirname(panel.dataDir), 'data', 'home', username);
    fs.mkdirSync(path.join(home, 'public_html'), { recursive: true });
    fs.writeFileSync(path.join(home, 'public_html', 'index.html'), 'kept in the snapshot\n');

    await page.getByRole('button', { name: 'Start a run' }).click();
    const start = page.getByRole('dialog', { name: 'Start a snapshot run' });
    await start.getByRole('button', { name: 'Start run' }).click();
    await start.waitFor({ state: 'detached' });
    const run = page.getByRole('region', { name: 'Snapshot runs' }).getByRole('row').filter({ hasText: 'By hand' });
    await run.locator('td[data-label="Status"]', { hasText: 'Success' }).waitFor({ timeout: 60_000 });

    await page.getByRole('button', { name: 'Read the destination again' }).click();
    const snapshots = page.getByRole('region', { name: 'Snapshots at this destination' });
    const row = snapshots.getByRole('row').filter({ hasText: username });
    await row.waitFor();
    const id = (await row.locator('td[data-label="Snapshot"]').textContent()).trim();
    await row.getByRole('button', { name: `Browse ${username} ${id}` }).click();

    const dialog = page.getByRole('dialog', { name: `Snapshot ${id} of ${username}` });
    await dialog.getByRole('button', { name: 'public_html', exact: true }).click();
    await dialog.getByRole('link', { name: 'Download public_html/index.html' }).waitFor();
    await dialog.getByRole('checkbox', { name: 'Choose public_html/index.html' }).check();
    assert.equal(await dialog.getByRole('switch', { name: /separate folder/ }).isChecked(), true);
    await dialog.getByRole('button', { name: 'Restore chosen (1 item(s))' }).click();
    await page.getByRole('dialog', { name: 'Start the restore?' }).getByRole('button', { name: 'Restore' }).click();
    const progress = dialog.getByRole('region', { name: 'Restore progress' });
    const prompt = page.getByRole('dialog', { name: 'Confirm it is you' });
    await prompt.or(progress).first().waitFor();
    if (await prompt.isVisible()) {
      await prompt.getByLabel('Password').fill(password);
      await prompt.getByRole('button', { name: 'Confirm' }).click();
    }
    await progress.getByText('Finished', { exact: true }).waitFor({ timeout: 60_000 });
    assert.match(await progress.getByRole('status').textContent(), /Complete/);
    assert.equal(fs.readFileSync(path.join(home, `korvel-restore-${id}`, 'public_html', 'index.html'), 'utf8'), 'kept in the snapshot\n');
    await dialog.getByRole('button', { name: 'Close' }).click();

    await row.getByRole('button', { name: `Delete ${username} ${id}` }).click();
    await page.getByRole('dialog', { name: `Delete the snapshot ${id}?` }).getByRole('button', { name: 'Delete snapshot' }).click();
    await page.getByRole('status').filter({ hasText: 'Snapshot deleted. Space is freed at the next cleanup.' }).waitFor();
    await row.waitFor({ state: 'detached' });
  });

  it('shows the recovery key', async () => {
    await page.getByRole('button', { name: 'Show the recovery key' }).click();
    const prompt = page.getByRole('dialog', { name: 'Confirm it is you' });
    const key = page.getByLabel('Recovery key');
    await prompt.or(key).first().waitFor();
    if (await prompt.isVisible()) {
      await prompt.getByLabel('Password').fill(password);
      await prompt.getByRole('button', { name: 'Confirm' }).click();
    }
    assert.notEqual(await key.inputValue(), '');
  });
});
