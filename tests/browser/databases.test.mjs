// The MySQL databases screen end to end in Debian's Chromium against the real executable
// (development form): a client creates a database and a database user and sees both listed.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { logInAdminThroughApi, startBrowser, startPanel } from './harness.mjs';

describe('MySQL databases', () => {
  let panel;
  let browser;
  let page;

  const client = 'dbclient';
  const clientPassword = 'dbclient-password-1';

  before(async () => {
    panel = await startPanel();
    browser = await startBrowser();
    page = browser.page;
  });

  after(async () => {
    await browser?.close();
    await panel?.stop();
  });

  async function logIn(username, password) {
    await page.goto(`${panel.url}/login/`);
    await page.getByLabel('User name').fill(username);
    await page.getByLabel('Password').fill(password);
    await page.getByRole('button', { name: 'Log in' }).click();
  }

  it('gives the client an account to work in', async () => {
    const password = panel.initialPassword();
    await logInAdminThroughApi(page, panel, password);
    const status = await page.evaluate(
      async ({ username, secret }) => {
        const headers = { 'Content-Type': 'application/json', 'X-Requested-With': 'korvel' };
        const packages = await (await fetch('/api/admin/packages', { headers })).json();
        const made = await fetch('/api/admin/accounts', {
          method: 'POST',
          headers,
          body: JSON.stringify({ username, email: `${username}@example.test`, password: secret, domain: `${username}.test`, packageId: packages[0].id }),
        });
        await fetch('/api/auth/logout', { method: 'POST', headers });
        return made.status;
      },
      { username: client, secret: clientPassword },
    );
    assert.equal(status, 201);
  });

  it('creates a database and a user and lists them', async () => {
    await logIn(client, clientPassword);
    await page.waitForURL(`${panel.url}/client/`);
    await page.getByRole('navigation', { name: 'Main menu' }).getByRole('link', { name: 'MySQL databases', exact: true }).click();
    await page.waitForURL(`${panel.url}/client/databases/`);

    await page.getByLabel('Database name').fill('shop');
    await page.getByRole('button', { name: 'Create database' }).click();
    await page.getByRole('region', { name: 'Databases' }).getByRole('row').filter({ hasText: `${client}_shop` }).waitFor();

    await page.getByLabel('User name').fill('app');
    await page.getByLabel('Password', { exact: true }).fill('0123456789');
    await page.getByRole('button', { name: 'Create user' }).click();
    await page.getByRole('region', { name: 'Database users' }).getByRole('row').filter({ hasText: `${client}_app` }).waitFor();
    await page.getByText(`Database user ${client}_app created`).waitFor();
  });
  const formCard = (title) => page.locator('section.card').filter({ has: page.getByRole('heading', { name: title, exact: true }) });

  it("shows a form's refusal at that form and clears the older notice", async () => {
    await page.getByLabel('Database name').fill('blog');
    await page.getByRole('button', { name: 'Create database' }).click();
    await page.getByText(`Database ${client}_blog created`).waitFor();

    await page.getByLabel('User name').fill('short');
    await page.getByLabel('Password', { exact: true }).fill('too short');
    await page.getByRole('button', { name: 'Create user' }).click();
    const refusal = 'Database password must be at least 10 characters';
    await formCard('New database user').getByText(refusal).waitFor();
    assert.equal(await formCard('New database').getByText(refusal).count(), 0);
    assert.equal(await page.getByText(`Database ${client}_blog created`).count(), 0);

    // The next action starts clean: the refusal goes with the old notice.
    await page.getByLabel('Database name').fill('blog2');
    await page.getByRole('button', { name: 'Create database' }).click();
    await page.getByText(`Database ${client}_blog2 created`).waitFor();
    assert.equal(await page.getByText(refusal).count(), 0);
  });
});
