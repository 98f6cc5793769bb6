// The PHP screens and WordPress installation end to end in Debian's Chromium against the real
// executable (development form): the administrator installs a PHP version and follows it in the
// list, saves php.ini, switches a site's PHP version and tries a WordPress installation, which the
// development form ends at the download with its own answer.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { startBrowser, startPanel } from './harness.mjs';

describe('PHP versions, php.ini and WordPress', () => {
  let panel;
  let browser;
  let page;
  let password;

  const domain = 'phpclient.test';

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

  async function call(method, path, body) {
    return page.evaluate(
      async ({ method, path, body }) => {
        const answer = await fetch(`/api${path}`, {
          method,
          headers: { 'Content-Type': 'application/json', 'X-Requested-With': 'korvel' },
          body: body === undefined ? undefined : JSON.stringify(body),
        });
        return { status: answer.status, body: await answer.json() };
      },
      { method, path, body },
    );
  }

  async function confirmIfAsked(result) {
    const prompt = page.getByRole('dialog', { name: 'Confirm it is you' });
    await prompt.or(result).first().waitFor({ timeout: 60000 });
    if (await prompt.isVisible()) {
      await prompt.getByLabel('Password').fill(password);
      await prompt.getByRole('button', { name: 'Confirm' }).click();
    }
    await result.waitFor({ timeout: 60000 });
  }

  async function openFromMenu(label, path) {
    await page.getByRole('navigation', { name: 'Main menu' }).getByRole('link', { name: label, exact: true }).click();
    await page.waitForURL(`${panel.url}${path}`);
  }

  const versionRow = (version) => page.getByRole('region', { name: 'PHP versions' }).getByRole('row').filter({ hasText: `PHP ${version}` });
  const domainRow = (name) => page.getByRole('region', { name: 'Domains' }).getByRole('row').filter({ hasText: name });

  it('logs the administrator in and makes a client account', async () => {
    await page.goto(`${panel.url}/login/`);
    await call('POST', '/auth/login', { username: 'admin', password, otp: '' });
    await call('POST', '/auth/2fa/skip', { password });
    await page.goto(`${panel.url}/admin/`);
    const packages = await call('GET', '/admin/packages');
    const account = await call('POST', '/admin/accounts', {
      username: 'phpclient',
      email: `owner@${domain}`,
      password: 'a client password 1',
      domain,
      packageId: packages.body[0].id,
    });
    assert.equal(account.status, 201, JSON.stringify(account.body));
  });

  it('installs a PHP version in the background and follows it to the end', async () => {
    await openFromMenu('PHP versions', '/admin/php/');
    await versionRow('8.1').getByText('installed', { exact: true }).waitFor();
    await versionRow('8.3').getByText('not installed').waitFor();
    await versionRow('8.3').getByRole('button', { name: 'Install PHP 8.3' }).click();
    await confirmIfAsked(page.getByRole('status').filter({ hasText: 'PHP 8.3: PHP version installation started in background' }));
    await versionRow('8.3').getByText('installing…').waitFor();
    // The list is read again while the installer runs; the development installer takes seconds.
    await versionRow('8.3').getByText('installed', { exact: true }).waitFor({ timeout: 60000 });
    assert.equal(await versionRow('8.3').getByRole('button').count(), 0);
  });

  it('saves php.ini from the code editor', async () => {
    await openFromMenu('PHP configuration', '/admin/php-ini/');
    await page.getByText('upload_max_filesize = 128M').waitFor();
    await page.getByRole('button', { name: 'Save and restart PHP-FPM' }).click();
    await confirmIfAsked(page.getByRole('status').filter({ hasText: 'php.ini saved and PHP-FPM restarted successfully' }));
  });

  it("switches a site's PHP version", async () => {
    await openFromMenu('Domains', '/admin/domains/');
    await domainRow(domain).getByRole('button', { name: `PHP version of ${domain}` }).click();
    const dialog = page.getByRole('dialog', { name: `PHP version of ${domain}` });
    await dialog.getByLabel('PHP version').selectOption({ label: 'PHP 8.2' });
    await dialog.getByRole('button', { name: 'Change version' }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.getByRole('status').filter({ hasText: `${domain}: Domain php version successfully changed to PHP 8.2` }).waitFor();
    await domainRow(domain).locator('td[data-label="PHP"]').getByText('8.2', { exact: true }).waitFor();
  });

  it('checks the WordPress form and shows the answer of the development form', async () => {
    await domainRow(domain).getByRole('button', { name: `Install WordPress on ${domain}` }).click();
    const dialog = page.getByRole('dialog', { name: `Install WordPress on ${domain}` });
    await dialog.getByLabel('Database password').fill('short');
    await dialog.getByRole('button', { name: 'Install WordPress' }).click();
    await dialog.getByText('At least 10 characters').waitFor();

    await dialog.getByLabel('Database password').fill('a database password');
    await dialog.getByLabel('Administrator password').fill('an admin password');
    await dialog.getByLabel('Administrator e-mail').fill(`owner@${domain}`);
    await dialog.getByRole('button', { name: 'Install WordPress' }).click();
    await dialog.getByText('WordPress download failed: WordPress install is only available on the server').waitFor({ timeout: 60000 });
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });
    const databases = await call('GET', '/admin/databases');
    assert.match(JSON.stringify(databases.body), /phpclient_wp/);
  });
});
