// The panel frame every screen shares, at phone size and on the keyboard: no screen wider than a
// 390 px phone, a closed menu drawer out of the Tab order, focus placed where the next key press
// belongs, and the cached user, lost sessions and failed loads shown as they are. API answers are
// supplied by intercepting the page's requests, so each case sets up exactly the state it needs.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { startBrowser, startPanel } from './harness.mjs';

const PHONE = { width: 390, height: 844 };
const DESKTOP = { width: 1440, height: 900 };

const admin = {
  id: 'u-1',
  // Names and domains without a break opportunity are what pushes a screen wider than a phone.
  username: 'administrator_of_the_hosting_server',
  email: 'admin@localhost',
  role: 'superadmin',
  twoFactorEnabled: false,
  twoFactorSetupRequired: false,
  twoFactorRequired: false,
  impersonating: false,
  lastLogin: '2026-03-14T09:26:53Z',
};

const client = { ...admin, id: 'u-2', username: 'shopclient', role: 'client', accountId: 'a-1' };
const clientWithLongName = { ...client, username: 'shop_with_a_name_that_goes_on_and_on' };

const longDomain = 'www.shop-with-a-name-that-goes-on-and-on-for-quite-a-while.example';

const auditEntries = Array.from({ length: 12 }, (_, index) => ({
  id: `e-${index}`,
  userId: 'u-1',
  action: index % 2 ? 'ACCOUNT_PACKAGE_CHANGE' : 'LOGIN',
  targetType: 'account',
  targetId: `a-${index}-0f8c2d9e-5b1a-4c57-9d3e-7a61f0b2c4d8`,
  details: `result=${index % 3 ? 'ok' : 'error 403'} user=administrator_of_the_hosting_server impersonator= changed the package of ${longDomain} to Business`,
  ip: '2001:db8:85a3::8a2e:370:7334',
  createdAt: '2026-03-14T09:26:53Z',
}));

const account = {
  username: 'shopclient',
  domain: longDomain,
  packageName: 'Business unlimited',
  status: 'active',
  diskUsedMB: 12345,
  diskQuotaMB: 50000,
  bandwidthUsedMB: 123456,
  bandwidthQuotaMB: 1000000,
  domainCount: 1,
};

const hostingAccounts = [
  {
    id: 'a-1',
    username: 'shopclient',
    email: 'owner-of-the-shop-with-a-long-address@example.com',
    domain: longDomain,
    packageId: 'p-1',
    packageName: 'Business unlimited',
    status: 'active',
    diskUsedMB: 12345,
    diskQuotaMB: 50000,
    bandwidthUsedMB: 123456,
    bandwidthQuotaMB: 0,
    domainCount: 3,
    ip: '',
    createdAt: '2026-03-14T09:26:53Z',
  },
  { id: 'a-2', username: 'shop_with_a_name_that_goes_on_and_on', email: 'b@example.com', domain: 'b.example', packageId: 'p-1', packageName: 'Business unlimited', status: 'suspended', diskUsedMB: 0, diskQuotaMB: 100, bandwidthUsedMB: 0, bandwidthQuotaMB: 100, domainCount: 1, ip: '', createdAt: '2026-03-13T09:26:53Z' },
];

const hostingPackages = [
  { id: 'p-1', name: 'Business unlimited with a name that goes on and on', diskQuotaMB: 20480, bandwidthMB: 204800, maxDomains: -1, maxSubdomains: 0, maxDNSRecords: -1, maxEmails: 50, price: 12.99, createdAt: '2026-03-14T09:26:53Z', updatedAt: '2026-03-14T09:26:53Z', accountCount: 2 },
];

const tinyPng =
  'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';

function json(route, status, body) {
  return route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) });
}

// Answers every API call from `answers` (path -> body, or a function of the request); anything
// else is "not found", which the dashboards show as an unavailable figure.
const siteRows = [
  {
    id: 'd-1',
    accountId: 'a-1',
    accountUsername: 'shopclient',
    name: 'a-main-domain-name-that-has-no-place-to-break.example',
    type: 'primary',
    status: 'active',
    phpVersion: 'default',
    documentRoot: '/home/shopclient/public_html/a-served-folder-with-a-long-name',
    docrootSubdir: 'a-served-folder-with-a-long-name',
    sslStatus: 'active',
    sslExpires: '2031-05-01T00:00:00Z',
    createdAt: '2026-03-14T09:26:53Z',
    wpInstalled: false,
  },
];

