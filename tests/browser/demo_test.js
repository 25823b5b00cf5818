'use strict';
// The demo of the README (scripts/demo.sh) seen in the browser: the generated
// calls, totals, trunks, destinations and names show, and its tabs are saved as the
// screenshots of the documentation (KALVION_SCREENSHOT_DIR/demo-*.png).

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const net = require('node:net');
const path = require('node:path');
const { openBrowser, screenshotDir } = require('./harness');

const SOURCE_DIR = process.env.KALVION_SOURCE_DIR;

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

describe('demo', () => {
  let demo;
  let url;
  let browser;
  let log = '';

  before(async () => {
    const port = await freePort();
    url = `http://127.0.0.1:${port}`;
    demo = spawn(path.join(SOURCE_DIR, 'scripts', 'demo.sh'), [], {
      env: { ...process.env, KALVION_DEMO_LISTEN: `127.0.0.1:${port}` },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    demo.stdout.on('data', (d) => { log += d; });
    demo.stderr.on('data', (d) => { log += d; });
    for (let i = 0; i < 300; i++) {
      try {
        const r = await fetch(`${url}/api/calls?limit=1`);
        if (r.ok && (await r.json()).total > 0) break;
      } catch { /* not up yet */ }
      await new Promise((r) => setTimeout(r, 200));
    }
    browser = await openBrowser();
  });

  after(async () => {
    if (browser) await browser.close();
    if (demo && demo.exitCode === null) {
      const ended = new Promise((r) => demo.once('exit', r));
      demo.kill('SIGTERM');
      await ended;
    }
  });

  it('shows the generated calls, totals and names, and saves the screenshots', async () => {
    const page = await browser.newPage();
    await page.goto(url);
    const rows = page.locator('#view-calls tbody tr');
    await rows.nth(20).waitFor({ timeout: 10000 }).catch(() => {
      throw new Error(`no calls on the page; demo log:\n${log}`);
    });
    assert.ok(await page.locator('text=Recepcia').count() > 0, 'names of extensions show');
    assert.equal(await page.locator('#banner').isVisible(), false, 'the demo PBX is reachable');
    const dir = screenshotDir();
    await page.screenshot({ path: path.join(dir, 'demo-calls.png') });

    await page.getByText('Rozúčtovanie po klapkách', { exact: true }).click();
    await page.locator('#view-sum tbody tr').nth(10).waitFor();
    await page.locator('#dayChart .hit').first().waitFor();
    assert.match(await page.locator('#view-sum').innerText(), /EUR/);
    // The pointer over the costliest extension shows its numbers in the picture.
    await page.locator('#extChart .hit').first().hover();
    await page.screenshot({ path: path.join(dir, 'demo-sum.png') });

    await page.getByText('Linky', { exact: true }).click();
    await page.locator('#view-trunks tbody tr').nth(1).waitFor();
    await page.mouse.move(0, 700);
    await page.screenshot({ path: path.join(dir, 'demo-trunks.png') });

    await page.getByText('Destinácie', { exact: true }).click();
    await page.locator('#view-dest tbody tr').nth(1).waitFor();
    await page.screenshot({ path: path.join(dir, 'demo-dest.png') });

    await page.setViewportSize({ width: 400, height: 900 });
    await page.getByText('Rozúčtovanie po klapkách', { exact: true }).click();
    await page.locator('#extChart .hit').first().waitFor();
    await page.screenshot({ path: path.join(dir, 'demo-sum-narrow.png') });
    await page.setViewportSize({ width: 1366, height: 768 });

    await page.getByText('Klapky', { exact: true }).click();
    await page.locator('#view-ext tbody input').first().waitFor();
    await page.screenshot({ path: path.join(dir, 'demo-ext.png') });
  });
});
