// The hosting screens end to end in Debian's Chromium against the real executable (development
// form): a package, an account on it, acting as its client and back, a password change,
// suspension and deletion, each checked where the administrator sees it.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { logInAdminThroughApi, startBrowser, startPanel } from './harness.mjs';

describe('accounts and packages', () => {
  let panel;
  let browser;
  let page;
  let password;

  const plan = 'Browser test plan';
  const username = 'webtest';
  const domain = 'webtest.test';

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

  const accountRow = () => page.getByRole('region', { name: 'Hosting accounts' }).getByRole('row').filter({ hasText: domain });
  const packageRow = () => page.getByRole('region', { name: 'Hosting packages' }).getByRole('row').filter({ hasText: plan });

  // Changes to accounts need a recent password confirmation; the panel asks at most once in ten
  // minutes, so whichever of the prompt and the expected result shows first decides.
  async function confirmIfAsked(result) {
    const prompt = page.getByRole('dialog', { name: 'Confirm it is you' });
    await prompt.or(result).first().waitFor();
    if (await prompt.isVisible()) {
      await prompt.getByLabel('Password').fill(password);
      await prompt.getByRole('button', { name: 'Confirm' }).click();
    }
    await result.waitFor();
  }

  async function openFromMenu(label, path) {
    await page.getByRole('navigation', { name: 'Main menu' }).getByRole('link', { name: label, exact: true }).click();
    await page.waitForURL(`${panel.url}${path}`);
  }

  it('logs the administrator in', async () => {
    await logInAdminThroughApi(page, panel, password);
  });

  it('creates a package, refusing a limit that is not a whole number first', async () => {
    await openFromMenu('Packages', '/admin/packages/');
    await page.getByRole('button', { name: 'New package' }).click();
    const dialog = page.getByRole('dialog', { name: 'New package' });
    await dialog.getByLabel('Name').fill(plan);
    await dialog.getByLabel('Price').fill('1.50');
    await dialog.getByLabel('Domains', { exact: true }).fill('two');
    await dialog.getByRole('button', { name: 'Create package' }).click();
    await dialog.getByText('Enter a whole number').waitFor();
    assert.equal(await dialog.getByLabel('Domains', { exact: true }).getAttribute('aria-invalid'), 'true');

    await dialog.getByLabel('Domains', { exact: true }).fill('0');
    await dialog.getByRole('button', { name: 'Create package' }).click();
    await dialog.waitFor({ state: 'detached' });
    const row = packageRow();
    await row.waitFor();
    assert.match(await row.locator('td[data-label="Price"]').textContent(), /^1\.50$/);
    assert.equal(await row.locator('td[data-label="Domains"]').textContent(), 'Unlimited');
    assert.equal(await row.locator('td[data-label="Accounts"]').textContent(), '0');
  });

  it('edits the package and keeps every limit it does not change', async () => {
    await packageRow().getByRole('button', { name: `Edit ${plan}` }).click();
    const dialog = page.getByRole('dialog', { name: `Edit package ${plan}` });
    assert.equal(await dialog.getByLabel('Price').inputValue(), '1.5');
    await dialog.getByLabel('Subdomains').fill('7');
    await dialog.getByRole('button', { name: 'Save package' }).click();
    await dialog.waitFor({ state: 'detached' });
    const row = packageRow();
    await row.locator('td[data-label="Subdomains"]', { hasText: '7' }).waitFor();
    assert.match(await row.locator('td[data-label="Price"]').textContent(), /^1\.50$/);
    assert.equal(await row.locator('td[data-label="Domains"]').textContent(), 'Unlimited');
  });

  it('works the new account dialog by keyboard although its form loads after it opens', async () => {
    await openFromMenu('Accounts', '/admin/accounts/');
    const opener = page.getByRole('button', { name: 'New account' });
    await opener.focus();
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog', { name: 'New hosting account' });
    // The first field takes focus once the packages are read.
    await dialog.getByLabel('Main domain').waitFor();
    assert.equal(await dialog.getByLabel('Main domain').evaluate((field) => field === document.activeElement), true);
    const inside = () => dialog.evaluate((box) => box.contains(document.activeElement));
    for (let step = 0; step < 12; step++) {
      await page.keyboard.press('Tab');
      assert.equal(await inside(), true, `Tab ${step + 1} left the dialog`);
    }
    await page.keyboard.press('Shift+Tab');
    assert.equal(await inside(), true);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await opener.evaluate((button) => button === document.activeElement), true);
  });

  it('creates an account on it, with the password checked before it is sent', async () => {
    await openFromMenu('Accounts', '/admin/accounts/');
    await page.getByRole('button', { name: 'New account' }).click();
    const dialog = page.getByRole('dialog', { name: 'New hosting account' });
    await dialog.getByLabel('Main domain').fill(domain);
    await dialog.getByLabel('E-mail address').fill(`owner@${domain}`);
    await dialog.getByLabel('Client password').fill('too short');
    await dialog.getByLabel('Package').selectOption({ label: `${plan} (1.50)` });
    await dialog.getByLabel('User name (optional)').fill(username);
    await dialog.getByRole('button', { name: 'Create account' }).click();
    await dialog.getByText('Password must be at least 12 characters').waitFor();

    await dialog.getByRole('button', { name: 'Generate' }).click();
    const generated = await dialog.getByLabel('Client password').inputValue();
    assert.ok(generated.length >= 12, `generated password "${generated.length}" characters long`);
    await dialog.getByRole('button', { name: 'Create account' }).click();
    await confirmIfAsked(page.getByRole('status').filter({ hasText: `logs in as ${username}` }));
    await dialog.waitFor({ state: 'detached' });
  });

  it('lists the account with its package, status and usage', async () => {
    const row = accountRow();
    await row.waitFor();
    assert.match(await row.locator('td[data-label="User"]').textContent(), new RegExp(username));
    assert.equal(await row.locator('td[data-label="Package"]').textContent(), plan);
    assert.equal(await row.locator('td[data-label="Status"]').textContent(), 'active');
    assert.equal(await row.locator('td[data-label="Domains"]').textContent(), '1');
    await page.getByRole('button', { name: 'Recalculate usage' }).click();
    await page.getByText('Disk and bandwidth use measured again').waitFor();
    await accountRow().waitFor();
  });

  it('refuses to delete a package that an account uses, with the reason', async () => {
    await openFromMenu('Packages', '/admin/packages/');
    const row = packageRow();
    assert.equal(await row.locator('td[data-label="Accounts"]').textContent(), '1');
    await row.getByRole('button', { name: `Delete ${plan}` }).click();
    await page.getByRole('dialog', { name: `Delete the package ${plan}?` }).getByRole('button', { name: 'Delete package' }).click();
    await page.getByRole('alert').filter({ hasText: 'Cannot delete package with active accounts' }).waitFor();
    await packageRow().waitFor();
  });

  it('acts as the client, shows the client dashboard, and comes back', async () => {
    await openFromMenu('Accounts', '/admin/accounts/');
    await accountRow().getByRole('button', { name: `Act as client ${username}` }).click();
    await page.waitForURL(`${panel.url}/client/`);
    const card = page.getByRole('region', { name: 'Hosting account' });
    await card.getByText(domain).waitFor();
    await card.getByText(plan).waitFor();
    const banner = page.getByRole('region', { name: 'Acting as a client' });
    await banner.getByText(username).waitFor();
    await banner.getByRole('button', { name: 'Back to administrator' }).click();
    await page.waitForURL(`${panel.url}/admin/accounts/`);
    await accountRow().waitFor();
  });

  it("changes the client's password", async () => {
    await accountRow().getByRole('button', { name: `Change password of ${username}` }).click();
    const dialog = page.getByRole('dialog', { name: `New password for ${username}` });
    await dialog.getByLabel('New password').fill('a new client password 1');
    await dialog.getByRole('button', { name: 'Change password' }).click();
    await confirmIfAsked(page.getByRole('status').filter({ hasText: `${username} is logged out everywhere` }));
    await dialog.waitFor({ state: 'detached' });
  });

  it('suspends the account after a confirmation and unsuspends it', async () => {
    await accountRow().getByRole('button', { name: `Suspend ${username}` }).click();
    const confirm = page.getByRole('dialog', { name: `Suspend ${username}?` });
    await confirm.getByRole('button', { name: 'Suspend account' }).click();
    await confirmIfAsked(accountRow().locator('td[data-label="Status"]', { hasText: 'suspended' }));

    await accountRow().getByRole('button', { name: `Unsuspend ${username}` }).click();
    await accountRow().locator('td[data-label="Status"]', { hasText: 'active' }).waitFor();
  });

  it('deletes the account after a confirmation that names it', async () => {
    await accountRow().getByRole('button', { name: `Delete ${username}` }).click();
    const confirm = page.getByRole('dialog', { name: `Delete ${username}?` });
    assert.match(await confirm.textContent(), new RegExp(`${username} \\(${domain.replace('.', '\\.')}\\)`));
    await confirm.getByRole('button', { name: 'Delete account' }).click();
    await confirmIfAsked(page.getByText('No hosting accounts yet'));
    const outcome = page.locator('.toast .notice');
    assert.match(await outcome.textContent(), new RegExp(`^${username}: Account (terminated|deleted)`));
  });

  it('deletes the package once no account uses it', async () => {
    await openFromMenu('Packages', '/admin/packages/');
    await packageRow().getByRole('button', { name: `Delete ${plan}` }).click();
    await page.getByRole('dialog', { name: `Delete the package ${plan}?` }).getByRole('button', { name: 'Delete package' }).click();
    await page.getByText('Package deleted successfully').waitFor();
    // The message can show before the list has been read again.
    await packageRow().waitFor({ state: 'detached' });
    assert.equal(await packageRow().count(), 0);
  });

  it('lets no page request leave this machine', () => {
    assert.deepEqual(browser.offHost, []);
    assert.deepEqual(browser.pageErrors, []);
  });
});

