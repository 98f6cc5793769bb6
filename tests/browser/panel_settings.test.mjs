// Panel settings in Debian's Chromium against the real executable (development form, plain
// HTTP): the panel certificate card says TLS is not served by the panel, and a certificate
// request is refused with the server's own sentence.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { logInAdminThroughApi, startBrowser, startPanel } from './harness.mjs';

describe('panel settings', () => {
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

  it('logs the administrator in', async () => {
    await logInAdminThroughApi(page, panel, password);
  });

  it('shows the panel certificate status and refuses a request without TLS', async () => {
    await page.getByRole('navigation', { name: 'Main menu' }).getByRole('link', { name: 'Panel settings', exact: true }).click();
    await page.waitForURL(`${panel.url}/admin/settings/`);
    const card = page.getByRole('region', { name: 'Panel certificate' });
    await card.getByText('The panel is not serving TLS itself').waitFor();

    await card.getByLabel('Panel host name').fill('panel.example.test');
    await card.getByRole('button', { name: 'Request certificate' }).click();
    // A fresh confirmation may be asked first.
    const prompt = page.getByRole('dialog', { name: 'Confirm it is you' });
    const refusal = card.getByText('The panel is not serving TLS from certificate files (TERVANE_TLS_CERT/KEY)');
    await prompt.or(refusal).first().waitFor();
    if (await prompt.isVisible()) {
      await prompt.getByLabel('Password').fill(password);
      await prompt.getByRole('button', { name: 'Confirm' }).click();
    }
    await refusal.waitFor();
    assert.equal(await card.getByText('Certificate installed').count(), 0);
  });
});
