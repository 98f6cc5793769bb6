// The domain screens end to end in Debian's Chromium against the real executable (development
// form): a client adds an addon domain, keeps DNS records for it and requests a certificate; the
// administrator then finds the site on the Domains and SSL certificates pages, opens its site
// file and deletes it.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { startBrowser, startPanel } from './harness.mjs';

describe('domains, DNS records and certificates', () => {
  let panel;
  let browser;
  let page;
  let password;

  const username = 'domclient';
  const mainDomain = 'domclient.test';
  const addon = 'shop-domclient.test';
  const markup = '<b>v=spf1 -all</b>';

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

  // Calls the API from the page, with its session cookie and the CSRF header.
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

  const domainRow = (name) => page.getByRole('region', { name: 'Domains' }).getByRole('row').filter({ hasText: name });
  const records = () => page.getByRole('region', { name: `DNS records of ${addon}` });
  const recordRow = (text) => records().getByRole('row').filter({ hasText: text });

  it('logs the administrator in and makes a client account', async () => {
    // The log-in page and the two-factor set-up page have their own test (auth): here the
    // administrator's session is made through the API in the browser's session.
    await page.goto(`${panel.url}/login/`);
    await call('POST', '/auth/login', { username: 'admin', password, otp: '' });
    await call('POST', '/auth/2fa/skip', { password });
    await page.goto(`${panel.url}/admin/`);

    const plan = await call('POST', '/admin/packages', {
      name: 'Domains plan',
      diskQuotaMB: 1024,
      bandwidthMB: 1024,
      maxDomains: 0,
      maxSubdomains: 0,
      maxDNSRecords: 50,
      maxEmails: 0,
      price: 0,
    });
    assert.equal(plan.status, 201, JSON.stringify(plan.body));
    const account = await call('POST', '/admin/accounts', {
      username,
      email: `owner@${mainDomain}`,
      password: 'a client password 1',
      domain: mainDomain,
      packageId: plan.body.id,
    });
    assert.equal(account.status, 201, JSON.stringify(account.body));
  });

  it('acts as the client and adds an addon domain', async () => {
    await openFromMenu('Accounts', '/admin/accounts/');
    await page.getByRole('button', { name: `Act as client ${username}` }).click();
    await page.waitForURL(`${panel.url}/client/`);
    await openFromMenu('My domains', '/client/domains/');
    await domainRow(mainDomain).waitFor();
    assert.equal(await domainRow(mainDomain).getByRole('button', { name: `Delete ${mainDomain}` }).count(), 0);

    await page.getByRole('button', { name: 'Add domain' }).click();
    const dialog = page.getByRole('dialog', { name: 'Add a domain' });
    await dialog.getByLabel('Domain name').fill('not a domain');
    await dialog.getByRole('button', { name: 'Add domain' }).click();
    await dialog.getByText('Enter a domain name such as').waitFor();

    await dialog.getByLabel('Domain name').fill(`  ${addon.toUpperCase()} `);
    await dialog.getByLabel('Type').selectOption({ label: 'Addon domain' });
    await dialog.getByRole('button', { name: 'Add domain' }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.getByRole('status').filter({ hasText: `${addon} added` }).waitFor();
    const row = domainRow(addon);
    await row.waitFor();
    assert.match(await row.locator('td[data-label="Domain"]').textContent(), /Addon domain/);
    assert.match(await row.locator('td[data-label="Document root"]').textContent(), new RegExp(`${addon.replace(/[.-]/g, '\\$&')}$`));
    assert.equal(await row.locator('td[data-label="Certificate"]').textContent(), 'none');
  });

  it('refuses the same name again with the reason', async () => {
    await page.getByRole('button', { name: 'Add domain' }).click();
    const dialog = page.getByRole('dialog', { name: 'Add a domain' });
    await dialog.getByLabel('Domain name').fill(addon);
    await dialog.getByRole('button', { name: 'Add domain' }).click();
    await dialog.getByText('Domain already exists').waitFor();
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });
  });

  it("adds DNS records on the domain's zone page and shows their values as text", async () => {
    await domainRow(addon).getByRole('link', { name: `DNS records of ${addon}` }).click();
    await page.waitForURL(/\/client\/domains\/[0-9a-f-]{36}\/dns\/$/);
    await page.getByRole('heading', { name: `DNS zone of ${addon}` }).waitFor();
    await page.getByText('No DNS records yet').waitFor();

    const add = async (type, name, content, extra = {}) => {
      await page.getByRole('button', { name: 'Add record' }).click();
      const dialog = page.getByRole('dialog', { name: `New record for ${addon}` });
      await dialog.getByLabel('Type').selectOption(type);
      await dialog.getByLabel('Name').fill(name);
      await dialog.getByLabel('Value').fill(content);
      if (extra.priority !== undefined) {
        await dialog.getByLabel('Priority').fill(String(extra.priority));
      }
      if (extra.ttl !== undefined) {
        await dialog.getByLabel('TTL (seconds)').fill(String(extra.ttl));
      }
      await dialog.getByRole('button', { name: 'Add record' }).click();
      await dialog.waitFor({ state: 'detached' });
      await recordRow(content).waitFor();
    };

    await add('TXT', '@', markup);
    await add('MX', '@', `mail.${addon}`, { priority: 10 });
    await add('A', 'www', '192.0.2.10', { ttl: 300 });

    const types = await records().locator('td[data-label="Type"]').allTextContents();
    assert.deepEqual(types, ['A', 'MX', 'TXT']);
    assert.equal(await recordRow('192.0.2.10').locator('td[data-label="TTL"]').textContent(), '300');
    assert.equal(await recordRow(`mail.${addon}`).locator('td[data-label="Priority"]').textContent(), '10');
    assert.equal(await recordRow(`mail.${addon}`).locator('td[data-label="TTL"]').textContent(), '3600');
    const txt = recordRow('v=spf1').locator('td[data-label="Value"]');
    assert.equal(await txt.textContent(), markup);
    assert.equal(await txt.locator('b').count(), 0);
  });

  it('edits a record and deletes another after a confirmation', async () => {
    await recordRow('192.0.2.10').getByRole('button', { name: 'Edit A record www' }).click();
    const dialog = page.getByRole('dialog', { name: 'Edit A record www' });
    await dialog.getByLabel('Value').fill('192.0.2.20');
    await dialog.getByRole('button', { name: 'Save record' }).click();
    await dialog.waitFor({ state: 'detached' });
    await recordRow('192.0.2.20').waitFor();

    await recordRow(`mail.${addon}`).getByRole('button', { name: 'Delete MX record @' }).click();
    await page.getByRole('dialog', { name: 'Delete the MX record @?' }).getByRole('button', { name: 'Delete record' }).click();
    await page.getByRole('status').filter({ hasText: 'DNS record deleted' }).waitFor();
    await recordRow(`mail.${addon}`).waitFor({ state: 'detached' });
    assert.deepEqual(await records().locator('td[data-label="Type"]').allTextContents(), ['A', 'TXT']);
  });

  it('shows the same records under DNS zones', async () => {
    await openFromMenu('DNS zones', '/client/dns/');
    await page.getByRole('combobox', { name: 'Domain', exact: true }).selectOption({ label: addon });
    await recordRow('192.0.2.20').waitFor();
    assert.equal(await records().getByRole('row').count(), 3);
  });

  it('requests a certificate and shows the status the server found', async () => {
    await openFromMenu('My domains', '/client/domains/');
    await domainRow(addon).getByRole('button', { name: `Request a certificate for ${addon}` }).click();
    // The development form issues nothing, so the site stays without HTTPS and says so.
    const alert = page.getByRole('alert').filter({ hasText: `No certificate for ${addon}` });
    await alert.waitFor();
    assert.match(await alert.textContent(), new RegExp(`HTTPS is not active for ${addon.replace(/[.-]/g, '\\$&')}`));
    assert.equal(await domainRow(addon).locator('td[data-label="Certificate"]').textContent(), 'none');
  });

  it('shows the site to the administrator with its account, certificate and site file', async () => {
    await page.getByRole('region', { name: 'Acting as a client' }).getByRole('button', { name: 'Back to administrator' }).click();
    await page.waitForURL(`${panel.url}/admin/accounts/`);
    await openFromMenu('Domains', '/admin/domains/');
    const row = domainRow(addon);
    await row.waitFor();
    assert.equal(await row.locator('td[data-label="Account"]').textContent(), username);

    await row.getByRole('button', { name: `Edit the site file of ${addon}` }).click();
    const dialog = page.getByRole('dialog', { name: `Site file of ${addon}` });
    await dialog.getByText(`server_name ${addon}`).first().waitFor();
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });

    await openFromMenu('SSL certificates', '/admin/ssl/');
    const certificate = page.getByRole('region', { name: 'Site certificates' }).getByRole('row').filter({ hasText: addon });
    await certificate.waitFor();
    assert.equal(await certificate.locator('td[data-label="Status"]').textContent(), 'none');
    await page.getByText('0 active, 0 expired, 2 without a certificate').waitFor();
  });

  it("opens the domain's records from the Domains page in DNS zones", async () => {
    await openFromMenu('Domains', '/admin/domains/');
    await domainRow(addon).getByRole('link', { name: `DNS records of ${addon}` }).click();
    await page.waitForURL(/\/admin\/dns\/\?domain=/);
    await recordRow('192.0.2.20').waitFor();
  });

  it('deletes the addon domain after a confirmation, and its records with it', async () => {
    await openFromMenu('Domains', '/admin/domains/');
    await domainRow(addon).getByRole('button', { name: `Delete ${addon}` }).click();
    await page.getByRole('dialog', { name: `Delete ${addon}?` }).getByRole('button', { name: 'Delete domain' }).click();
    await confirmIfAsked(page.getByRole('status').filter({ hasText: 'Domain deleted successfully' }));
    await domainRow(addon).waitFor({ state: 'detached' });
    await domainRow(mainDomain).waitFor();
  });

  it('lets no page request leave this machine', () => {
    assert.deepEqual(browser.offHost, []);
    assert.deepEqual(browser.pageErrors, []);
  });
});

