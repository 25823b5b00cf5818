'use strict';
// The page behind the password, on an empty store with no name file configured:
// the browser answers the server's challenge and sends the credentials with
// every request of the page; the page has no login code of its own.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { Kalvion, openBrowser } = require('./harness');

const PASSWORD = 'tajne:Heslo-7';

describe('page behind a password', () => {
  let kalvion;

  before(async () => {
    kalvion = await Kalvion.start({ names: null, adminPass: PASSWORD });
  });
  after(async () => {
    if (kalvion) await kalvion.close();
  });

  async function withBrowser(options, body) {
    const browser = await openBrowser(options);
    try {
      await body(browser.pages()[0] || (await browser.newPage()));
    } finally {
      await browser.close();
    }
  }

  it('shows nothing without the right password', async () => {
    // The challenge that makes a browser ask for the password.
    const res = await fetch(kalvion.url + '/');
    assert.equal(res.status, 401);
    assert.equal(res.headers.get('www-authenticate'), 'Basic realm="Kalvion"');
    assert.equal(await res.text(), 'Prihlásenie\n');

    const cases = [
      { name: 'no credentials', options: {} },
      { name: 'wrong password', options: { httpCredentials: { username: 'admin', password: 'tajne:heslo-7' } } },
    ];
    for (const c of cases) {
      await withBrowser(c.options, async (page) => {
        // Headless Chromium either shows the refusal or gives up on the page.
        const outcome = await page.goto(kalvion.url + '/').then((r) => r.status(), (e) => e.message);
        if (outcome === 401) assert.equal(await page.$('#callsBody'), null, c.name);
        else assert.match(outcome, /ERR_INVALID_AUTH_CREDENTIALS/, c.name);
      });
    }
  });

  it('works throughout with the right password', async () => {
    await withBrowser({ httpCredentials: { username: 'operator', password: PASSWORD } }, async (page) => {
      const statuses = [];
      page.on('response', (r) => statuses.push([new URL(r.url()).pathname, r.status()]));
      const res = await page.goto(kalvion.url + '/');
      assert.equal(res.status(), 200);

      // The script's requests carry the credentials too: info and calls arrive.
      await page.waitForSelector('#callsBody tr');
      assert.equal(await page.textContent('#hdrInfo'), 'Ústredňa: freepbx · Cenník: sk_vzor');
      assert.deepEqual(await page.$$eval('#callsBody td', (tds) => tds.map((td) => td.textContent)),
        ['Žiadne hovory v zvolenom období.']);
      assert.equal(await page.textContent('#pageInfo'), '1–0 / 0');
      assert.ok(await page.isVisible('#banner'));
      assert.deepEqual(await page.$$eval('#fExt option, #fTrunk option', (os) => os.map((o) => o.textContent)),
        ['— všetky —', '— všetky —']);

      // No name file: the page says so, a save fails with the server's message.
      await page.click('nav button[data-tab="ext"]');
      await page.waitForSelector('#extBody tr.placeholder');
      assert.equal((await page.textContent('#extBody')).trim(), 'Zatiaľ nie sú známe žiadne klapky – pridajte ich nižšie.');
      assert.equal(await page.textContent('#extPath'),
        'Súbor s menami nie je v konfigurácii nastavený (ext_names), meniť sa nedajú.');
      await page.fill('#newExt', '101');
      await page.fill('#newName', 'Recepcia');
      await page.click('#addForm button');
      assert.equal(await page.$('#extBody tr.placeholder'), null, 'the placeholder row goes');
      assert.deepEqual(await page.$$eval('#extBody input', (is) => is.map((i) => i.value)), ['Recepcia']);
      await page.click('#saveBtn');
      await page.waitForFunction(() => document.getElementById('extMsg').textContent.startsWith('Chyba: '));
      assert.equal(await page.textContent('#extMsg'),
        'Chyba: cesta k súboru s menami klapiek nie je nastavená (ext_names v config.json)');

      // The download carries the credentials as well.
      await page.click('nav button[data-tab="calls"]');
      const [download] = await Promise.all([page.waitForEvent('download'), page.click('#exportBtn')]);
      const body = fs.readFileSync(await download.path(), 'utf8');
      assert.ok(body.startsWith('\ufeffDátum a čas;Klapka;Meno;'), body.slice(0, 40));
      assert.equal(body.split('\n').filter((l) => l !== '').length, 1, 'header row only');

      assert.deepEqual(statuses.filter(([p, s]) => p !== '/' && s !== 200 && !(p === '/api/extnames' && s === 400)), [],
        'no request of the page was refused');
    });
  });
});
