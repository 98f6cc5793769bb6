// The WordPress in-page router (assets/custom_plugins/korvel-spa-plugin) in Debian's Chromium: a
// small local server plays a theme whose pages load spa.js and spa.css as the plugin enqueues them
// and counts the router's background fetches. A link the router takes swaps the content container
// (the page's own window state survives); every other link loads a full page (the state is gone).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, beforeEach, describe, it } from 'node:test';
import { startBrowser } from './harness.mjs';

const sourceDir = process.env.KORVEL_SOURCE_DIR ?? path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const spaDir = path.join(sourceDir, 'assets', 'custom_plugins', 'korvel-spa-plugin', 'assets');

function spaPage(port, title, bodyClass, content) {
  const settings = {
    containerSelector: '#primary, #main, #content, .site-main, main',
    enablePrefetch: true,
    adCompatibility: true,
    excludedPaths: ['/wp-admin/', '/wp-login.php', '/cart/', 'action=logout'],
    siteUrl: `http://127.0.0.1:${port}`,
  };
  return `<!DOCTYPE html><html><head><title>${title}</title><link rel="stylesheet" href="/spa.css"></head>
<body class="${bodyClass}"><header><a id="header-two" href="/two/">Two</a></header>${content}
<script>var wpSpaSettings = ${JSON.stringify(settings)};</script><script src="/spa.js"></script></body></html>`;
}

function spaLinks(port) {
  return `<a id="to-two" href="/two/">Two</a>
<a id="opted-out" class="no-spa" href="/two/">Two, in full</a>
<a id="no-instant" data-no-instant href="/two/">Two, in full</a>
<a id="admin" href="/wp-admin/">Admin</a>
<a id="pdf" href="/files/Guide.PDF">Guide</a>
<a id="logout" href="/two/?action=logout">Log out</a>
<a id="other-host" href="http://localhost:${port}/two/">Elsewhere</a>
<a id="fragment" href="#section">Section</a>`;
}

