// Log-in, two-factor enrolment, password change and log-out in Debian's Chromium against the
// real executable, as the seeded administrator of a fresh data directory.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { currentStep, startBrowser, startPanel, totp } from './harness.mjs';

describe('log-in and account security', () => {
  let panel;
  let browser;
  let page;
  let password;
  let secret;
  // The time step of the last code the panel accepted; its replay guard refuses that one and older.
  let lastStep;
  const newPassword = 'correct horse battery staple 42';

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

  async function logIn(user, secret) {
    await page.goto(`${panel.url}/login/`);
    await page.getByLabel('User name').fill(user);
    await page.getByLabel('Password').fill(secret);
    await page.getByRole('button', { name: 'Log in' }).click();
  }

  async function logOut() {
    await page.getByRole('button', { name: 'Log out' }).click();
    await page.waitForURL(`${panel.url}/login/`);
  }

  it('shows the server message for a wrong password', async () => {
    await logIn('admin', 'not the password');
    const alert = page.getByRole('alert');
    await alert.waitFor();
    assert.equal((await alert.textContent()).trim(), 'Invalid username or password');
    assert.equal(new URL(page.url()).pathname, '/login/');
  });

  it('logs the seeded administrator in and asks for two-factor set-up with a QR image', async () => {
    await logIn('admin', password);
    await page.waitForURL(`${panel.url}/two-factor/`);
    const qr = page.getByRole('img', { name: /QR code/ });
    await qr.waitFor();
    assert.match(await qr.getAttribute('src'), /^data:image\/png;base64,/);
    assert.ok(await qr.evaluate((img) => img.complete && img.naturalWidth > 0), 'the QR image decodes');
  });

  it('skips the set-up and lands on the dashboard', async () => {
    await page.getByLabel('Your password').fill(password);
    await page.getByRole('button', { name: 'Skip for now' }).click();
    await page.waitForURL(`${panel.url}/admin/`);
    await page.getByRole('heading', { name: 'Welcome back, admin' }).waitFor();
  });

  it('sends an administrator who opens the client area to /admin', async () => {
    await page.goto(`${panel.url}/client/`);
    await page.waitForURL(`${panel.url}/admin/`);
    await page.getByRole('heading', { name: 'Welcome back, admin' }).waitFor();
  });

  it('changes the password, with refusals shown at their fields', async () => {
    await page.getByRole('navigation', { name: 'Main menu' }).getByRole('link', { name: 'Change password' }).click();
    await page.waitForURL(`${panel.url}/admin/password/`);
    await page.getByLabel('Current password').fill('wrong current password');
    await page.getByLabel('New password', { exact: true }).fill(newPassword);
    await page.getByLabel('Repeat the new password').fill(newPassword);
    await page.getByRole('button', { name: 'Change password' }).click();
    await page.getByText('Current password is incorrect').waitFor();

    await page.getByLabel('Current password').fill(password);
    await page.getByRole('button', { name: 'Change password' }).click();
    await page.getByText('Password updated successfully').waitFor();
  });

  it('logs out, and logs in again with the new password', async () => {
    await logOut();
    await logIn('admin', password);
    await page.getByRole('alert').filter({ hasText: 'Invalid username or password' }).waitFor();
    await logIn('admin', newPassword);
    await page.waitForURL(`${panel.url}/admin/`);
  });

  it('enrols two-factor login with a code computed from the shown secret', async () => {
    await page.goto(`${panel.url}/two-factor/`);
    await page.getByRole('button', { name: 'Set up two-factor login' }).click();
    await page.getByRole('img', { name: /QR code/ }).waitFor();
    secret = await page.locator('[data-secret]').getAttribute('data-secret');
    assert.match(secret, /^[A-Z2-7]{32}$/);
    await page.getByLabel('6-digit code').fill(totp(secret, currentStep()));
    await page.getByRole('button', { name: 'Turn on two-factor login' }).click();
    await page.getByText('Two-factor authentication enabled').waitFor();

    // The next log-in asks for a code. The code of the next step is still accepted and lies after
    // the one just used, which the server's replay guard refuses to take twice.
    await page.goto(`${panel.url}/admin/`);
    await logOut();
    await logIn('admin', newPassword);
    const code = page.getByLabel('6-digit code');
    await code.waitFor();
    lastStep = currentStep() + 1;
    await code.fill(totp(secret, lastStep));
    await page.getByRole('button', { name: 'Verify and log in' }).click();
    await page.waitForURL(`${panel.url}/admin/`);
    await page.getByRole('heading', { name: 'Welcome back, admin' }).waitFor();
  });

  it('lists the log-ins in the audit log', async () => {
    await page.goto(`${panel.url}/admin/audit/`);
    const table = page.getByRole('region', { name: 'Audit log entries' });
    await table.waitFor();
    assert.ok((await table.getByRole('row').filter({ hasText: 'LOGIN' }).count()) >= 3);
  });

  async function setRequirement(required) {
    await page.goto(`${panel.url}/admin/settings/`);
    const toggle = page.getByRole('switch', { name: 'Require two-factor login for administrators' });
    await toggle.waitFor();
    await toggle.setChecked(required);
    await page.getByRole('region', { name: 'Administrator two-factor login' }).getByRole('button', { name: 'Save' }).click();
    if (!required) {
      await page.getByRole('dialog').getByRole('button', { name: 'Stop requiring it' }).click();
    }
    await page.getByText(`Two-factor login is now ${required ? 'required' : 'optional'} for administrators.`).waitFor();
  }

  async function turnOff(code) {
    await page.goto(`${panel.url}/two-factor/`);
    await page.getByLabel('Password').fill(newPassword);
    await page.getByLabel('6-digit code').fill(code);
    await page.getByRole('button', { name: 'Turn off two-factor login' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Turn off' }).click();
  }

  it('keeps two-factor login on while administrators must use it, showing the refusal', async () => {
    await setRequirement(true);
    await turnOff('000000');
    await page
      .getByRole('alert')
      .filter({ hasText: '2FA is required for administrators. Turn the requirement off in Settings → Panel access first.' })
      .waitFor();
  });

  it('turns two-factor login off once the requirement is off', async () => {
    await setRequirement(false);
    // A fresh code must lie after the last accepted one and within one step of now.
    while (currentStep() < lastStep) {
      await new Promise((resolve) => setTimeout(resolve, 250));
    }
    await turnOff(totp(secret, currentStep() + 1));
    await page.getByText('Two-factor authentication disabled').waitFor();
    await page.getByRole('button', { name: 'Set up two-factor login' }).waitFor();
  });

  it('routes an unknown page path to the dashboard by role', async () => {
    await page.goto(`${panel.url}/admin/no-such-screen/`);
    await page.waitForURL(`${panel.url}/admin/`);
    await page.getByRole('heading', { name: 'Welcome back, admin' }).waitFor();
  });

  it('lets no page request leave this machine', () => {
    assert.deepEqual(browser.offHost, []);
    assert.deepEqual(browser.pageErrors, []);
  });
});