// Answers the development backend does not give (issued and expired certificates), supplied by
// intercepting the page's requests.
describe('domain screens with supplied answers', () => {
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
  const site = (id, name, sslStatus, sslExpires) => ({
    id,
    accountId: 'a-1',
    accountUsername: 'shopclient',
    name,
    type: 'addon',
    status: 'active',
    phpVersion: 'default',
    documentRoot: `/home/shopclient/${name}`,
    docrootSubdir: '',
    sslStatus,
    sslExpires,
    createdAt: '2026-03-14T09:26:53Z',
    wpInstalled: false,
  });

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

  it('shows active and expired certificates with their dates', async () => {
    const page = await openWith('/admin/ssl/', {
      'GET /auth/me': admin,
      'GET /admin/domains': [site('d-1', 'secure.test', 'active', '2031-05-01T00:00:00Z'), site('d-2', 'old.test', 'expired', '2020-01-01T00:00:00Z')],
    });
    try {
      const table = page.getByRole('region', { name: 'Site certificates' });
      const secure = table.getByRole('row').filter({ hasText: 'secure.test' });
      await secure.waitFor();
      assert.equal(await secure.locator('td[data-label="Status"]').textContent(), 'active');
      assert.match(await secure.locator('td[data-label="Valid until"]').textContent(), /2031/);
      assert.equal(await secure.getByRole('button', { name: 'Request a certificate for secure.test' }).textContent(), 'Renew');
      const old = table.getByRole('row').filter({ hasText: 'old.test' });
      assert.equal(await old.locator('td[data-label="Status"]').textContent(), 'expired');
      await page.getByText('1 active, 1 expired, 0 without a certificate').waitFor();
    } finally {
      await page.close();
    }
  });

  it('sends a sub-folder cleaned as the server stores it, and refuses a step to the parent', async () => {
    let sent = null;
    const page = await openWith('/admin/domains/', {
      'GET /auth/me': admin,
      'GET /admin/domains': [site('d-1', 'secure.test', 'none', null)],
      'POST /admin/domains/d-1/docroot': (request) => {
        sent = JSON.parse(request.postData());
        return [200, { message: 'Document root updated', documentRoot: '/home/shopclient/secure.test/app/public' }];
      },
    });
    try {
      await page.getByRole('button', { name: 'Document root of secure.test' }).click();
      const dialog = page.getByRole('dialog', { name: 'Document root of secure.test' });
      await dialog.getByLabel('Served sub-folder').fill('../etc');
      await dialog.getByRole('button', { name: 'Save document root' }).click();
      await dialog.getByText('Use a relative folder like public').waitFor();
      assert.equal(sent, null);
      await dialog.getByLabel('Served sub-folder').fill(' /app/public/ ');
      await dialog.getByRole('button', { name: 'Save document root' }).click();
      await page.getByText('The site is now served from /home/shopclient/secure.test/app/public.').waitFor();
      assert.deepEqual(sent, { subdir: 'app/public' });
    } finally {
      await page.close();
    }
  });

  it('lets no page request leave this machine', () => {
    assert.deepEqual(browser.offHost, []);
    assert.deepEqual(browser.pageErrors, []);
  });
});
