// The browser console at "/" driven in headless Chromium against a running
// service with its single tenant. tests/e2e/test_console.py starts the
// service and runs this file; by hand:
//   CONSOLE_URL=http://127.0.0.1:8080 CONSOLE_API_KEY=... node --test tests/browser/console.test.mjs
// Optional: CHROMIUM (the browser binary, default /usr/bin/chromium),
// CONSOLE_SCREENSHOT (where to save a picture of the finished console).

import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
// playwright-core lives in the project's own npm folder (scripts/install-deps).
const require = createRequire(path.join(ROOT, '.tools', 'npm', 'node_modules', 'noop.js'));
const { chromium } = require('playwright-core');

const BASE = (process.env.CONSOLE_URL || '').replace(/\/$/, '');
const KEY = process.env.CONSOLE_API_KEY || '';
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const SCREENSHOT = process.env.CONSOLE_SCREENSHOT || path.join(ROOT, 'build', 'test-artifacts', 'console.png');
// Generous: the machine may be shared with other builds.
const WAIT_MS = 30000;

async function textOf(page, selector) {
  return page.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector);
}

// Waits until the element shows exactly this text; a failure names what it showed.
async function waitText(page, selector, want) {
  try {
    await page.waitForFunction(([s, t]) => document.querySelector(s)?.textContent === t, [selector, want],
      { timeout: WAIT_MS });
  } catch (err) {
    assert.fail(`${selector}: want ${JSON.stringify(want)}, shows ${JSON.stringify(await textOf(page, selector))}`);
  }
}

// Every text "Raw Response" shows, in order: answers replaced quickly by the
// next one (the list reload after a delete) are still seen.
async function recordRaw(page) {
  await page.evaluate(() => {
    window.__rawSeen = [];
    const raw = document.getElementById('raw');
    new MutationObserver(() => window.__rawSeen.push(raw.textContent))
      .observe(raw, { childList: true, characterData: true, subtree: true });
  });
}

async function waitRaw(page, predicate, what) {
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    const seen = await page.evaluate(() => window.__rawSeen.slice());
    for (const text of seen) {
      let doc;
      try { doc = JSON.parse(text); } catch { continue; }
      if (predicate(doc)) return doc;
    }
    if (Date.now() > deadline) assert.fail(`Raw Response never showed ${what}; it showed ${JSON.stringify(seen)}`);
    await page.waitForTimeout(50);
  }
}

// The content of every listed memory.
async function listed(page) {
  return page.$$eval('#results li.memory .memory-content', (nodes) => nodes.map((n) => n.textContent));
}

// Clicks "Load Recent" until the list holds a memory with this content
// (writes are accepted first and stored in the background).
async function loadRecentUntil(page, content) {
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    await page.click('#load-recent');
    await waitText(page, '#search-status', 'Recent memories loaded.');
    if ((await listed(page)).includes(content)) return;
    if (Date.now() > deadline) assert.fail(`"${content}" never listed; list: ${JSON.stringify(await listed(page))}`);
    await page.waitForTimeout(200);
  }
}

