// The file manager end to end in Debian's Chromium against the real executable (development form):
// the administrator opens an account's home, then the account's client uploads a file, edits and
// saves it, packs and unpacks its folder, searches and replaces in it, and uses the git panel.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { startBrowser, startPanel } from './harness.mjs';

describe('file manager', () => {
  let panel;
  let browser;
  let page;

  const username = 'fmclient';
  const domain = 'fmclient.test';
  const clientPassword = 'files client password 1';

  before(async () => {
    panel = await startPanel();
    browser = await startBrowser();
    // Uploads, archives and git runs share the machine with other builds and tests.
    browser.context.setDefaultTimeout(30_000);
    browser.context.setDefaultNavigationTimeout(30_000);
    page = browser.page;
  });

  after(async () => {
    await browser?.close();
    await panel?.stop();
  });

  const listing = () => page.getByRole('region', { name: 'Folder contents' });
  const entryRow = (name) => listing().getByRole('row').filter({ has: page.getByRole('link', { name, exact: true }) });
  const outcome = (text) => page.getByRole('status').filter({ hasText: text });

  async function logIn(user, password) {
    await page.goto(`${panel.url}/login/`);
    await page.getByLabel('User name').fill(user);
    await page.getByLabel('Password').fill(password);
    await page.getByRole('button', { name: 'Log in' }).click();
  }

  async function openFileManager(area) {
    await page.getByRole('navigation', { name: 'Main menu' }).getByRole('link', { name: 'File manager', exact: true }).click();
    await page.waitForURL(`${panel.url}/${area}/files/`);
  }

  async function openFolder(name) {
    await entryRow(name).getByRole('link', { name, exact: true }).click();
    await page.getByRole('navigation', { name: 'Folder path' }).getByText(name, { exact: true }).waitFor();
    await listing().or(page.getByText('This folder is empty')).first().waitFor();
  }

  async function goHome() {
    await page.getByRole('navigation', { name: 'Folder path' }).getByRole('link', { name: 'Home' }).click();
    await page.waitForURL(`${panel.url}/client/files/`);
    await listing().waitFor();
  }

  // The editor is a plain text area until CodeMirror has loaded; typing waits for the real one.
  async function editorText(name) {
    await page.locator('.code-editor[data-loaded="true"]').waitFor();
    return page.getByRole('textbox', { name: `Contents of ${name}` });
  }

  it('logs the administrator in and makes a hosting account', async () => {
    // The administrator's first log-in also passes the two-factor set-up page, which other tests
    // cover: here it goes through the API in the browser's session.
    const password = panel.initialPassword();
    await page.goto(`${panel.url}/login/`);
    const steps = await page.evaluate(async (password) => {
      const post = async (path, body) => {
        const answer = await fetch(`/api${path}`, {
          method: 'POST',
          headers: { 'X-Requested-With': 'korvel', 'Content-Type': 'application/json' },
          body: JSON.stringify(body),
        });
        return answer.status;
      };
      return [await post('/auth/login', { username: 'admin', password, otp: '' }), await post('/auth/2fa/skip', { password })];
    }, password);
    assert.deepEqual(steps, [200, 200]);
    await page.goto(`${panel.url}/admin/`);
    await page.getByRole('navigation', { name: 'Main menu' }).waitFor();
    // The log-in just made counts as a fresh confirmation, so the creation needs no prompt.
    const created = await page.evaluate(
      async ({ username, domain, clientPassword }) => {
        const headers = { 'X-Requested-With': 'korvel', 'Content-Type': 'application/json' };
        const packages = await (await fetch('/api/admin/packages', { headers })).json();
        const answer = await fetch('/api/admin/accounts', {
          method: 'POST',
          headers,
          body: JSON.stringify({ username, domain, email: `owner@${domain}`, password: clientPassword, packageId: packages[0].id }),
        });
        return { status: answer.status, body: await answer.json() };
      },
      { username, domain, clientPassword },
    );
    assert.equal(created.status, 201, JSON.stringify(created.body));
    assert.equal(created.body.username, username);
  });

  it("shows the administrator the chosen account's home", async () => {
    await openFileManager('admin');
    await page.getByText('Its home folder opens here.').waitFor();
    await page.getByLabel('Account', { exact: true }).selectOption({ label: `${username} (${domain})` });
    await page.waitForURL(/\/admin\/files\/\?accountId=/);
    await listing().or(page.getByText('This folder is empty')).first().waitFor();
    await page.getByRole('button', { name: 'New folder' }).click();
    const dialog = page.getByRole('dialog', { name: 'New folder' });
    await dialog.getByLabel('Folder name').fill('from-admin');
    await dialog.getByRole('button', { name: 'Create folder' }).click();
    await outcome('from-admin: Created successfully').waitFor();
    await entryRow('from-admin').waitFor();
  });

  it('refuses an upload into an account over its disk quota, and still lists and deletes there', async () => {
    const made = await page.evaluate(async () => {
      const headers = { 'X-Requested-With': 'korvel', 'Content-Type': 'application/json' };
      const plan = await fetch('/api/admin/packages', {
        method: 'POST',
        headers,
        body: JSON.stringify({ name: 'One megabyte', diskQuotaMB: 1, bandwidthMB: 0, maxDomains: 1, maxSubdomains: 0, maxDNSRecords: 0, maxEmails: 0, price: 0 }),
      });
      const planId = (await plan.json()).id;
      const account = await fetch('/api/admin/accounts', {
        method: 'POST',
        headers,
        body: JSON.stringify({ username: 'fmquota', domain: 'fmquota.test', email: 'owner@fmquota.test', password: 'quota client password 1', packageId: planId }),
      });
      return { status: account.status, id: (await account.json()).id };
    });
    assert.equal(made.status, 201);
    await page.goto(`${panel.url}/admin/files/?accountId=${made.id}`);
    const upload = async (name, bytes) => {
      await page.getByRole('group', { name: 'Folder actions' }).getByRole('button', { name: 'Upload' }).click();
      const dialog = page.getByRole('dialog', { name: 'Upload files' });
      await dialog.getByLabel('Files to upload').setInputFiles({ name, mimeType: 'application/octet-stream', buffer: Buffer.alloc(bytes, 'q') });
      await dialog.getByRole('button', { name: 'Upload', exact: true }).click();
      return dialog;
    };
    const first = await upload('filler.bin', 3 * 1024 * 1024);
    await outcome('filler.bin: File uploaded successfully').waitFor({ timeout: 60_000 });
    await first.getByRole('button', { name: 'Close' }).click();
    const measured = await page.evaluate(async () => {
      const answer = await fetch('/api/admin/accounts/recalculate-usage', { method: 'POST', headers: { 'X-Requested-With': 'korvel' } });
      return answer.json();
    });
    assert.ok(measured.find((row) => row.username === 'fmquota').diskUsedMB >= 1, JSON.stringify(measured));

    const refused = await upload('more.bin', 2 * 1024 * 1024);
    await refused.getByRole('alert').filter({ hasText: 'Disk quota exceeded for this account' }).waitFor({ timeout: 60_000 });
    await refused.getByRole('button', { name: 'Close' }).click();
    // Reading and deleting still work over the quota.
    await entryRow('filler.bin').getByRole('button', { name: 'Delete filler.bin' }).click();
    await page.getByRole('dialog', { name: 'Delete filler.bin?' }).getByRole('button', { name: 'Delete' }).click();
    await outcome('filler.bin: Deleted successfully').waitFor();
    assert.equal(await entryRow('more.bin').count(), 0);
  });

  it('logs the client in', async () => {
    await browser.context.clearCookies();
    await logIn(username, clientPassword);
    await page.waitForURL(`${panel.url}/client/`);
    await openFileManager('client');
    await entryRow('from-admin').waitFor();
  });

  it('creates a folder and uploads a file into it with a progress bar', async () => {
    await page.getByRole('button', { name: 'New folder' }).click();
    const create = page.getByRole('dialog', { name: 'New folder' });
    await create.getByLabel('Folder name').fill('site');
    await create.getByRole('button', { name: 'Create folder' }).click();
    await entryRow('site').waitFor();
    await openFolder('site');

    await page.getByRole('group', { name: 'Folder actions' }).getByRole('button', { name: 'Upload' }).click();
    const upload = page.getByRole('dialog', { name: 'Upload files' });
    await upload.getByLabel('Files to upload').setInputFiles({ name: 'hello.txt', mimeType: 'text/plain', buffer: Buffer.from('hello world\nsecond line\n') });
    await upload.getByRole('button', { name: 'Upload', exact: true }).click();
    const bar = upload.getByRole('progressbar', { name: 'Upload of hello.txt' });
    await upload.locator('.files-upload.is-done').waitFor();
    assert.equal(await bar.getAttribute('value'), '100');
    await outcome('hello.txt: File uploaded successfully').waitFor();
    await upload.getByRole('button', { name: 'Close' }).click();
    await upload.waitFor({ state: 'detached' });
    assert.equal(await entryRow('hello.txt').locator('td[data-label="Size"]').textContent(), '24 B');
  });

  it('edits the file in the editor and saves it', async () => {
    await entryRow('hello.txt').getByRole('link', { name: 'hello.txt' }).click();
    await page.waitForURL(/\/client\/files\/edit\/\?path=site%2Fhello\.txt$/);
    const text = await editorText('hello.txt');
    assert.match(await text.textContent(), /hello world/);
    await text.fill('edited text\n');
    await page.getByText('Changes not saved').waitFor();
    await page.getByRole('link', { name: 'Back to folder' }).click();
    const leave = page.getByRole('dialog', { name: 'Leave without saving?' });
    await leave.getByRole('button', { name: 'Cancel' }).click();
    await leave.waitFor({ state: 'detached' });
    assert.match(page.url(), /\/client\/files\/edit\//);
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await outcome('File saved successfully').waitFor();

    await page.reload();
    const reopened = await editorText('hello.txt');
    assert.match(await reopened.textContent(), /^edited text/);
    assert.doesNotMatch(await reopened.textContent(), /hello world/);
  });

  it('refuses to open a file over 2 MB in the editor and says why', async () => {
    await page.getByRole('link', { name: 'Back to folder' }).click();
    await page.waitForURL(/\/client\/files\/\?path=site$/);
    await page.getByRole('group', { name: 'Folder actions' }).getByRole('button', { name: 'Upload' }).click();
    const upload = page.getByRole('dialog', { name: 'Upload files' });
    await upload.getByLabel('Files to upload').setInputFiles({ name: 'big.log', mimeType: 'text/plain', buffer: Buffer.alloc(2 * 1024 * 1024 + 1, 'x') });
    await upload.getByRole('button', { name: 'Upload', exact: true }).click();
    await outcome('big.log: File uploaded successfully').waitFor({ timeout: 60_000 });
    await upload.getByRole('button', { name: 'Close' }).click();
    await entryRow('big.log').getByRole('link', { name: 'big.log' }).click();
    await page.getByRole('alert').filter({ hasText: 'File is too large to edit in browser (max 2MB)' }).waitFor();
    await page.getByRole('link', { name: 'Back to folder' }).click();
    await entryRow('big.log').getByRole('button', { name: 'Delete big.log' }).click();
    await page.getByRole('dialog', { name: 'Delete big.log?' }).getByRole('button', { name: 'Delete' }).click();
    await outcome('big.log: Deleted successfully').waitFor();
  });

  it('zips the folder, and unzips it again after the folder is gone', async () => {
    await goHome();
    await entryRow('site').getByRole('checkbox', { name: 'Select site' }).check();
    await page.getByRole('button', { name: 'Compress (1)' }).click();
    const pack = page.getByRole('dialog', { name: 'Compress' });
    assert.equal(await pack.getByLabel('Archive name').inputValue(), 'site.zip');
    await pack.getByRole('button', { name: 'Compress' }).click();
    await outcome('site.zip: Archive successfully compressed').waitFor();
    await entryRow('site.zip').waitFor();

    await entryRow('site').getByRole('button', { name: 'Delete site' }).click();
    const sure = page.getByRole('dialog', { name: 'Delete site?' });
    assert.match(await sure.textContent(), /everything in it/);
    await sure.getByRole('button', { name: 'Delete' }).click();
    await outcome('site: Deleted successfully').waitFor();
    await entryRow('site').waitFor({ state: 'detached' });

    await entryRow('site.zip').getByRole('button', { name: 'Unzip site.zip' }).click();
    await page.getByRole('dialog', { name: 'Unzip site.zip?' }).getByRole('button', { name: 'Unzip' }).click();
    await outcome('site.zip: Archive successfully unzipped').waitFor();
    await openFolder('site');
    await entryRow('hello.txt').waitFor();
  });

  async function newFile(name) {
    await page.getByRole('button', { name: 'New file' }).click();
    const create = page.getByRole('dialog', { name: 'New file' });
    await create.getByLabel('File name').fill(name);
    await create.getByRole('button', { name: 'Create file' }).click();
    await entryRow(name).waitFor();
  }

  it('renames within the folder and keeps an entry already of the new name', async () => {
    await newFile('contact.html');
    await newFile('about.html');
    await entryRow('contact.html').getByRole('button', { name: 'Rename contact.html' }).click();
    const dialog = page.getByRole('dialog', { name: 'Rename contact.html' });
    const field = dialog.getByLabel('New name');
    assert.equal(await field.inputValue(), 'contact.html');
    const rename = dialog.getByRole('button', { name: 'Rename', exact: true });

    await field.fill('../contact.html');
    await rename.click();
    await dialog.getByText('A name cannot contain "/"').waitFor();
    await field.fill('about.html');
    await rename.click();
    await dialog.getByText('A file or folder with that name already exists').waitFor();

    await field.fill('contact-us.html');
    await rename.click();
    await outcome('contact.html: Renamed/moved successfully').waitFor();
    await entryRow('contact-us.html').waitFor();
    assert.equal(await entryRow('contact.html').count(), 0);
    assert.equal(await entryRow('about.html').count(), 1);
  });

  it('gives a phone check boxes it can tap to select and compress', async () => {
    await page.setViewportSize({ width: 390, height: 844 });
    try {
      const box = entryRow('about.html').getByRole('checkbox', { name: 'Select about.html' });
      const size = await box.boundingBox();
      assert.ok(size && size.width >= 24 && size.height >= 24, JSON.stringify(size));
      await box.check();
      await page.getByRole('button', { name: 'Compress (1)' }).click();
      const pack = page.getByRole('dialog', { name: 'Compress' });
      await pack.getByLabel('Archive name').fill('about.zip');
      await pack.getByRole('button', { name: 'Compress' }).click();
      await outcome('about.zip: Archive successfully compressed').waitFor();
      await entryRow('about.zip').waitFor();
    } finally {
      await page.setViewportSize({ width: 1280, height: 900 });
    }
  });

  it('finds the text by content and replaces it', async () => {
    await goHome();
    await page.getByRole('button', { name: 'Search and replace' }).click();
    const card = page.getByRole('region', { name: 'Search and replace' });
    await card.getByLabel('Search for').fill('EDITED');
    await card.getByRole('button', { name: 'Search', exact: true }).click();
    const results = card.getByRole('region', { name: 'Search results' });
    const hit = results.getByRole('row').filter({ hasText: 'site/hello.txt' });
    await hit.waitFor();
    assert.equal(await hit.locator('td[data-label="Line"]').textContent(), '1');
    assert.equal(await hit.locator('td[data-label="Text"]').textContent(), 'edited text');
    await hit.getByRole('button', { name: 'Replace in site/hello.txt only' }).waitFor();

    await card.getByLabel('Replace "EDITED" with').fill('replaced');
    await card.getByRole('button', { name: 'Replace in 1 file' }).click();
    await page.getByRole('dialog', { name: 'Replace in 1 file?' }).getByRole('button', { name: 'Replace' }).click();
    await card.getByRole('status').filter({ hasText: 'Successfully processed 1 files' }).waitFor();
    assert.deepEqual(await card.getByRole('list', { name: 'Changed files' }).getByRole('listitem').allTextContents(), ['site/hello.txt: 1']);

    await page.goto(`${panel.url}/client/files/edit/?path=site/hello.txt`);
    const text = await editorText('hello.txt');
    assert.match(await text.textContent(), /^replaced text/);
  });

  it('runs git actions and a command on a folder, and keeps a token hidden', async () => {
    await page.goto(`${panel.url}/client/files/?path=site`);
    await page.getByRole('button', { name: 'Git', exact: true }).click();
    const card = page.getByRole('region', { name: 'Git', exact: true });
    const output = card.getByRole('region', { name: 'Git output' });
    const actions = card.getByRole('group', { name: 'Git actions' });

    await actions.getByRole('button', { name: 'Status' }).click();
    await output.getByText('Not a Git repository.', { exact: false }).waitFor();
    await actions.getByRole('button', { name: 'Init' }).click();
    await output.getByText('git init').waitFor();
    await actions.getByRole('button', { name: 'Status' }).click();
    await output.getByText(/hello\.txt/).waitFor();

    await card.getByLabel('Command').fill('echo "<b>$((6 * 7))</b>"');
    await card.getByRole('button', { name: 'Run command' }).click();
    await output.locator('pre', { hasText: '<b>42</b>' }).waitFor();

    await card.getByLabel('Repository URL').fill('https://git.example.test/org/site.git');
    await card.getByLabel('Access token').fill('token-that-stays-secret');
    await card.getByRole('button', { name: 'Save credentials' }).click();
    await card.getByText('Git credentials saved successfully').waitFor();
    assert.equal(await card.getByLabel('Access token').inputValue(), '****');
    assert.equal(await card.getByLabel('Repository URL').inputValue(), 'https://git.example.test/org/site.git');

    await card.getByRole('button', { name: 'Show deploy key' }).click();
    const key = card.getByLabel('Public deploy key');
    await key.waitFor();
    assert.match(await key.inputValue(), new RegExp(`^ssh-ed25519 \\S+ korvel-${username}-korvel_deploy_[0-9a-f]{12}$`));
  });

  it('lets no page request leave this machine', () => {
    assert.deepEqual(browser.offHost, []);
    assert.deepEqual(browser.pageErrors, []);
  });
});

// What the page sends, seen by intercepting its requests.
describe('file manager with supplied answers', () => {
  let panel;
  let browser;

  const client = {
    id: 'u-2',
    username: 'shopclient',
    email: 'owner@shop.test',
    role: 'client',
    accountId: 'a-1',
    twoFactorEnabled: false,
    twoFactorSetupRequired: false,
    twoFactorRequired: false,
    impersonating: false,
  };

  before(async () => {
    panel = await startPanel();
    browser = await startBrowser();
    browser.context.setDefaultTimeout(30_000);
  });

  after(async () => {
    await browser?.close();
    await panel?.stop();
  });

  it('sends an upload as the multipart form the panel reads: the folder, then the file under its name', async () => {
    const page = await browser.context.newPage();
    let sent = null;
    await page.route('**/api/**', (route) => {
      const request = route.request();
      const address = new URL(request.url());
      const key = `${request.method()} ${address.pathname}`;
      if (key === 'POST /api/files/upload') {
        sent = { type: request.headers()['content-type'] ?? '', csrf: request.headers()['x-requested-with'], body: request.postDataBuffer()?.toString('latin1') ?? '' };
        return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ message: 'File uploaded successfully' }) });
      }
      const answers = {
        'GET /api/auth/me': client,
        'GET /api/files': [{ name: 'public_html', size: 4096, isDir: true, modTime: '2026-03-14T09:26:53Z' }],
      };
      const body = answers[key];
      return route.fulfill({ status: body ? 200 : 404, contentType: 'application/json', body: JSON.stringify(body ?? { error: 'API endpoint not found' }) });
    });
    try {
      await page.goto(`${panel.url}/client/files/?path=public_html`);
      await page.getByRole('group', { name: 'Folder actions' }).getByRole('button', { name: 'Upload' }).click();
      const upload = page.getByRole('dialog', { name: 'Upload files' });
      await upload.getByLabel('Files to upload').setInputFiles({ name: 'index.php', mimeType: 'text/plain', buffer: Buffer.from('<?php echo 1;') });
      await upload.getByRole('button', { name: 'Upload', exact: true }).click();
      await page.getByRole('status').filter({ hasText: 'index.php: File uploaded successfully' }).waitFor();
      assert.equal(await upload.getByRole('progressbar', { name: 'Upload of index.php' }).getAttribute('value'), '100');
      assert.match(sent.type, /^multipart\/form-data; boundary=/);
      assert.equal(sent.csrf, 'korvel');
      assert.match(sent.body, /name="path"\r\n\r\npublic_html\r\n/);
      assert.match(sent.body, /name="file"; filename="index\.php"/);
      await upload.getByRole('button', { name: 'Close' }).click();
      await upload.waitFor({ state: 'detached' });
    } finally {
      await page.close();
    }
  });

  it('runs a git command once: Ctrl+Enter again while it runs sends nothing', async () => {
    const page = await browser.context.newPage();
    const commands = [];
    let release;
    const held = new Promise((resolve) => {
      release = resolve;
    });
    await page.route('**/api/**', async (route) => {
      const request = route.request();
      const address = new URL(request.url());
      const key = `${request.method()} ${address.pathname}`;
      if (key === 'POST /api/git/action') {
        const { command } = request.postDataJSON();
        commands.push(command);
        // The first command's answer waits until the test lets it go.
        if (commands.length === 1) {
          await held;
        }
        return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ output: `ran ${command}\n`, error: '' }) });
      }
      const answers = {
        'GET /api/auth/me': client,
        'GET /api/files': [{ name: 'index.php', size: 12, isDir: false, modTime: '2026-03-14T09:26:53Z' }],
        'GET /api/git/credentials': { repoUrl: '', gitUser: '', gitToken: '' },
      };
      const body = answers[key];
      return route.fulfill({ status: body ? 200 : 404, contentType: 'application/json', body: JSON.stringify(body ?? { error: 'API endpoint not found' }) });
    });
    try {
      await page.goto(`${panel.url}/client/files/?path=public_html`);
      await page.getByRole('button', { name: 'Git', exact: true }).click();
      const card = page.getByRole('region', { name: 'Git', exact: true });
      const output = card.getByRole('region', { name: 'Git output' });
      const command = card.getByLabel('Command');
      await command.fill('git log');
      await command.press('Control+Enter');
      await card.locator('button[aria-busy="true"]', { hasText: 'Run command' }).waitFor();
      await command.press('Control+Enter');
      release();
      await output.getByText('ran git log').waitFor();
      await card.locator('button[aria-busy="true"]').waitFor({ state: 'detached' });
      // Requests reach the route in the order they are sent: a second "git log" would come first.
      await command.fill('git status');
      await command.press('Control+Enter');
      await output.getByText('ran git status').waitFor();
      assert.deepEqual(commands, ['git log', 'git status']);
    } finally {
      release();
      await page.close();
    }
  });

  it('lets no page request leave this machine', () => {
    assert.deepEqual(browser.offHost, []);
    assert.deepEqual(browser.pageErrors, []);
  });
});
