// The snapshots screen end to end in Debian's Chromium against the real executable (development
// form): a schedule created in its dialog, started by hand, and its run followed until it succeeds.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { logInAdminThroughApi, startBrowser, startPanel } from './harness.mjs';

describe('snapshot schedules and runs', () => {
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

  // Calls the API in the page's session (the destination form has its own browser test).
  async function callApi(address, body) {
    return page.evaluate(
      async ({ address, body }) => {
        const answer = await fetch(address, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', 'X-Requested-With': 'korvel' },
          body: JSON.stringify(body),
        });
        return { status: answer.status, body: await answer.json() };
      },
      { address, body },
    );
  }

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
});
