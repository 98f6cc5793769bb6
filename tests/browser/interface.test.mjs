// The interface's own behaviour, independent of the authentication area: page folders, the
// not-found page, the API client's handling of "reauth_required" and "2fa_setup_required",
// server text shown as text, and no request leaving the machine. API answers the scenario needs
// are supplied by intercepting the page's requests.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { startBrowser, startPanel, totp } from './harness.mjs';

const admin = {
  id: 'u-1',
  username: 'admin',
  email: 'admin@localhost',
  role: 'superadmin',
  twoFactorEnabled: true,
  twoFactorSetupRequired: false,
  twoFactorRequired: true,
  impersonating: false,
};

function json(route, status, body) {
  return route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) });
}

describe('browser interface', () => {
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

  it('computes RFC 6238 codes in the test helper', () => {
    // RFC 6238 SHA-1 vector at T = 59 s (step 1): 94287082, last six digits.
    assert.equal(totp('GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ', 1), '287082');
  });

  it('serves every page folder with the bundle and sends an anonymous visitor to the log-in page', async () => {
    const { page } = browser;
    const answer = await page.goto(`${panel.url}/admin/accounts`);
    assert.equal(answer.status(), 200);
    // The log-in page carries the way back to the page asked for.
    await page.waitForURL((url) => url.pathname === '/login/');
    await page.getByRole('heading', { name: 'Log in to Korvel' }).waitFor();
    assert.match(await page.title(), /Korvel/);
  });

  it('routes an unknown page path like the root page, and keeps the not-found page at its folder', async () => {
    const { page } = browser;
    const answer = await page.goto(`${panel.url}/no/such/page`);
    assert.equal(answer.status(), 200);
    await page.waitForURL(`${panel.url}/login/`);
    await page.getByRole('heading', { name: 'Log in to Korvel' }).waitFor();

    await page.goto(`${panel.url}/not-found/`);
    await page.getByRole('heading', { name: 'Page not found' }).waitFor();
  });

  it('shows the not-found page for an unknown address reached inside the interface', async () => {
    const { page } = browser;
    await page.goto(`${panel.url}/login/`);
    await page.getByRole('heading', { name: 'Log in to Korvel' }).waitFor();
    await page.evaluate(() => {
      history.pushState(null, '', '/admin/no-such-screen/');
      dispatchEvent(new PopStateEvent('popstate'));
    });
    await page.getByRole('heading', { name: 'Page not found' }).waitFor();
  });

  it('removes the credentials an earlier interface kept in local storage', async () => {
    const { page } = browser;
    await page.goto(`${panel.url}/login/`);
    await page.evaluate(() => {
      localStorage.setItem('token', 'old-token');
      localStorage.setItem('user', '{"role":"superadmin"}');
      localStorage.setItem('theme', 'kept');
    });
    await page.reload();
    await page.getByRole('heading', { name: 'Log in to Korvel' }).waitFor();
    const left = await page.evaluate(() => [localStorage.getItem('token'), localStorage.getItem('user'), localStorage.getItem('theme')]);
    assert.deepEqual(left, [null, null, 'kept']);
  });

  it('shows server messages containing HTML as text', async () => {
    const page = await browser.context.newPage();
    try {
      await page.route('**/api/auth/login', (route) =>
        json(route, 401, { error: '<img src="x" id="injected" onerror="window.hit=1">Refused <b>now</b>' }),
      );
      await page.goto(`${panel.url}/login/`);
      await page.getByLabel('User name').fill('admin');
      await page.getByLabel('Password').fill('whatever');
      await page.getByRole('button', { name: 'Log in' }).click();
      const alert = page.getByRole('alert');
      await alert.waitFor();
      assert.equal((await alert.textContent()).trim(), '<img src="x" id="injected" onerror="window.hit=1">Refused <b>now</b>');
      assert.equal(await page.locator('#injected').count(), 0);
      assert.equal(await page.evaluate(() => window.hit), undefined);
    } finally {
      await page.close();
    }
  });

  it('asks for the password, then the code, on "reauth_required" and sends the call once more', async () => {
    const page = await browser.context.newPage();
    const calls = [];
    try {
      await page.route('**/api/**', async (route) => {
        const request = route.request();
        const address = new URL(request.url()).pathname;
        calls.push({
          method: request.method(),
          path: address,
          body: request.postData(),
          csrf: request.headers()['x-requested-with'],
        });
        if (address === '/api/auth/me') return json(route, 200, admin);
        if (address === '/api/admin/security/2fa-policy' && request.method() === 'GET') {
          return json(route, 200, { requireAdmin2FA: true });
        }
        if (address === '/api/admin/security/2fa-policy') {
          const tries = calls.filter((c) => c.path === address && c.method === 'POST').length;
          return tries === 1
            ? json(route, 403, { error: 'reauth_required' })
            : json(route, 200, { requireAdmin2FA: false });
        }
        if (address === '/api/auth/reauth') {
          const body = JSON.parse(request.postData());
          return body.otp === '123456'
            ? json(route, 200, { elevatedUntil: new Date(Date.now() + 600_000).toISOString() })
            : json(route, 401, { error: 'Password or 2FA code is incorrect', otpRequired: true });
        }
        return json(route, 404, { error: 'API endpoint not found' });
      });
      await page.goto(`${panel.url}/admin/settings/`);
      await page.getByRole('switch', { name: 'Require two-factor login for administrators' }).uncheck();
      await page.getByRole('region', { name: 'Administrator two-factor login' }).getByRole('button', { name: 'Save' }).click();
      // Turning the requirement off is confirmed first.
      await page.getByRole('dialog').getByRole('button', { name: 'Stop requiring it' }).click();

      const passwordDialog = page.getByRole('dialog');
      await passwordDialog.getByText('This action needs you to confirm your password:').waitFor();
      await passwordDialog.getByLabel('Password').fill('secret password');
      await passwordDialog.getByRole('button', { name: 'Confirm' }).click();
      await page.getByRole('dialog').getByText('Enter your 6-digit authenticator code:').waitFor();
      await page.getByRole('dialog').getByLabel('Authenticator code').fill('123456');
      await page.getByRole('dialog').getByRole('button', { name: 'Confirm' }).click();

      await page.getByText('Two-factor login is now optional for administrators.').waitFor();
      const sequence = calls.filter((c) => c.method !== 'GET').map((c) => `${c.path} ${c.body}`);
      assert.deepEqual(sequence, [
        '/api/admin/security/2fa-policy {"requireAdmin2FA":false}',
        '/api/auth/reauth {"password":"secret password"}',
        '/api/auth/reauth {"password":"secret password","otp":"123456"}',
        '/api/admin/security/2fa-policy {"requireAdmin2FA":false}',
      ]);
      assert.ok(calls.every((c) => c.csrf === 'korvel'), 'every API call carries X-Requested-With: korvel');
    } finally {
      await page.close();
    }
  });

  it('fails the call with "Action cancelled: confirmation required" when the confirmation is cancelled', async () => {
    const page = await browser.context.newPage();
    try {
      await page.route('**/api/**', (route) => {
        const request = route.request();
        const address = new URL(request.url()).pathname;
        if (address === '/api/auth/me') return json(route, 200, admin);
        if (address === '/api/admin/security/2fa-policy' && request.method() === 'GET') {
          return json(route, 200, { requireAdmin2FA: false });
        }
        if (address === '/api/admin/security/2fa-policy') return json(route, 403, { error: 'reauth_required' });
        return json(route, 404, { error: 'API endpoint not found' });
      });
      await page.goto(`${panel.url}/admin/settings/`);
      await page.getByRole('switch', { name: 'Require two-factor login for administrators' }).check();
      await page.getByRole('region', { name: 'Administrator two-factor login' }).getByRole('button', { name: 'Save' }).click();
      await page.getByRole('dialog').getByRole('button', { name: 'Cancel' }).click();
      await page.getByRole('alert').filter({ hasText: 'Action cancelled: confirmation required' }).waitFor();
    } finally {
      await page.close();
    }
  });

  for (const { answer, status, destination } of [
    { answer: { error: '2fa_setup_required' }, status: 403, destination: '/two-factor/' },
    { answer: { error: 'Not logged in' }, status: 401, destination: '/login/' },
  ]) {
    it(`goes to ${destination} when a call answers ${status} ${answer.error}`, async () => {
      const page = await browser.context.newPage();
      try {
        await page.route('**/api/**', (route) => {
          const address = new URL(route.request().url()).pathname;
          if (address === '/api/auth/me') {
            return json(route, 200, { ...admin, twoFactorEnabled: false });
          }
          return json(route, status, answer);
        });
        await page.goto(`${panel.url}/admin/audit/`);
        await page.waitForURL((url) => url.pathname === destination);
      } finally {
        await page.close();
      }
    });
  }

  for (const [status, body] of [[401, { error: 'Not logged in' }], [500, 'upstream failure']]) {
    it(`routes the root page to the log-in page when /auth/me answers ${status}`, async () => {
      const page = await browser.context.newPage();
      try {
        await page.route('**/api/auth/me', (route) =>
          typeof body === 'string' ? route.fulfill({ status, body }) : json(route, status, body),
        );
        await page.goto(`${panel.url}/`);
        await page.waitForURL(`${panel.url}/login/`);
      } finally {
        await page.close();
      }
    });
  }

  it('routes the root page by role and by the two-factor set-up flag', async () => {
    const page = await browser.context.newPage();
    let me = admin;
    try {
      await page.route('**/api/**', (route) => {
        const address = new URL(route.request().url()).pathname;
        return address === '/api/auth/me' ? json(route, 200, me) : json(route, 404, { error: 'API endpoint not found' });
      });
      for (const [user, destination] of [
        [admin, '/admin/'],
        [{ ...admin, role: 'client', accountId: 'a-1' }, '/client/'],
        [{ ...admin, twoFactorEnabled: false, twoFactorSetupRequired: true }, '/two-factor/'],
      ]) {
        me = user;
        await page.goto(`${panel.url}/`);
        await page.waitForURL(`${panel.url}${destination}`);
      }
    } finally {
      await page.close();
    }
  });

  it('shows an administrator acting as a client the way back to the accounts', async () => {
    const page = await browser.context.newPage();
    let stopped = false;
    const client = { ...admin, id: 'u-2', username: 'shopclient', role: 'client', accountId: 'a-1', twoFactorRequired: false, twoFactorEnabled: false };
    try {
      await page.route('**/api/**', (route) => {
        const request = route.request();
        const address = new URL(request.url()).pathname;
        if (address === '/api/auth/me') {
          return json(route, 200, stopped ? admin : { ...client, impersonating: true });
        }
        if (address === '/api/auth/stop-impersonation' && request.method() === 'POST') {
          stopped = true;
          return json(route, 200, { message: 'Impersonation ended' });
        }
        return json(route, 404, { error: 'API endpoint not found' });
      });
      await page.goto(`${panel.url}/client/`);
      const banner = page.getByRole('region', { name: 'Acting as a client' });
      await banner.getByText('shopclient').waitFor();
      await banner.getByRole('button', { name: 'Back to administrator' }).click();
      await page.waitForURL(`${panel.url}/admin/accounts/`);
      await page.getByRole('heading', { name: 'Accounts' }).waitFor();
      assert.ok(stopped);
    } finally {
      await page.close();
    }
  });

  it('lets no page request leave this machine', () => {
    assert.deepEqual(browser.offHost, []);
    assert.deepEqual(browser.pageErrors, []);
  });
});