describe('WordPress in-page router', () => {
  let server;
  let port;
  let browser;
  let page;
  const fetched = new Map();

  before(async () => {
    server = http.createServer((request, response) => {
      const url = new URL(request.url, 'http://127.0.0.1');
      if (request.headers['x-requested-with'] === 'XMLHttpRequest') {
        fetched.set(url.pathname, (fetched.get(url.pathname) ?? 0) + 1);
      }
      const send = (type, body) => {
        response.writeHead(200, { 'Content-Type': type });
        response.end(body);
      };
      switch (url.pathname) {
        case '/spa.js':
          return send('text/javascript', fs.readFileSync(path.join(spaDir, 'js', 'spa.js')));
        case '/spa.css':
          return send('text/css', fs.readFileSync(path.join(spaDir, 'css', 'spa.css')));
        case '/':
          return send(
            'text/html',
            spaPage(port, 'Home', 'home', `<main id="primary"><h1>Home</h1>${spaLinks(port)}<div id="section" style="margin-top:3000px">Section</div></main>`),
          );
        case '/two/':
          return send(
            'text/html',
            spaPage(
              port,
              'Two',
              'page-two',
              `<main id="primary"><h1>Two</h1><script>window.twoScriptRuns = (window.twoScriptRuns || 0) + 1;</script><a id="to-home" href="/">Home</a></main>`,
            ),
          );
        case '/bare/':
          return send('text/html', spaPage(port, 'Bare', 'bare', `<div class="nothing"><h1>Bare</h1><a id="bare-two" href="/two/">Two</a></div>`));
        default:
          return send('text/html', spaPage(port, 'Other', 'other', `<main id="primary"><h1>Other ${url.pathname}</h1></main>`));
      }
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    port = server.address().port;
    browser = await startBrowser();
    page = browser.page;
  });

  after(async () => {
    await browser?.close();
    await new Promise((resolve) => server?.close(resolve));
  });

  // Opens a page and marks its window: a full load forgets the mark, a swap keeps it.
  async function open(pathname) {
    await page.goto(`http://127.0.0.1:${port}${pathname}`);
    await page.evaluate(() => {
      window.spaMark = 'kept';
      window.spaEvents = [];
      for (const name of ['wp-spa:transition-start', 'wp-spa:loaded']) {
        document.addEventListener(name, (event) => window.spaEvents.push(`${name} ${event.detail.url}`));
      }
    });
    fetched.clear();
  }

  beforeEach(() => fetched.clear());

  it('swaps the content container for a link of this site and runs its scripts', async () => {
    await open('/');
    await page.click('#to-two');
    await page.waitForFunction(() => window.spaEvents.some((e) => e.startsWith('wp-spa:loaded')));
    assert.equal(await page.evaluate(() => window.spaMark), 'kept');
    assert.equal(await page.textContent('#primary h1'), 'Two');
    assert.equal(await page.title(), 'Two');
    assert.equal(page.url(), `http://127.0.0.1:${port}/two/`);
    assert.equal(await page.evaluate(() => document.body.className), 'page-two');
    assert.equal(await page.evaluate(() => window.twoScriptRuns), 1);
    assert.ok(await page.evaluate(() => document.querySelector('#primary').classList.contains('wp-spa-container')));
    assert.deepEqual(await page.evaluate(() => window.spaEvents), [
      `wp-spa:transition-start http://127.0.0.1:${port}/two/`,
      `wp-spa:loaded http://127.0.0.1:${port}/two/`,
    ]);
    await page.waitForFunction(() => !document.querySelector('#primary').classList.contains('wp-spa-loading'));

    // Back: the router brings the first page back without loading it in full.
    await page.goBack();
    await page.waitForFunction(() => document.querySelector('#primary h1')?.textContent === 'Home');
    assert.equal(await page.evaluate(() => window.spaMark), 'kept');
  });

  it('loads every link it must not take as a full page', async () => {
    for (const [link, heading] of [
      ['#opted-out', 'Two'],
      ['#no-instant', 'Two'],
      ['#admin', 'Other /wp-admin/'],
      ['#pdf', 'Other /files/Guide.PDF'],
      ['#logout', 'Two'],
      ['#other-host', 'Two'],
    ]) {
      await open('/');
      await Promise.all([page.waitForEvent('load'), page.click(link)]);
      assert.equal(await page.textContent('h1'), heading, link);
      assert.equal(await page.evaluate(() => window.spaMark), undefined, link);
    }
    assert.deepEqual([...fetched.keys()], []);
  });

  it('leaves a fragment of the page on show to the browser', async () => {
    await open('/');
    await page.click('#fragment');
    await page.waitForFunction(() => window.location.hash === '#section');
    assert.equal(await page.evaluate(() => window.spaMark), 'kept');
    assert.deepEqual(await page.evaluate(() => window.spaEvents), []);
    assert.deepEqual([...fetched.keys()], []);
  });

  it('prefetches a hovered link once and uses the copy when it is clicked', async () => {
    await open('/');
    await page.hover('#to-two');
    await page.waitForFunction(() => performance.getEntriesByType('resource').some((e) => e.name.endsWith('/two/')));
    await page.hover('h1');
    await page.hover('#to-two');
    await page.hover('#header-two');
    await page.click('#to-two');
    await page.waitForFunction(() => window.spaEvents.some((e) => e.startsWith('wp-spa:loaded')));
    assert.equal(await page.textContent('#primary h1'), 'Two');
    // (The pointer may now rest on a link of the new content, which is prefetched in its turn.)
    assert.equal(fetched.get('/two/'), 1);
  });

  it('loads full pages on a theme without a matching container', async () => {
    await open('/bare/');
    await Promise.all([page.waitForEvent('load'), page.click('#bare-two')]);
    assert.equal(await page.textContent('#primary h1'), 'Two');
    assert.equal(await page.evaluate(() => window.spaMark), undefined);
  });

  it('reports no script errors', () => {
    assert.deepEqual(browser.pageErrors, []);
  });
});