test('the console checks the key, writes, finds, shows, copies and deletes', async () => {
  assert.ok(BASE && KEY, 'set CONSOLE_URL and CONSOLE_API_KEY');
  const origin = new URL(BASE).origin;
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
  });
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });

    const requests = [];
    context.on('request', (r) => requests.push(r.url()));
    // Chromium reports error answers as console errors; only those a step
    // provokes on purpose are allowed, everything else fails the test.
    let allowedStatuses = [];
    const problems = [];
    const page = await context.newPage();
    page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
    page.on('console', (msg) => {
      if (msg.type() !== 'error') return;
      const m = /^Failed to load resource: the server responded with a status of (\d+)/.exec(msg.text());
      if (m && allowedStatuses.includes(Number(m[1]))) return;
      problems.push(`console error: ${msg.text()}`);
    });

    await page.goto(BASE + '/');
    await recordRaw(page);
    await waitText(page, '#key-status', 'API Key not provided.');
    await waitText(page, '#global-status', 'Healthy');
    assert.equal(await textOf(page, '#config'), 'Fill API Key to generate config.');
    assert.equal(await page.isDisabled('#copy-config'), true);
    assert.match(await textOf(page, '#curl'), /X-API-Key: <your-api-key>/);
    assert.equal(await textOf(page, '#prompt'), `请阅读 ${origin}/SKILL.md ，并严格按照其中的步骤为 OpenClaw 安装并配置 nimb 长期记忆插件，完成后告诉我结果。`);

    // A wrong key: the service's own error text, and no configuration.
    allowedStatuses = [400];
    await page.fill('#api-key', 'not-the-key');
    await waitText(page, '#key-status', 'invalid API key');
    assert.equal(await page.isDisabled('#copy-config'), true);
    assert.match(await textOf(page, '#config'), /API Key 无效或尚未验证/);
    allowedStatuses = [];

    // The right key (surrounding white space is dropped).
    await page.fill('#api-key', `  ${KEY} `);
    await waitText(page, '#key-status', 'Connected.');
    const wantConfig = { plugins: { slots: { memory: 'openclaw' },
      entries: { openclaw: { enabled: true, config: { apiUrl: origin, apiKey: KEY } } } } };
    assert.deepEqual(JSON.parse(await textOf(page, '#config')), wantConfig);
    assert.deepEqual(JSON.parse(await textOf(page, '#mcp-config')), { mcpServers: { nimb: {
      type: 'http', url: `${origin}/v1alpha2/nimbs/mcp`, headers: { 'X-API-Key': KEY, 'X-Ovrin-Agent-Id': 'web-console' } } } });
    assert.match(await textOf(page, '#curl'), new RegExp(`-H 'X-API-Key: ${KEY}'`));

    // The key survives a reload through local storage.
    assert.equal(await page.evaluate(() => localStorage.getItem('nimb_api_key')), KEY);
    await page.reload();
    await recordRaw(page);
    await waitText(page, '#key-status', 'Connected.');
    assert.equal(await page.inputValue('#api-key'), KEY);

    // Create: it waits for the write's receipt, says it was stored and lists
    // it at once. Markup in the content must stay text.
    const content = 'The quokka likes jasmine tea <img src="/injected" onerror="window.__injected=1"> <b>bold</b>';
    const prefers = [];
    page.on('request', (r) => { if (r.method() === 'POST') prefers.push(r.headers().prefer); });
    await page.fill('#content', content);
    await page.fill('#tags', ' browser, e2e ,, ');
    await page.click('#create');
    await waitText(page, '#create-status', 'Memory stored.');
    await waitRaw(page, (d) => d.status === 'done' && typeof d.memory_id === 'string', 'a done receipt');
    await waitText(page, '#search-status', 'Recent memories loaded.');
    assert.ok((await listed(page)).includes(content), 'the stored memory is listed');
    assert.deepEqual(prefers, ['wait=5']);

    // A write the service refuses before taking it: the reason it gives.
    allowedStatuses = [400];
    await page.fill('#content', 'x'.repeat(50001));
    await page.click('#create');
    await waitRaw(page, (d) => d.error === 'content: too long (max 50000)', 'the refusal');
    await waitText(page, '#create-status', 'content: too long (max 50000)');
    allowedStatuses = [];

    // One taken but not carried out (answered here by the page's own stub):
    // the receipt's reason.
    await page.route('**/v1alpha2/nimbs/memories', (route) => route.request().method() === 'POST'
      ? route.fulfill({ status: 200, contentType: 'application/json',
        body: '{"write_id":"w-0","kind":"content","status":"failed","error":"create raw memory: internal error",' +
          '"accepted_at":"2025-01-01T00:00:00Z"}' })
      : route.fallback());
    await page.fill('#content', 'a write that fails');
    await page.click('#create');
    const failed = await waitRaw(page, (d) => d.status === 'failed', 'a failed receipt');
    assert.equal(failed.error, 'create raw memory: internal error');
    await waitText(page, '#create-status', failed.error);
    await page.unroute('**/v1alpha2/nimbs/memories');

    // One still being written when the wait is over (answered here by the page's own stub).
    await page.route('**/v1alpha2/nimbs/memories', (route) => route.request().method() === 'POST'
      ? route.fulfill({ status: 202, contentType: 'application/json',
        body: '{"write_id":"w-1","kind":"content","status":"running","accepted_at":"2025-01-01T00:00:00Z"}' })
      : route.fallback());
    await page.fill('#content', 'a slow write');
    await page.click('#create');
    await waitText(page, '#create-status', 'Memory accepted, still being written. Refreshing recent list...');
    await page.unroute('**/v1alpha2/nimbs/memories');

    await loadRecentUntil(page, content);
    const item = page.locator('#results li.memory', { hasText: 'quokka' });
    const meta = await item.locator('.memory-meta').allTextContents();
    const id = meta[0].replace(/^ID: /, '');
    assert.match(id, /^[0-9a-f-]{36}$/);
    assert.equal(meta[1], 'Tags: browser, e2e');

    // Search by keyword, then an empty result.
    await page.fill('#query', 'quokka');
    await page.click('#search');
    await waitText(page, '#search-status', 'Search completed.');
    assert.deepEqual(await listed(page), [content]);
    await page.fill('#query', 'zeppelin');
    await page.click('#search');
    await waitText(page, '#search-status', 'Search completed.');
    await waitText(page, '#results', 'No memories found.');

    await loadRecentUntil(page, content);
    assert.equal(await page.evaluate(() => window.__injected), undefined, 'memory content ran as markup');
    assert.equal(await page.locator('#results b').count(), 0, 'memory content became elements');

    // View JSON: the memory as the API returns it, brought into view from
    // down the page (a short window puts the raw panel out of sight).
    await page.setViewportSize({ width: 1280, height: 360 });
    const rawInView = () => page.$eval('#raw', (el) => {
      const r = el.getBoundingClientRect();
      return r.top >= 0 && r.top < window.innerHeight;
    });
    const viewButton = page.locator('#results li.memory', { hasText: 'quokka' }).getByRole('button', { name: 'View JSON' });
    await viewButton.scrollIntoViewIfNeeded();
    assert.equal(await rawInView(), false, 'the raw panel should start out of view');
    await viewButton.click();
    const viewed = await waitRaw(page, (d) => d.id === id, `memory ${id}`);
    assert.equal(viewed.content, content);
    assert.deepEqual(viewed.tags, ['browser', 'e2e']);
    assert.deepEqual(viewed.metadata, { source: 'web-console' });
    await page.waitForFunction(() => {
      const r = document.getElementById('raw').getBoundingClientRect();
      return r.top >= 0 && r.top < window.innerHeight;
    }, null, { timeout: WAIT_MS });
    await page.setViewportSize({ width: 1280, height: 900 });

    // Copy the configuration to the clipboard.
    await page.click('#copy-config');
    await waitRaw(page, (d) => d.copied === true && d.target === 'openclaw.json config', 'the copy confirmation');
    assert.deepEqual(JSON.parse(await page.evaluate(() => navigator.clipboard.readText())), wantConfig);

    // Delete asks first: dismissed, the memory stays.
    const deleteButton = page.locator('#results li.memory', { hasText: 'quokka' }).getByRole('button', { name: 'Delete' });
    const deletes = [];
    page.on('request', (r) => { if (r.method() === 'DELETE') deletes.push(r.url()); });
    // The click completes only once its dialog is answered: answer it first.
    const answerDialog = async (answer) => {
      const shown = page.waitForEvent('dialog', { timeout: WAIT_MS });
      const clicked = deleteButton.click();
      const dialog = await shown;
      const asked = [dialog.type(), dialog.message()];
      await (answer ? dialog.accept() : dialog.dismiss());
      await clicked;
      return asked;
    };
    const [kind, question] = await answerDialog(false);
    assert.equal(kind, 'confirm');
    assert.match(question, new RegExp(id));
    assert.deepEqual(deletes, []);
    const kept = await fetch(`${BASE}/v1alpha2/nimbs/memories/${id}`, { headers: { 'X-API-Key': KEY } });
    assert.equal(kept.status, 200);

    // Accepted: deleted, then the recent list comes back without it.
    await answerDialog(true);
    await waitRaw(page, (d) => d.deleted === id, `{"deleted": "${id}"}`);
    await waitText(page, '#search-status', 'Recent memories loaded.');
    await waitText(page, '#results', 'No memories found.');
    const gone = await fetch(`${BASE}/v1alpha2/nimbs/memories/${id}`, { headers: { 'X-API-Key': KEY } });
    assert.equal(gone.status, 404);

    // An unhealthy service shows in the top bar.
    allowedStatuses = [503];
    await page.route('**/healthz', (route) => route.fulfill({ status: 503, contentType: 'application/json',
      body: '{"status":"starting"}' }));
    await page.click('#check-key');
    await waitText(page, '#global-status', 'Unhealthy');
    await page.unroute('**/healthz');
    await page.click('#check-key');
    await waitText(page, '#global-status', 'Healthy');
    await waitText(page, '#key-status', 'Connected.');
    allowedStatuses = [];

    mkdirSync(path.dirname(SCREENSHOT), { recursive: true });
    await page.screenshot({ path: SCREENSHOT, fullPage: true });

    // Narrow screens get one column.
    await page.setViewportSize({ width: 420, height: 900 });
    const columns = await page.$eval('.grid', (g) => getComputedStyle(g).gridTemplateColumns.split(' ').length);
    assert.equal(columns, 1);

    const foreign = requests.filter((u) => !u.startsWith('data:') && new URL(u).origin !== origin);
    assert.deepEqual(foreign, [], 'requests to other origins');
    assert.ok(!requests.some((u) => u.includes('/injected')), 'memory content loaded an image');
    assert.deepEqual(problems, []);
  } finally {
    await browser.close();
  }
});
