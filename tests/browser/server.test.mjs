// The server screens in Debian's Chromium against the real executable (development form): the
// status page with its services and telemetry chart, and the root terminal running a command.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { logInAdminThroughApi, startBrowser, startPanel } from './harness.mjs';

describe('server status and terminal', () => {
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

  async function confirmIfAsked(result) {
    const prompt = page.getByRole('dialog', { name: 'Confirm it is you' });
    await prompt.or(result).first().waitFor({ timeout: 30000 });
    if (await prompt.isVisible()) {
      await prompt.getByLabel('Password').fill(password);
      await prompt.getByRole('button', { name: 'Confirm' }).click();
    }
    await result.waitFor({ timeout: 30000 });
  }

  it('logs the administrator in', async () => {
    await logInAdminThroughApi(page, panel, password);
  });

  it('shows the services and the telemetry chart', async () => {
    await page.getByRole('navigation', { name: 'Main menu' }).getByRole('link', { name: 'Server status', exact: true }).click();
    await page.waitForURL(`${panel.url}/admin/server/`);
    const services = page.getByRole('table', { name: 'Services' });
    await services.getByRole('row').filter({ hasText: 'Nginx Web Server' }).waitFor({ timeout: 30000 });
    assert.equal(await services.getByRole('row').filter({ hasText: 'Running' }).count(), 5);
    // The sample taken at start is drawn.
    const chart = page.getByRole('img', { name: /Resource use over the last day/ });
    await chart.waitFor({ timeout: 30000 });
    assert.equal(await chart.locator('polyline').count(), 3);
    const facts = page.getByRole('definition').filter({ hasText: '55.4 %' });
    await facts.first().waitFor();

    await page.getByRole('button', { name: 'Restart Redis Cache Server' }).click();
    await confirmIfAsked(page.getByText("Service redis triggered 'restart' successfully"));
  });

  it('runs a command in the root terminal', async () => {
    await page.getByRole('navigation', { name: 'Main menu' }).getByRole('link', { name: 'Terminal', exact: true }).click();
    await page.waitForURL(`${panel.url}/admin/terminal/`);
    await page.getByRole('textbox', { name: 'Command', exact: true }).fill('echo terminal-$((40+2))');
    await page.getByRole('button', { name: 'Run' }).click();
    const log = page.getByRole('log', { name: 'Command output' });
    await confirmIfAsked(log.getByText('terminal-42'));
    assert.match(await log.innerText(), /\$ echo terminal-\$\(\(40\+2\)\)\nterminal-42/);
  });
});