const zoneRecords = [
  { id: 'r-1', domainId: 'd-1', type: 'TXT', name: '_dmarc', content: 'v=DMARC1;p=reject;rua=mailto:reports-for-a-long-address@a-main-domain-name.example', ttl: 3600, createdAt: '2026-03-14T09:26:53Z' },
  { id: 'r-2', domainId: 'd-1', type: 'MX', name: '@', content: 'mail.a-main-domain-name-that-has-no-place-to-break.example', ttl: 3600, priority: 10, createdAt: '2026-03-14T09:26:53Z' },
];

const at = '2026-03-14T09:26:53Z';

// Rows for the other list screens; names without a break opportunity widen the tables.
const listAnswers = {
  '/admin/php/versions': [
    { version: '8.3', status: 'installed', updatedAt: at },
    { version: '8.1', status: 'not_installed', updatedAt: at },
  ],
  '/admin/databases': {
    databases: [{ id: 'db-1', name: 'shopclient_a_database_name_that_goes_on_and_on' }],
    users: [{ id: 'du-1', username: 'shopclient_a_user_name_that_goes_on_and_on' }],
    prefix: '',
  },
  '/admin/backups/destinations': [
    { id: 'bd-1', name: 'Off-site storage', host: 'backup.a-storage-provider-with-a-name-that-goes-on.example', port: 22, username: 'korvel-backups', password: '', remotePath: '/srv/backups/korvel/a-folder-with-a-name-that-goes-on-and-on', hostKey: 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGxZ8QY3m9v', kind: 'sftp', auth: 'password', createdAt: at },
  ],
  '/admin/backups/jobs': [
    { id: 'bj-1', name: 'Nightly shop backup', accountId: 'a-1', destinationId: 'bd-1', destinationName: 'Off-site storage', directory: '/home/shopclient/public_html/a-served-folder-with-a-long-name', schedule: '0 3 * * *', dbInclude: 1, retentionCount: 7, nextRun: at, createdAt: at },
  ],
  '/admin/backups/logs': [
    { id: 'bl-1', jobId: 'bj-1', jobName: 'Nightly shop backup', timestamp: at, status: 'failed', sizeBytes: 123456789, logMessage: 'sftp: connection to backup.a-storage-provider-with-a-name-that-goes-on.example refused' },
  ],
  '/admin/snapshots/schedules': [
    { id: 'ss-1', name: 'Every night', destinationId: 'bd-1', accountIds: ['a-1'], schedule: '0 2 * * *', includeServer: true, keepLast: 7, keepDaily: 7, keepWeekly: 4, keepMonthly: 6, enabled: true, lastRun: at, lastStatus: 'success' },
  ],
  '/admin/snapshots/runs': [
    { id: 'sr-1', scheduleId: 'ss-1', scheduleName: 'Every night', destinationId: 'bd-1', trigger: 'schedule', target: 'server', startedAt: at, finishedAt: at, status: 'success', message: 'kept 7 snapshots', newBytes: 1234567 },
  ],
};

const cronJobs = { username: 'shopclient', jobs: ['*/5 * * * * /usr/bin/php /home/shopclient/public_html/a-served-folder-with-a-long-name/wp-cron.php --quiet'] };
const folderItems = [
  { name: 'a-file-with-a-name-that-goes-on-and-on-for-quite-a-while.tar.gz', size: 123456789, isDir: false, modTime: at },
  { name: 'public_html', size: 4096, isDir: true, modTime: at },
];
const clientBackups = [
  { destinationId: 'bd-1', destinationName: 'Off-site storage', snapshots: [{ id: 'sn-1-0f8c2d9e-5b1a-4c57-9d3e-7a61f0b2c4d8', kind: 'account', username: 'shopclient', createdAt: at, status: 'success', files: 1234, bytes: 123456789, newBytes: 12345, databases: 2 }] },
];

// Many sites, so that the last one's buttons are far below the top of the page.
const manySites = Array.from({ length: 12 }, (_, index) => ({
  ...siteRows[0],
  id: `d-${index + 1}`,
  name: `site-${index + 1}.example`,
  type: index === 0 ? 'primary' : 'addon',
  sslStatus: 'none',
  sslExpires: null,
}));

async function mockApi(page, answers) {
  await page.route('**/api/**', (route) => {
    const request = route.request();
    const address = new URL(request.url()).pathname.replace(/^\/api/, '');
    const answer = answers[`${request.method()} ${address}`] ?? answers[address];
    if (typeof answer === 'function') {
      const [status, body] = answer(request);
      return json(route, status, body);
    }
    if (answer !== undefined) {
      return json(route, 200, answer);
    }
    return json(route, 404, { error: 'API endpoint not found' });
  });
}

describe('panel frame', () => {
  let panel;
  let browser;

  before(async () => {
    panel = await startPanel();
    browser = await startBrowser();
  });

  after(async () => {
    await browser?.close();
    await panel?.stop();
  });

  async function openPage(size = PHONE) {
    const page = await browser.context.newPage();
    await page.setViewportSize(size);
    return page;
  }

  const adminAnswers = {
    '/auth/me': admin,
    '/admin/audit': auditEntries,
    '/admin/accounts': hostingAccounts,
    '/admin/packages': hostingPackages,
    '/admin/domains': siteRows,
    '/admin/domains/d-1/dns': zoneRecords,
    '/admin/security/2fa-policy': { requireAdmin2FA: false },
    'POST /auth/2fa/setup': { secret: 'JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP', uri: 'otpauth://totp/Korvel:admin', qr: tinyPng },
  };
  Object.assign(adminAnswers, listAnswers, { '/admin/cron': cronJobs, '/admin/files': folderItems });
  const clientAnswers = {
    '/auth/me': client,
    '/account': account,
    '/domains': siteRows,
    '/domains/d-1/dns': zoneRecords,
    '/cron': cronJobs,
    '/databases': { ...listAnswers['/admin/databases'], prefix: 'shopclient_' },
    '/files': folderItems,
    '/my-backups': clientBackups,
  };

  // Every screen of both roles, with the heading that shows it is in place; `table` marks the
  // screens whose lists have actions on each row.
  const screens = [
    { path: '/admin/', answers: adminAnswers, ready: `Welcome back, ${admin.username}` },
    { path: '/admin/accounts/', answers: adminAnswers, ready: 'Accounts', table: true },
    { path: '/admin/packages/', answers: adminAnswers, ready: 'Packages', table: true },
    { path: '/admin/domains/', answers: adminAnswers, ready: 'Domains', table: true },
    { path: '/admin/files/', answers: adminAnswers, ready: 'File manager' },
    { path: '/admin/databases/', answers: adminAnswers, ready: 'MySQL databases', table: true },
    { path: '/admin/cron/', answers: adminAnswers, ready: 'Cron jobs', table: true },
    { path: '/admin/dns/', answers: adminAnswers, ready: 'DNS zones', table: true },
    { path: '/admin/ssl/', answers: adminAnswers, ready: 'SSL certificates', table: true },
    { path: '/admin/server/', answers: adminAnswers, ready: 'Server status' },
    { path: '/admin/terminal/', answers: adminAnswers, ready: 'Terminal' },
    { path: '/admin/php/', answers: adminAnswers, ready: 'PHP versions', table: true },
    { path: '/admin/php-ini/', answers: adminAnswers, ready: 'PHP configuration' },
    { path: '/admin/backups/', answers: adminAnswers, ready: 'Remote backups', table: true },
    { path: '/admin/snapshots/', answers: adminAnswers, ready: 'Snapshots', table: true },
    { path: '/admin/transfer/', answers: adminAnswers, ready: 'Site transfer' },
    { path: '/admin/settings/', answers: adminAnswers, ready: 'Panel settings' },
    { path: '/admin/password/', answers: adminAnswers, ready: 'Change password' },
    { path: '/admin/audit/', answers: adminAnswers, ready: 'Audit logs' },
    { path: '/client/', answers: clientAnswers, ready: 'Welcome, shopclient' },
    { path: '/client/domains/', answers: clientAnswers, ready: 'My domains', table: true },
    { path: '/client/dns/', answers: clientAnswers, ready: 'DNS zones', table: true },
    { path: '/client/domains/d-1/dns/', answers: clientAnswers, ready: 'DNS zone of', table: true },
    { path: '/client/files/', answers: clientAnswers, ready: 'File manager', table: true },
    { path: '/client/databases/', answers: clientAnswers, ready: 'MySQL databases', table: true },
    { path: '/client/cron/', answers: clientAnswers, ready: 'Cron jobs', table: true },
    { path: '/client/backups/', answers: clientAnswers, ready: 'Backups', table: true },
    { path: '/client/password/', answers: clientAnswers, ready: 'Change password' },
  ];

  // Opens a screen and waits until the lists that load after its heading are in place.
  async function openScreen(page, { path, answers, ready, open }) {
    await mockApi(page, answers);
    await page.goto(`${panel.url}${path}`);
    if (open) {
      await page.getByRole('button', { name: open, exact: true }).click();
    }
    await page.getByRole('heading', { name: ready }).first().waitFor();
    await page.waitForFunction(() => document.querySelectorAll('[aria-busy="true"], .spinner').length === 0);
  }

  for (const { path, answers, ready, open } of [
    { path: '/login/', answers: { '/auth/me': () => [401, { error: 'Not logged in' }] }, ready: 'Log in to Korvel' },
    ...screens,
    { path: '/client/', answers: { ...clientAnswers, '/auth/me': clientWithLongName }, ready: `Welcome, ${clientWithLongName.username}` },
    { path: '/two-factor/', answers: adminAnswers, ready: 'Two-factor login' },
    { path: '/two-factor/', answers: { ...adminAnswers, '/auth/me': { ...admin, twoFactorSetupRequired: true } }, ready: 'Scan the code with your authenticator app' },
    { path: '/admin/accounts/', answers: adminAnswers, ready: 'New hosting account', open: 'New account' },
    { path: '/admin/packages/', answers: adminAnswers, ready: 'New package', open: 'New package' },
    { path: '/admin/dns/', answers: adminAnswers, ready: 'New record for', open: 'Add record' },
    { path: '/not-found/', answers: adminAnswers, ready: 'Page not found' },
  ]) {
    it(`fits ${path} (${ready}) on a ${PHONE.width} px screen`, async () => {
      const page = await openPage();
      try {
        await openScreen(page, { path, answers, ready, open });
        const { scrollWidth, innerWidth } = await page.evaluate(() => ({
          scrollWidth: document.documentElement.scrollWidth,
          innerWidth: window.innerWidth,
        }));
        assert.ok(scrollWidth <= innerWidth, `${path} is ${scrollWidth} px wide on a ${innerWidth} px screen`);
        // Phones zoom into a focused field whose text is under 16 px, and the page then spills.
        const small = await page.evaluate(() =>
          Array.from(document.querySelectorAll('input:not([type="hidden"]), select, textarea'))
            .filter((field) => field.getClientRects().length > 0 && !['checkbox', 'radio'].includes(field.type))
            .filter((field) => parseFloat(getComputedStyle(field).fontSize) < 16)
            .map((field) => field.id || field.name || field.type),
        );
        assert.deepEqual(small, [], `fields with text under 16 px on ${path}`);
      } finally {
        await page.close();
      }
    });
  }

  for (const screen of screens.filter(({ table }) => table)) {
    it(`keeps every row's actions in reach on ${screen.path} at ${DESKTOP.width} px`, async () => {
      const page = await openPage(DESKTOP);
      try {
        await openScreen(page, screen);
        await page.locator('.table-scroll tbody tr').first().waitFor();
        // A button is in reach when all of it lies inside the visible part of its table's box
        // and of the window, without scrolling the table sideways first.
        const outOfReach = await page.evaluate(() => {
          const hidden = [];
          for (const box of document.querySelectorAll('.table-scroll')) {
            const frame = box.getBoundingClientRect();
            const left = Math.max(0, frame.left + box.clientLeft);
            const right = Math.min(window.innerWidth, frame.left + box.clientLeft + box.clientWidth);
            for (const control of box.querySelectorAll('tbody button, tbody a[href]')) {
              const place = control.getBoundingClientRect();
              if (place.left < left - 0.5 || place.right > right + 0.5) {
                hidden.push(`${box.getAttribute('aria-label')}: ${control.getAttribute('aria-label') || control.textContent.trim()}`);
              }
            }
          }
          return hidden;
        });
        assert.deepEqual(outOfReach, [], `row actions out of reach on ${screen.path}`);
        assert.ok((await page.locator('.table-scroll tbody').locator('button, a[href]').count()) > 0, `no row actions on ${screen.path}`);
      } finally {
        await page.close();
      }
    });
  }

  it('breaks no short word and keeps long ids to one line in the audit log at desktop size', async () => {
    const page = await openPage(DESKTOP);
    try {
      await openScreen(page, screens.find(({ path }) => path === '/admin/audit/'));
      const table = page.getByRole('region', { name: 'Audit log entries' });
      await table.locator('tbody tr').first().waitFor();
      // A cell's text that wraps is split between words only.
      const broken = await table.evaluate((region) => {
        const found = [];
        for (const cell of region.querySelectorAll('tbody td')) {
          const walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
          for (let node = walker.nextNode(); node; node = walker.nextNode()) {
            const words = node.textContent.matchAll(/\S+/g);
            for (const word of words) {
              const range = document.createRange();
              range.setStart(node, word.index);
              range.setEnd(node, word.index + word[0].length);
              const lines = new Set(Array.from(range.getClientRects(), (rect) => Math.round(rect.top)));
              if (lines.size > 1 && word[0].length <= 40) {
                found.push(word[0]);
              }
            }
          }
        }
        return found;
      });
      assert.deepEqual(broken, []);
      const target = table.locator('tbody tr').first().locator('td[data-label="Target"] [title]');
      assert.equal(await target.getAttribute('title'), auditEntries[0].targetId);
      const lines = await target.evaluate((element) => new Set(Array.from(element.getClientRects(), (rect) => Math.round(rect.top))).size);
      assert.equal(lines, 1);
    } finally {
      await page.close();
    }
  });

  for (const { size, path, answers, button, shown } of [
    {
      size: PHONE,
      path: '/client/domains/',
      answers: { '/domains': manySites, 'POST /domains/d-12/ssl': () => [502, { error: 'The certificate authority did not answer' }] },
      button: 'Request a certificate for site-12.example',
      shown: 'No certificate for site-12.example',
    },
    {
      size: DESKTOP,
      path: '/admin/domains/',
      answers: { '/admin/domains': manySites, 'POST /admin/domains/d-12/ssl': { message: 'Certificate issued' } },
      button: 'Request a certificate for site-12.example',
      shown: 'site-12.example: Certificate issued',
    },
  ]) {
    it(`shows the answer to a row's action in sight on ${path} at ${size.width} px`, async () => {
      const page = await openPage(size);
      try {
        const base = path.startsWith('/admin/') ? adminAnswers : clientAnswers;
        await mockApi(page, { ...base, ...answers });
        await page.goto(`${panel.url}${path}`);
        await page.getByRole('button', { name: button }).click();
        const answer = page.locator('[role="alert"], [role="status"]').filter({ hasText: shown });
        await answer.waitFor();
        const place = await answer.evaluate((element) => {
          const rect = element.getBoundingClientRect();
          return { top: rect.top, bottom: rect.bottom, height: window.innerHeight };
        });
        assert.ok(place.top >= 0 && place.bottom <= place.height, `the answer is at ${place.top}..${place.bottom} on a ${place.height} px high window`);
        // It can be put away, and the next answer shows again.
        await page.getByRole('button', { name: 'Dismiss message' }).click();
        await answer.waitFor({ state: 'detached' });
      } finally {
        await page.close();
      }
    });
  }

  it('shows table rows as labelled cards on a phone', async () => {
    const page = await openPage();
    try {
      await mockApi(page, adminAnswers);
      await page.goto(`${panel.url}/admin/audit/`);
      const cell = page.getByRole('region', { name: 'Audit log entries' }).locator('td[data-label="IP address"]').first();
      await cell.waitFor();
      const shown = await cell.evaluate((td) => ({
        label: getComputedStyle(td, '::before').content,
        header: getComputedStyle(td.closest('table').querySelector('thead')).position,
      }));
      assert.equal(shown.label, '"IP address"');
      assert.equal(shown.header, 'absolute', 'the column headers give way to the labels');
    } finally {
      await page.close();
    }
  });

  it('keeps the closed menu drawer out of reach and moves focus into it when opened', async () => {
    const page = await openPage();
    try {
      await mockApi(page, adminAnswers);
      await page.goto(`${panel.url}/admin/settings/`);
      await page.getByRole('heading', { name: 'Panel settings' }).waitFor();

      // Walk the whole Tab order once; nothing inside the closed drawer may take focus.
      const reached = [];
      for (let step = 0; step < 40; step += 1) {
        await page.keyboard.press('Tab');
        const where = await page.evaluate(() => {
          const active = document.activeElement;
          return { inDrawer: Boolean(active?.closest('#sidebar')), text: active?.textContent?.trim() ?? '', body: active === document.body };
        });
        if (where.inDrawer) {
          reached.push(where.text);
        }
      }
      assert.deepEqual(reached, [], 'links of the closed drawer took focus');
      const focusable = await page.evaluate(() =>
        Array.from(document.querySelectorAll('#sidebar a, #sidebar button')).filter((element) => {
          element.focus();
          return document.activeElement === element;
        }).length,
      );
      assert.equal(focusable, 0, 'elements of the closed drawer can be focused');

      const toggle = page.getByRole('button', { name: 'Menu', exact: true });
      await toggle.click();
      await page.waitForFunction(() => document.activeElement?.closest('#sidebar') !== null);
      const close = page.getByRole('button', { name: 'Close menu' });
      assert.ok(await close.isVisible(), 'the open drawer has a close button');
      assert.ok(await toggle.isVisible(), 'the toggle stays in view');
      assert.equal(await toggle.evaluate((button) => {
        const box = button.getBoundingClientRect();
        return document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2) === button || button.contains(document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2));
      }), true, 'the open drawer covers its toggle');

      await page.keyboard.press('Escape');
      await page.waitForFunction(() => document.activeElement?.getAttribute('aria-controls') === 'sidebar');
      assert.equal(await toggle.getAttribute('aria-expanded'), 'false');

      await toggle.click();
      await close.click();
      assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-controls')), 'sidebar');
    } finally {
      await page.close();
    }
  });

  it('returns to the page it was on after a lost session and a new log-in', async () => {
    const page = await openPage();
    let loggedIn = true;
    try {
      await mockApi(page, {
        ...adminAnswers,
        '/auth/me': () => (loggedIn ? [200, admin] : [401, { error: 'Not logged in' }]),
        '/admin/audit': () => (loggedIn ? [200, auditEntries] : [401, { error: 'Not logged in' }]),
        'POST /auth/login': () => {
          loggedIn = true;
          return [200, { user: admin }];
        },
      });
      await page.goto(`${panel.url}/admin/settings/`);
      await page.getByRole('heading', { name: 'Panel settings' }).waitFor();
      loggedIn = false;
      await page.getByRole('button', { name: 'Menu', exact: true }).click();
      await page.getByRole('navigation', { name: 'Main menu' }).getByRole('link', { name: 'Audit logs' }).click();

      await page.waitForURL((url) => url.pathname === '/login/');
      await page.getByText('Your session has ended').waitFor();
      await page.getByLabel('User name').fill('admin');
      await page.getByLabel('Password').fill('secret password');
      await page.getByRole('button', { name: 'Log in' }).click();
      await page.waitForURL(`${panel.url}/admin/audit/`);
      await page.getByRole('region', { name: 'Audit log entries' }).waitFor();
    } finally {
      await page.close();
    }
  });

  for (const next of ['https://example.com/', '//example.com/admin/', '/\\example.com/', 'javascript:alert(1)', '/login/']) {
    it(`ignores next=${next} after a log-in and goes to the dashboard`, async () => {
      const page = await openPage();
      let loggedIn = false;
      try {
        await mockApi(page, {
          ...adminAnswers,
          '/auth/me': () => (loggedIn ? [200, admin] : [401, { error: 'Not logged in' }]),
          'POST /auth/login': () => {
            loggedIn = true;
            return [200, { user: admin }];
          },
        });
        await page.goto(`${panel.url}/login/?next=${encodeURIComponent(next)}`);
        await page.getByLabel('User name').fill('admin');
        await page.getByLabel('Password').fill('secret password');
        await page.getByRole('button', { name: 'Log in' }).click();
        await page.waitForURL(`${panel.url}/admin/`);
      } finally {
        await page.close();
      }
    });
  }

  for (const [user, home] of [
    [admin, '/admin/'],
    [client, '/client/'],
  ]) {
    it(`sends a logged-in ${user.role} who opens the log-in page to ${home}`, async () => {
      const page = await openPage();
      try {
        await mockApi(page, { ...adminAnswers, ...clientAnswers, '/auth/me': user });
        await page.goto(`${panel.url}/login/`);
        await page.waitForURL(`${panel.url}${home}`);
      } finally {
        await page.close();
      }
    });
  }

  it('shows a failed audit load as the error alone, with a way to try again', async () => {
    const page = await openPage({ width: 1440, height: 900 });
    let failing = true;
    try {
      await mockApi(page, {
        ...adminAnswers,
        '/admin/audit': () => (failing ? [500, { error: 'database is locked' }] : [200, auditEntries]),
      });
      await page.goto(`${panel.url}/admin/audit/`);
      await page.getByRole('alert').filter({ hasText: 'database is locked' }).waitFor();
      assert.equal(await page.getByText('No audit entries yet').count(), 0);
      failing = false;
      await page.getByRole('button', { name: 'Try again' }).click();
      await page.getByRole('region', { name: 'Audit log entries' }).waitFor();
      assert.equal(await page.getByRole('alert').count(), 0);
    } finally {
      await page.close();
    }
  });

  it('shows the new two-factor requirement on the dashboard once the policy is saved', async () => {
    const page = await openPage({ width: 1440, height: 900 });
    let required = false;
    try {
      await mockApi(page, {
        ...adminAnswers,
        '/auth/me': () => [200, { ...admin, twoFactorEnabled: true, twoFactorRequired: required }],
        'GET /admin/security/2fa-policy': () => [200, { requireAdmin2FA: required }],
        'POST /admin/security/2fa-policy': (request) => {
          required = JSON.parse(request.postData()).requireAdmin2FA;
          return [200, { requireAdmin2FA: required }];
        },
      });
      await page.goto(`${panel.url}/admin/settings/`);
      await page.getByRole('switch', { name: 'Require two-factor login for administrators' }).check();
      await page.getByRole('region', { name: 'Administrator two-factor login' }).getByRole('button', { name: 'Save' }).click();
      await page.getByText('Two-factor login is now required for administrators.').waitFor();
      await page.getByRole('navigation', { name: 'Main menu' }).getByRole('link', { name: 'Dashboard' }).click();
      const fact = page.locator('.facts > div').filter({ hasText: 'Required for administrators' }).locator('dd');
      await fact.waitFor();
      assert.match(await fact.textContent(), /^Yes/);
    } finally {
      await page.close();
    }
  });

  it('keeps focus on the first field after a refused log-in and announces the refusal', async () => {
    const page = await openPage();
    try {
      await mockApi(page, {
        '/auth/me': () => [401, { error: 'Not logged in' }],
        'POST /auth/login': () => [401, { error: 'Invalid username or password' }],
      });
      await page.goto(`${panel.url}/login/`);
      await page.getByLabel('User name').fill('admin');
      await page.getByLabel('Password').fill('wrong');
      await page.getByLabel('Password').press('Enter');
      await page.getByRole('alert').filter({ hasText: 'Invalid username or password' }).waitFor();
      await page.waitForFunction(() => document.activeElement?.id === 'login-username');
    } finally {
      await page.close();
    }
  });

  it('moves focus to the first field in error after an empty submit', async () => {
    const page = await openPage();
    try {
      await mockApi(page, adminAnswers);
      await page.goto(`${panel.url}/admin/password/`);
      await page.getByLabel('New password', { exact: true }).fill('long enough new password');
      await page.getByRole('button', { name: 'Change password' }).click();
      await page.waitForFunction(() => document.activeElement?.id === 'pw-current');
      assert.equal(await page.getByLabel('Current password').getAttribute('aria-invalid'), 'true');
    } finally {
      await page.close();
    }
  });

  it('starts a destructive confirmation on Cancel', async () => {
    const page = await openPage({ width: 1440, height: 900 });
    try {
      await mockApi(page, {
        ...adminAnswers,
        '/auth/me': { ...admin, twoFactorEnabled: true, twoFactorRequired: true },
        'GET /admin/security/2fa-policy': { requireAdmin2FA: true },
      });
      await page.goto(`${panel.url}/admin/settings/`);
      await page.getByRole('switch', { name: 'Require two-factor login for administrators' }).uncheck();
      await page.getByRole('region', { name: 'Administrator two-factor login' }).getByRole('button', { name: 'Save' }).click();
      const dialog = page.getByRole('dialog');
      await dialog.waitFor();
      await page.waitForFunction(() => document.activeElement?.textContent === 'Cancel');
      await page.keyboard.press('Enter');
      await dialog.waitFor({ state: 'detached' });
      assert.equal(await page.getByText('Two-factor login is now optional for administrators.').count(), 0);
    } finally {
      await page.close();
    }
  });

  it('lets no page request leave this machine', () => {
    assert.deepEqual(browser.offHost, []);
    assert.deepEqual(browser.pageErrors, []);
  });
});
