'use strict';
// Runs build/kalvion on a prepared store in a temporary folder and opens
// Debian's Chromium on it through playwright-core (never a downloaded browser).

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const BINARY = process.env.KALVION_BINARY;
const SOURCE_DIR = process.env.KALVION_SOURCE_DIR || path.resolve(__dirname, '../..');
const CHROMIUM = process.env.KALVION_CHROMIUM || '/usr/bin/chromium';
// Server and browser share one zone, so that "today" and the shown times are fixed.
const TZ = 'Europe/Bratislava';

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

function sqlText(v) {
  return "'" + String(v).replace(/'/g, "''") + "'";
}

// One call row for the `calls` table; `start` is a Date. The PBX's fields
// that tie rows into conversations are empty unless given.
function insertSql(c) {
  const start = c.start.toISOString().replace(/\.\d{3}Z$/, 'Z');
  const texts = [c.unique_id, c.ext, c.src, c.dst, c.direction, start].map(sqlText);
  const pbx = [c.linkedid ?? '', c.channel ?? '', c.dstchannel ?? '', c.lastapp ?? ''].map(sqlText);
  return (
    'INSERT INTO calls (unique_id, ext, src, dst, direction, start_time, duration, billsec, status, cost, dst_name, operator, trunk, ' +
    'linkedid, channel, dstchannel, lastapp, sequence) VALUES (' +
    [...texts, c.duration, c.billsec, sqlText(c.status), c.cost, sqlText(c.dst_name), sqlText(c.operator), sqlText(c.trunk),
      ...pbx, c.sequence ?? 0].join(', ') +
    ');'
  );
}

// The program running in a folder of its own: config.json, data/kalvion.db,
// klapky.csv. The PBX address is a closed port on 127.0.0.1.
class Kalvion {
  constructor(dir, port) {
    this.dir = dir;
    this.port = port;
    this.url = `http://127.0.0.1:${port}`;
    this.namesPath = path.join(dir, 'klapky.csv');
    this.dbPath = path.join(dir, 'data', 'kalvion.db');
    this.proc = null;
    this.stderr = '';
  }

  // options: calls (rows for the store), names (klapky.csv content, or null
  // for no name file configured), adminPass, trunks (the configuration's
  // trunks section).
  static async start({ calls = [], names = '', adminPass = '', trunks = null } = {}) {
    if (!BINARY) throw new Error('KALVION_BINARY is not set');
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kalvion-browser-'));
    const k = new Kalvion(dir, await freePort());
    const config = {
      listen: `127.0.0.1:${k.port}`,
      pbx_type: 'freepbx',
      data_dir: path.join(dir, 'data'),
      pricelist: path.join(SOURCE_DIR, 'pricelists', 'sk_vzor.csv'),
      currency: 'EUR',
      language: 'sk',
      ext_max_len: 4,
      poll_sec: 5,
      ext_names: names === null ? '' : k.namesPath,
      admin_pass: adminPass,
      freepbx: { host: '127.0.0.1', port: await freePort(), user: 'cdruser', password: '', database: 'asteriskcdrdb' },
      trunks,
    };
    fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify(config, null, 2));
    if (names !== null) fs.writeFileSync(k.namesPath, names);
    // The first start creates the store with its own schema; the rows go in
    // while the program is stopped.
    await k.run();
    await k.stop();
    if (calls.length) {
      // The next start builds the conversations of these calls, as it does
      // on a store that holds calls from before conversations were kept.
      const sql = ['BEGIN;', ...calls.map(insertSql), "DELETE FROM state WHERE key = 'conversations_built';", 'COMMIT;'].join('\n');
      execFileSync('sqlite3', [k.dbPath], { input: sql });
    }
    await k.run();
    return k;
  }

  run() {
    return new Promise((resolve, reject) => {
      const proc = spawn(BINARY, ['-config', path.join(this.dir, 'config.json')], {
        cwd: this.dir,
        env: { ...process.env, TZ },
        stdio: ['ignore', 'pipe', 'pipe'],
      });
      this.proc = proc;
      let out = '';
      let done = false;
      const fail = (why) => {
        if (done) return;
        done = true;
        reject(new Error(`${why}\n--- stderr ---\n${this.stderr}`));
      };
      proc.stderr.on('data', (d) => (this.stderr += d));
      proc.on('exit', (code, sig) => fail(`kalvion ended early (status ${code}, signal ${sig})`));
      proc.stdout.on('data', (d) => {
        out += d;
        if (!done && out.includes('Web rozhranie bezi na')) {
          this.waitListening().then(
            () => {
              done = true;
              resolve();
            },
            (e) => fail(e.message),
          );
        }
      });
      setTimeout(() => fail('kalvion did not start within 20 s'), 20000).unref();
    });
  }

  // The address line comes just before the server listens.
  async waitListening() {
    for (let i = 0; i < 200; i++) {
      const ok = await new Promise((resolve) => {
        const s = net.connect(this.port, '127.0.0.1', () => {
          s.end();
          resolve(true);
        });
        s.on('error', () => resolve(false));
      });
      if (ok) return;
      await sleep(50);
    }
    throw new Error(`kalvion does not listen on port ${this.port}`);
  }

  async stop() {
    const proc = this.proc;
    if (!proc || proc.exitCode !== null || proc.signalCode !== null) return;
    proc.removeAllListeners('exit');
    const exited = new Promise((r) => proc.once('exit', r));
    proc.kill('SIGTERM');
    await exited;
    this.proc = null;
  }

  async close() {
    await this.stop();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }

  async getJSON(p) {
    const r = await fetch(this.url + p);
    if (!r.ok) throw new Error(`${p}: HTTP ${r.status}`);
    return r.json();
  }
}

// A headless Chromium with a fresh profile; `options` are context options
// (for instance httpCredentials).
async function openBrowser(options = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kalvion-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    // The zone comes from the environment, so that a tab may still set its own.
    env: { ...process.env, TZ },
    locale: 'sk-SK',
    viewport: { width: 1366, height: 768 },
    acceptDownloads: true,
    ...options,
  });
  context.close = ((close) => async () => {
    await close();
    fs.rmSync(profile, { recursive: true, force: true });
  })(context.close.bind(context));
  return context;
}

function screenshotDir() {
  const dir = process.env.KALVION_SCREENSHOT_DIR || path.join(SOURCE_DIR, 'build', 'screenshots');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

// Retries `check` (which throws on failure) until it passes or `ms` pass.
async function eventually(check, ms = 5000) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      return await check();
    } catch (e) {
      if (Date.now() > end) throw e;
      await new Promise((r) => setTimeout(r, 50));
    }
  }
}

// A new tab of `browser` on `url` at the clock `time`, its /api requests
// recorded in page.apiRequests, once the calls table has been filled.
async function openPage(browser, url, time) {
  const page = await browser.newPage();
  page.apiRequests = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith('/api/')) page.apiRequests.push(u);
  });
  await page.clock.install({ time });
  await page.goto(url + '/');
  await page.waitForSelector('#callsBody tr');
  return page;
}

module.exports = { Kalvion, eventually, openBrowser, openPage, screenshotDir, TZ };
