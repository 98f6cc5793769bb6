// The client's backups screen end to end in Debian's Chromium against the real executable
// (development form, whose account snapshots keep the files of the account's home under
// data/home/): the client browses a snapshot of its account as a tree, downloads a file, restores
// one file over the live one and follows the restore until it ends; a snapshot of another account
// cannot be opened.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { callApiInPage, logInAdminThroughApi, startBrowser, startPanel } from './harness.mjs';

describe('client backups', () => {
  let panel;
  let browser;
  let page;
  let destinationId;
  let ownSnapshot;
  let otherSnapshot;

  const client = { username: 'mybclient', domain: 'mybclient.test', password: 'backups client password 1' };
  const other = { username: 'mybother', domain: 'mybother.test', password: 'other client password 1' };
  const original = 'the page as it was at the snapshot\n';

  const home = (username) => path.join(path.dirname(panel.dataDir), 'data', 'home', username);
  const livePage = () => path.join(home(client.username), 'public_html', 'index.html');

  before(async () => {
    panel = await startPanel();
    browser = await startBrowser();
    page = browser.page;
  });

  after(async () => {
    await browser?.close();
    await panel?.stop();
  });

  const callApi = (address, body) => callApiInPage(page, address, body);

  async function mustCall(address, body) {
    const answer = await callApi(address, body);
    assert.ok(answer.status >= 200 && answer.status < 300, `${address}: ${answer.status} ${JSON.stringify(answer.body)}`);
    return answer.body;
  }

  // A manual run of one account, waited for through the run list; gives the account's newest
  // snapshot id.
  async function snapshotOf(accountId, username) {
    const started = await mustCall('/api/admin/snapshots/run', { destinationId, accountIds: [accountId], all: false, includeServer: false });
    for (;;) {
      const runs = await mustCall('/api/admin/snapshots/runs');
      const run = runs.find((entry) => entry.id === started.runId);
      if (run && run.status !== 'running') {
        assert.equal(run.status, 'success', run.message);
        break;
      }
      await page.waitForTimeout(200);
    }
    const listed = await mustCall(`/api/admin/snapshots?${new URLSearchParams({ destinationId, username })}`);
    assert.equal(listed.accounts.length, 1, JSON.stringify(listed));
    return listed.accounts[0].snapshots[0].id;
  }

  // Snapshot ids name their second ("20261217T171500Z"): the next run is to start in a later one,
  // so that the two accounts' snapshots cannot share an id.
  async function pastSecondOf(snapshotId) {
    const m = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z/.exec(snapshotId);
    const taken = Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4]), Number(m[5]), Number(m[6]));
    while (Date.now() < taken + 1000) {
      await page.waitForTimeout(100);
    }
  }

  it('prepares two accounts, each with a snapshot of its home', async () => {
    const adminPassword = panel.initialPassword();
    await logInAdminThroughApi(page, panel, adminPassword);
    await mustCall('/api/auth/reauth', { password: adminPassword });
    const folder = path.join(path.dirname(panel.dataDir), 'snapshot-dest');
    fs.mkdirSync(folder, { recursive: true });
    destinationId = (await mustCall('/api/admin/backups/destinations', { name: 'Local folder', kind: 'local', remotePath: folder })).id;
    if (!destinationId) {
      destinationId = (await mustCall('/api/admin/backups/destinations')).find((d) => d.name === 'Local folder').id;
    }
    const packages = await mustCall('/api/admin/packages');
    const ids = {};
    for (const account of [client, other]) {
      const made = await mustCall('/api/admin/accounts', {
        username: account.username,
        domain: account.domain,
        email: `owner@${account.domain}`,
        password: account.password,
        packageId: packages[0].id,
      });
      ids[account.username] = made.id;
      fs.mkdirSync(path.join(home(account.username), 'public_html'), { recursive: true });
    }
    fs.writeFileSync(livePage(), original);
    fs.writeFileSync(path.join(home(other.username), 'public_html', 'secret.txt'), 'not for other accounts\n');

    otherSnapshot = await snapshotOf(ids[other.username], other.username);
    await pastSecondOf(otherSnapshot);
    ownSnapshot = await snapshotOf(ids[client.username], client.username);
    assert.notEqual(ownSnapshot, otherSnapshot);
    // The live page changes after the snapshot; the restore is to bring the old one back.
    fs.writeFileSync(livePage(), 'changed since\n');
  });

  it('lists, browses and downloads as the client', async () => {
    await browser.context.clearCookies();
    await page.goto(`${panel.url}/login/`);
    await page.getByLabel('User name').fill(client.username);
    await page.getByLabel('Password').fill(client.password);
    await page.getByRole('button', { name: 'Log in' }).click();
    await page.waitForURL(`${panel.url}/client/`);
    await page.getByRole('navigation', { name: 'Main menu' }).getByRole('link', { name: 'Backups', exact: true }).click();
    await page.waitForURL(`${panel.url}/client/backups/`);

    const list = page.getByRole('region', { name: 'Snapshots at Local folder' });
    const rows = list.getByRole('row').filter({ hasText: /\d{8}T\d{6}Z/ });
    await rows.first().waitFor();
    assert.deepEqual(await rows.locator('td[data-label="Snapshot"]').allTextContents(), [ownSnapshot], 'only the own account is listed');
    await list.getByRole('link', { name: `Browse ${ownSnapshot}` }).click();
    await page.waitForURL(/\/client\/backups\/\?destination=/);

    const tree = page.getByRole('list', { name: 'Snapshot files' });
    const folder = tree.getByRole('button', { name: 'public_html', exact: true });
    assert.equal(await folder.getAttribute('aria-expanded'), 'false');
    await folder.click();
    assert.equal(await folder.getAttribute('aria-expanded'), 'true');
    const inner = page.getByRole('list', { name: 'Files in public_html' });
    const download = inner.getByRole('link', { name: 'Download public_html/index.html' });
    await download.waitFor();

    // The link gives the file as it was at the snapshot.
    const href = await download.getAttribute('href');
    const saved = await page.evaluate(async (href) => {
      const answer = await fetch(href);
      return { status: answer.status, text: await answer.text(), disposition: answer.headers.get('Content-Disposition') };
    }, href);
    assert.deepEqual(saved, { status: 200, text: original, disposition: 'attachment; filename="index.html"' });
  });

  it('restores one file over the live one and follows the restore to its end', async () => {
    await page.getByRole('checkbox', { name: 'Choose public_html/index.html' }).check();
    await page.getByRole('switch', { name: /separate folder/ }).uncheck();
    await page.getByRole('button', { name: 'Restore chosen (1 item(s))' }).click();
    const confirm = page.getByRole('dialog', { name: 'Start the restore?' });
    await confirm.getByRole('button', { name: 'Restore' }).click();
    // Restores need a fresh confirmation, which the log-in just made may still count as.
    const progress = page.getByRole('region', { name: 'Restore progress' });
    const prompt = page.getByRole('dialog', { name: 'Confirm it is you' });
    await prompt.or(progress).first().waitFor();
    if (await prompt.isVisible()) {
      await prompt.getByLabel('Password').fill(client.password);
      await prompt.getByRole('button', { name: 'Confirm' }).click();
    }
    await progress.getByText('Finished', { exact: true }).waitFor({ timeout: 60_000 });
    assert.match(await progress.getByRole('status').textContent(), /Complete/);
    assert.match(await progress.getByLabel('Restoration log').textContent(), new RegExp(`Restored from ${ownSnapshot}`));
    assert.equal(fs.readFileSync(livePage(), 'utf8'), original);

    // The restore stays in the page address: a reload shows its end state again.
    await page.reload();
    await progress.getByText('Finished', { exact: true }).waitFor();
    assert.match(await progress.getByRole('status').textContent(), /Complete/);
  });

  it("cannot open another account's snapshot", async () => {
    const refused = await callApi(`/api/my-backups/browse?${new URLSearchParams({ destinationId, snapshotId: otherSnapshot, path: '' })}`);
    assert.equal(refused.status, 404, JSON.stringify(refused.body));
    const download = await callApi(
      `/api/my-backups/download?${new URLSearchParams({ destinationId, snapshotId: otherSnapshot, path: 'public_html/secret.txt', username: other.username })}`,
    );
    assert.equal(download.status, 404, JSON.stringify(download.body));

    await page.goto(`${panel.url}/client/backups/?${new URLSearchParams({ destination: destinationId, snapshot: otherSnapshot })}`);
    const alert = page.getByRole('alert').filter({ hasText: 'The snapshot could not be opened' });
    await alert.waitFor();
    assert.match(await alert.textContent(), new RegExp(refused.body.error.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
    assert.equal(await page.getByRole('list', { name: 'Snapshot files' }).count(), 0);
    assert.deepEqual(browser.pageErrors, []);
    assert.deepEqual(browser.offHost, []);
  });
});