// Answers the development backend does not give on demand (host steps that fail, quotas of 0),
// supplied by intercepting the page's requests.
describe('accounts and packages with supplied answers', () => {
  let panel;
  let browser;

  const admin = {
    id: 'u-1',
    username: 'admin',
    email: 'admin@localhost',
    role: 'superadmin',
    twoFactorEnabled: true,
    twoFactorSetupRequired: false,
    twoFactorRequired: false,
    impersonating: false,
  };
  const starter = {
    id: 'p-1',
    name: 'Starter',
    diskQuotaMB: 5120,
    bandwidthMB: 51200,
    maxDomains: 1,
    maxSubdomains: -1,
    maxDNSRecords: 50,
    maxEmails: 5,
    price: 4.99,
    createdAt: '2026-03-14T09:26:53Z',
    updatedAt: '2026-03-14T09:26:53Z',
    accountCount: 1,
  };
  const account = {
    id: 'a-1',
    username: 'shopclient',
    email: 'owner@shop.test',
    domain: 'shop.test',
    packageId: 'p-1',
    packageName: 'Starter',
    status: 'active',
    diskUsedMB: 300,
    diskQuotaMB: 0,
    bandwidthUsedMB: 90,
    bandwidthQuotaMB: 100,
    domainCount: 1,
    ip: '',
    createdAt: '2026-03-14T09:26:53Z',
  };

  before(async () => {
    panel = await startPanel();
    browser = await startBrowser();
  });

  after(async () => {
    await browser?.close();
    await panel?.stop();
  });

  async function openWith(path, answers) {
    const page = await browser.context.newPage();
    await page.route('**/api/**', (route) => {
      const request = route.request();
      const address = new URL(request.url()).pathname.replace(/^\/api/, '');
      const answer = answers[`${request.method()} ${address}`];
      const [status, body] = typeof answer === 'function' ? answer(request) : answer ? [200, answer] : [404, { error: 'API endpoint not found' }];
      return route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) });
    });
    await page.goto(`${panel.url}${path}`);
    return page;
  }

  it('shows each warning a deletion returns', async () => {
    let deleted = false;
    const page = await openWith('/admin/accounts/', {
      'GET /auth/me': admin,
      'GET /admin/accounts': () => [200, deleted ? [] : [account]],
      'DELETE /admin/accounts/a-1': () => {
        deleted = true;
        return [200, { message: 'Account deleted with warnings', warnings: ['remove vhost shop.test: permission denied', 'delete system user: userdel failed'] }];
      },
    });
    try {
      await page.getByRole('button', { name: 'Delete shopclient' }).click();
      await page.getByRole('dialog', { name: 'Delete shopclient?' }).getByRole('button', { name: 'Delete account' }).click();
      const warnings = page.getByRole('list', { name: 'Warnings' }).getByRole('listitem');
      await warnings.first().waitFor();
      assert.deepEqual(await warnings.allTextContents(), ['remove vhost shop.test: permission denied', 'delete system user: userdel failed']);
      await page.getByText('No hosting accounts yet').waitFor();
    } finally {
      await page.close();
    }
  });

  it('sends every member of a package when one field is edited', async () => {
    let sent = null;
    const page = await openWith('/admin/packages/', {
      'GET /auth/me': admin,
      'GET /admin/packages': [starter],
      'PUT /admin/packages/p-1': (request) => {
        sent = JSON.parse(request.postData());
        return [200, { message: 'Package updated successfully' }];
      },
    });
    try {
      const row = page.getByRole('row').filter({ hasText: 'Starter' });
      assert.equal(await row.locator('td[data-label="Subdomains"]').textContent(), 'Unlimited');
      await row.getByRole('button', { name: 'Edit Starter' }).click();
      const dialog = page.getByRole('dialog', { name: 'Edit package Starter' });
      await dialog.getByLabel('Disk space (MB)').fill('6000');
      await dialog.getByRole('button', { name: 'Save package' }).click();
      await page.getByText('Package updated successfully').waitFor();
      assert.deepEqual(sent, {
        name: 'Starter',
        price: 4.99,
        diskQuotaMB: 6000,
        bandwidthMB: 51200,
        maxDomains: 1,
        maxSubdomains: -1,
        maxDNSRecords: 50,
        maxEmails: 5,
      });
    } finally {
      await page.close();
    }
  });

  it("shows the client's quotas, a quota of 0 as unlimited, on the client dashboard", async () => {
    const page = await openWith('/client/', {
      'GET /auth/me': { ...admin, id: 'u-2', username: 'shopclient', role: 'client', accountId: 'a-1' },
      'GET /account': { ...account, homePath: '/home/shopclient' },
    });
    try {
      const card = page.getByRole('region', { name: 'Hosting account' });
      await card.getByText('shop.test').waitFor();
      await card.getByText('300 MB (unlimited)').waitFor();
      assert.equal(await card.getByRole('meter', { name: 'Disk space' }).count(), 0);
      const bandwidth = card.getByRole('meter', { name: 'Bandwidth' });
      assert.equal(await bandwidth.getAttribute('aria-valuenow'), '90');
      await page.getByRole('region', { name: 'Domains' }).getByText('shop.test').waitFor();
    } finally {
      await page.close();
    }
  });

  it('lets no page request leave this machine', () => {
    assert.deepEqual(browser.offHost, []);
    assert.deepEqual(browser.pageErrors, []);
  });
});
