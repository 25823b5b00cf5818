'use strict';
// The page in headless Chromium against the program serving a prepared store.
// The browser's clock is set to a fixed day in March 2026, the month of the
// stored calls; the server's own clock is only used for the export's name.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Kalvion, eventually, openBrowser, openPage: openTab, screenshotDir, TZ } = require('./harness');

// "Now" for the browser: Friday 20 March 2026, 12:00 in Bratislava (UTC+1).
const NOW = new Date('2026-03-20T11:00:00Z');
const FROM = '2026-03-01';
const TO = '2026-03-20';

function call(c) {
  return {
    ext: '', src: '', dst: '', direction: 'out', duration: 0, billsec: 0, status: 'ANSWERED',
    cost: 0, dst_name: '', operator: '', trunk: '', ...c,
  };
}

// Newest first; each has its own start, so the order is fixed.
const SPECIAL = [
  call({ unique_id: 's-in', ext: '101', src: '0903111222', dst: '101', direction: 'in', start: new Date('2026-03-20T10:50:00Z'), duration: 70, billsec: 65, trunk: 'T-Orange' }),
  call({ unique_id: 's-internal', ext: '102', src: '102', dst: '103', direction: 'internal', start: new Date('2026-03-20T10:40:00Z'), duration: 30, status: 'NO ANSWER' }),
  call({ unique_id: 's-busy', ext: '103', src: '103', dst: '0212345678', start: new Date('2026-03-20T10:30:00Z'), duration: 5, status: 'BUSY', trunk: 'T-Telekom' }),
  call({ unique_id: 's-failed', ext: '101', src: '101', dst: '0911000111', start: new Date('2026-03-20T10:20:00Z'), status: 'FAILED', trunk: 'T-Orange' }),
  call({ unique_id: 's-html', ext: '102', src: '102', dst: '0905<9>', start: new Date('2026-03-20T10:10:00Z'), duration: 12, billsec: 10,
    status: '<CONGESTION>', cost: 0.1, dst_name: 'Zahraničie <EU> & "roaming"', operator: 'Orange & Co', trunk: 'O2 <SIP> & VoIP' }),
  call({ unique_id: 's-noext', ext: '', src: '0244556677', dst: '0800123', direction: 'in', start: new Date('2026-03-20T10:00:00Z'), duration: 40, billsec: 35, trunk: 'T-Telekom' }),
  call({ unique_id: 's-odd', ext: '103', src: '103', dst: '104', direction: 'transfer', start: new Date('2026-03-20T09:50:00Z'), duration: 22, billsec: 20 }),
];
const GENERATED = Array.from({ length: 142 }, (_, i) =>
  call({
    unique_id: `g-${i}`, ext: ['101', '102', '103'][i % 3], src: ['101', '102', '103'][i % 3],
    dst: '09' + String(10000000 + ((i * 7919) % 89999999)), start: new Date(Date.UTC(2026, 2, 19, 12) - i * 2 * 3600 * 1000),
    billsec: 30 + ((i * 37) % 600), duration: 35 + ((i * 37) % 600), cost: (((i * 13) % 200) + 1) / 100,
    dst_name: 'Mobil', operator: i % 2 ? 'Orange' : 'Telekom', trunk: i % 2 ? 'T-Orange' : 'T-Telekom',
  }),
);
// Local midnight of 1 March is the first instant of the period; the second before it is outside.
const EDGES = [
  call({ unique_id: 'e-first', ext: '101', src: '101', dst: '0900000001', start: new Date('2026-02-28T23:00:00Z'), billsec: 60, duration: 61, cost: 0.5, trunk: 'T-Orange' }),
  call({ unique_id: 'e-before', ext: '101', src: '101', dst: '0900000002', start: new Date('2026-02-28T22:59:59Z'), billsec: 60, duration: 61, cost: 9, trunk: 'T-Orange' }),
];
// The oldest call of the period, on the second page, carries a script probe.
GENERATED[GENERATED.length - 1].operator = '<img src=x onerror="window.__xss=1">';
const CALLS = [...SPECIAL, ...GENERATED, ...EDGES];
const IN_PERIOD = [...SPECIAL, ...GENERATED, EDGES[0]];
const NAMES_FILE = 'klapka;meno\n101;Recepcia\n102;Sklad & <expedícia>\n200;Vedenie\n';
const TRUNKS = { 'T-Orange': { operator: 'Orange Slovensko', pricelist: '' } };

const BLUE = 'rgb(11, 83, 148)';
const GREEN = 'rgb(46, 125, 50)';
const GREY = 'rgb(136, 136, 136)';
const RED = 'rgb(198, 40, 40)';

// Expected formats, written out independently of the page's script.
const hours = (s) => `${Math.floor(s / 3600)} h ${Math.floor((s % 3600) / 60)} min`;
const money = (a) => `${a.toFixed(4).replace('.', ',')} EUR`;
const sum = (list, key) => list.reduce((a, c) => a + c[key], 0);

const tableRows = (page, id) =>
  page.$$eval(`#${id} tr`, (trs) => trs.map((tr) => Array.from(tr.cells, (td) => td.textContent.trim())));
const headers = (page, view) =>
  page.$$eval(`#view-${view} th`, (ths) => ths.map((th) => th.textContent.trim()));
const nameRows = (page) =>
  page.$$eval('#extBody tr', (trs) => trs.map((tr) => [tr.cells[0].textContent, tr.querySelector('input').value]));
const text = (page, sel) => page.$eval(sel, (e) => e.textContent.trim());
// "2026-03-01" as the date fields show it: "1. 3. 2026".
const skDate = (iso) => iso.split('-').reverse().map(Number).join('. ');

describe('page on a prepared store', () => {
  let kalvion;
  let browser;

  before(async () => {
    kalvion = await Kalvion.start({ calls: CALLS, names: NAMES_FILE, trunks: TRUNKS });
    browser = await openBrowser();
  });
  after(async () => {
    if (browser) await browser.close();
    if (kalvion) await kalvion.close();
  });

  // A fresh tab at the fixed "now" (harness.openPage).
  const openPage = (time = NOW) => openTab(browser, kalvion.url, time);
  const callRequests = (page) => page.apiRequests.filter((u) => u.pathname === '/api/calls');

  it('fills Od and Do with local calendar dates, whatever the offset from UTC', async () => {
    const cases = [
      // Local midnight hour of a month's first day, east of UTC: UTC is still in February.
      { zone: 'Europe/Bratislava', time: '2026-02-28T23:30:00Z', from: '2026-03-01', to: '2026-03-01' },
      // Late evening of a month's last day, west of UTC: UTC is already in April.
      { zone: 'America/New_York', time: '2026-04-01T03:30:00Z', from: '2026-03-01', to: '2026-03-31' },
      // New Year far east of UTC.
      { zone: 'Pacific/Auckland', time: '2025-12-31T11:15:00Z', from: '2026-01-01', to: '2026-01-01' },
      { zone: TZ, time: NOW.toISOString(), from: FROM, to: TO },
    ];
    for (const c of cases) {
      const page = await browser.newPage();
      const cdp = await browser.newCDPSession(page);
      await cdp.send('Emulation.setTimezoneOverride', { timezoneId: c.zone });
      await page.clock.install({ time: new Date(c.time) });
      await page.goto(kalvion.url + '/');
      const got = { from: await page.inputValue('#fFrom'), to: await page.inputValue('#fTo') };
      assert.deepEqual(got, { from: skDate(c.from), to: skDate(c.to) }, `${c.zone} at ${c.time}`);
      await page.close();
    }
  });

  it('saves screenshots of the tabs', async () => {
    const page = await openPage();
    const dir = screenshotDir();
    const shots = [['calls', '#callsBody tr'], ['sum', '#dayChart svg'], ['trunks', '#trunkBody tr'],
      ['dest', '#destBody tr'], ['ext', '#extBody tr']];
    for (const [tab, rows] of shots) {
      await page.click(`nav button[data-tab="${tab}"]`);
      await page.waitForSelector(rows);
      await page.mouse.move(0, 767); // no hover highlight in the picture
      await page.screenshot({ path: path.join(dir, `${tab}.png`) });
      assert.ok(fs.statSync(path.join(dir, `${tab}.png`)).size > 1000, tab);
    }
    await page.close();
  });

  it('shows the header, the banner of an unreachable PBX and the filter lists', async () => {
    // The first connection attempt fails at once; wait until it is recorded.
    const info = await eventually(async () => {
      const j = await kalvion.getJSON('/api/info');
      assert.notEqual(j.connection.chyba, '');
      return j;
    }, 15000);
    assert.equal(info.connection.ok, false);

    const page = await openPage();
    assert.equal(await page.title(), 'Kalvion – rozúčtovanie hovorov');
    assert.equal(await page.getAttribute('html', 'lang'), 'sk');
    assert.equal(await text(page, 'header h1'), '☎Kalvion');
    assert.equal(await text(page, '#hdrInfo'), 'Ústredňa: freepbx · Cenník: sk_vzor');

    assert.ok(await page.isVisible('#banner'));
    assert.equal(await text(page, '#banner b'), 'Ústredňa nie je dostupná');
    const banner = await text(page, '#banner');
    assert.ok(banner.includes('Ústredňa nie je dostupná – zobrazené hovory nemusia byť aktuálne. ' +
      'Program sa pripája ďalej, po obnovení spojenia sa chýbajúce hovory dotiahnu.'), banner);
    const lines = await page.$$eval('#banner .sub', (ds) => ds.map((d) => d.textContent));
    assert.deepEqual(lines, [info.connection.chyba], 'the error line, and no last import before any success');
    assert.equal(await page.$eval('#banner', (b) => getComputedStyle(b).backgroundColor), 'rgb(253, 236, 234)');

    const options = (sel) => page.$$eval(`${sel} option`, (os) => os.map((o) => [o.value, o.textContent]));
    const extOptions = [['', '— všetky —'], ['101', '101 – Recepcia'], ['102', '102 – Sklad & <expedícia>'], ['103', '103']];
    const trunkOptions = [['', '— všetky —'], ['O2 <SIP> & VoIP', 'O2 <SIP> & VoIP'], ['T-Orange', 'T-Orange'], ['T-Telekom', 'T-Telekom']];
    assert.deepEqual(await options('#fExt'), extOptions);
    assert.deepEqual(await options('#fTrunk'), trunkOptions);
    assert.deepEqual(await options('#fDir'),
      [['', '— všetky —'], ['out', 'odchádzajúce'], ['in', 'prichádzajúce'], ['internal', 'interné']]);

    // The 60-second refresh reloads the lists and the shown page of calls,
    // keeping the chosen trunk and the offset; the lists never grow.
    await page.selectOption('#fTrunk', 'T-Orange');
    await page.click('button[type="submit"]');
    await eventually(async () => assert.match(await text(page, '#pageInfo'), /^1–\d+ \/ \d+$/));
    await page.selectOption('#fTrunk', '');
    await page.click('button[type="submit"]');
    await eventually(async () => assert.equal(await text(page, '#pageInfo'), '1–100 / 150'));
    await page.click('#nextBtn');
    await eventually(async () => assert.equal(await text(page, '#pageInfo'), '101–150 / 150'));
    await page.selectOption('#fTrunk', 'T-Telekom');
    const infoBefore = page.apiRequests.filter((u) => u.pathname === '/api/info').length;
    const callsBefore = callRequests(page).length;
    for (let i = 0; i < 3; i++) await page.clock.runFor(60000);
    await eventually(async () => {
      assert.equal(page.apiRequests.filter((u) => u.pathname === '/api/info').length, infoBefore + 3);
      assert.equal(callRequests(page).length, callsBefore + 3);
    });
    const refreshed = callRequests(page).at(-1).searchParams;
    assert.equal(refreshed.get('offset'), '100');
    assert.equal(refreshed.get('trunk'), 'T-Telekom');
    assert.deepEqual(await options('#fTrunk'), trunkOptions);
    assert.deepEqual(await options('#fExt'), extOptions);
    assert.equal(await page.inputValue('#fTrunk'), 'T-Telekom');
    await page.close();
  });

  it('hides the banner while the PBX answers and shows what failed, and the last import, after a failure', async () => {
    // The real answer with another connection state, as after import passes.
    const pbx = 'Ústredňa nie je dostupná – zobrazené hovory nemusia byť aktuálne. ' +
      'Program sa pripája ďalej, po obnovení spojenia sa chýbajúce hovory dotiahnu.';
    const database = 'Chyba lokálnej databázy – nové hovory sa nedajú uložiť, zobrazené hovory nemusia byť aktuálne. ' +
      'Program to skúša ďalej, po odstránení chyby sa chýbajúce hovory dotiahnu.';
    const connections = [
      { state: { ok: true, chyba: '', kolektor: 'FreePBX', posledny_import: '2026-03-20T11:59:00+01:00', zdroj_chyby: '' }, lines: null },
      { state: { ok: false, chyba: 'spojenie <prerušené>', kolektor: 'FreePBX', posledny_import: '2026-03-20T11:58:30+01:00', zdroj_chyby: 'ustredna' },
        title: 'Ústredňa nie je dostupná', text: pbx, lines: ['spojenie <prerušené>', 'Posledný úspešný zber: 20. 3. 2026 11:58:30'] },
      { state: { ok: false, chyba: 'database is locked', kolektor: 'FreePBX', posledny_import: '2026-03-20T11:58:30+01:00', zdroj_chyby: 'databaza' },
        title: 'Chyba lokálnej databázy', text: database, lines: ['database is locked', 'Posledný úspešný zber: 20. 3. 2026 11:58:30'] },
    ];
    for (const c of connections) {
      const page = await browser.newPage();
      await page.route('**/api/info', async (route) => {
        const res = await route.fetch();
        route.fulfill({ response: res, json: { ...(await res.json()), connection: c.state } });
      });
      await page.clock.install({ time: NOW });
      await page.goto(kalvion.url + '/');
      await page.waitForSelector('#callsBody tr');
      if (c.lines === null) {
        assert.ok(await page.isHidden('#banner'));
      } else {
        assert.ok(await page.isVisible('#banner'));
        assert.equal(await text(page, '#banner b'), c.title);
        assert.ok((await text(page, '#banner')).includes(c.text), c.text);
        assert.deepEqual(await page.$$eval('#banner .sub', (ds) => ds.map((d) => d.textContent)), c.lines);
      }
      await page.close();
    }
  });

  it('keeps what it shows when a request fails', async () => {
    const page = await browser.newPage();
    let failInfo = true;
    let failCalls = false;
    await page.route('**/api/info', (route) => (failInfo ? route.abort() : route.continue()));
    await page.route('**/api/calls*', (route) =>
      failCalls ? route.fulfill({ status: 500, contentType: 'text/plain; charset=utf-8', body: 'database is locked\n' }) : route.continue());
    const calls = [];
    page.on('request', (r) => r.url().includes('/api/calls') && calls.push(r));
    await page.clock.install({ time: NOW });
    await page.goto(kalvion.url + '/');
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(calls.length, 0, 'no calls before the first answer of /api/info');

    // The next 60-second refresh brings the lists and the first table.
    failInfo = false;
    await page.clock.runFor(60000);
    await page.waitForSelector('#callsBody tr');
    assert.equal(await page.$$eval('#fTrunk option', (os) => os.length), 4);
    const shown = await tableRows(page, 'callsBody');
    const info = await text(page, '#callsInfo');

    failCalls = true;
    failInfo = true;
    await page.selectOption('#fDir', 'in');
    await page.click('button[type="submit"]');
    await page.clock.runFor(60000);
    await new Promise((r) => setTimeout(r, 300));
    assert.deepEqual(await tableRows(page, 'callsBody'), shown);
    assert.equal(await text(page, '#callsInfo'), info);
    assert.equal(await page.$$eval('#fTrunk option', (os) => os.length), 4, 'the lists stay');
    assert.equal(await page.$$eval('body', (b) => b[0].innerText.includes('database is locked')), false);
    await page.close();
  });

  it('lists calls with their columns, labels, colours and costs', async () => {
    const page = await openPage();
    const req = callRequests(page)[0].searchParams;
    assert.deepEqual(Object.fromEntries(req), { from: FROM, to: TO, limit: '100', offset: '0' });
    assert.deepEqual(await headers(page, 'calls'),
      ['Dátum a čas', 'Klapka', 'Volané číslo', 'Smer', 'Linka', 'Destinácia', 'Operátor', 'Trvanie', 'Stav', 'Cena']);

    const rows = await tableRows(page, 'callsBody');
    assert.equal(rows.length, 100);
    assert.deepEqual(rows.slice(0, 7), [
      ['20. 3. 2026 11:50:00', '101 Recepcia', '0903111222', 'prichádzajúci', 'T-Orange', '', '', '1:05', 'spojený', '—'],
      ['20. 3. 2026 11:40:00', '102 Sklad & <expedícia>', '103', 'interný', '', '', '', '0:00', 'nezdvihnutý', '—'],
      ['20. 3. 2026 11:30:00', '103', '0212345678', 'odchádzajúci', 'T-Telekom', '', '', '0:00', 'obsadené', '—'],
      ['20. 3. 2026 11:20:00', '101 Recepcia', '0911000111', 'odchádzajúci', 'T-Orange', '', '', '0:00', 'zlyhal', '—'],
      ['20. 3. 2026 11:10:00', '102 Sklad & <expedícia>', '0905<9>', 'odchádzajúci', 'O2 <SIP> & VoIP',
        'Zahraničie <EU> & "roaming"', 'Orange & Co', '0:10', '<CONGESTION>', '0,1000 EUR'],
      ['20. 3. 2026 11:00:00', '', '0244556677', 'prichádzajúci', 'T-Telekom', '', '', '0:35', 'spojený', '—'],
      ['20. 3. 2026 10:50:00', '103', '104', 'transfer', '', '', '', '0:20', 'spojený', '—'],
    ]);
    const g0 = GENERATED[0];
    assert.deepEqual(rows[7], ['19. 3. 2026 13:00:00', '101 Recepcia', g0.dst, 'odchádzajúci', 'T-Telekom', 'Mobil', 'Telekom',
      `${Math.floor(g0.billsec / 60)}:${String(g0.billsec % 60).padStart(2, '0')}`, 'spojený', money(g0.cost)]);

    // Server texts are shown as text: no element came from them.
    assert.equal(await page.$$eval('#callsBody eu, #callsBody sip, #callsBody congestion, #callsBody expedícia', (es) => es.length), 0);

    const style = (row, col, prop) =>
      page.$eval(`#callsBody tr:nth-child(${row}) td:nth-child(${col})`, (td, p) => getComputedStyle(td)[p], prop);
    assert.equal(await style(1, 4, 'color'), GREEN);
    assert.equal(await style(2, 4, 'color'), GREY);
    assert.equal(await style(3, 4, 'color'), BLUE);
    const plain = await page.$eval('#callsBody', (t) => getComputedStyle(t).color);
    assert.equal(await style(7, 4, 'color'), plain, 'an unknown direction is not coloured');
    assert.notEqual(await style(1, 9, 'color'), RED);
    for (const row of [2, 3, 4, 5]) assert.equal(await style(row, 9, 'color'), RED, `status of row ${row}`);
    assert.equal(await style(1, 8, 'textAlign'), 'right');
    assert.equal(await style(1, 10, 'textAlign'), 'right');
    assert.equal(await page.$eval('#callsBody tr:first-child td:nth-child(2) b', (b) => b.textContent), '101');
    assert.equal(await page.$eval('#callsBody tr:first-child td:nth-child(2) span', (s) => getComputedStyle(s).color), GREY);

    const shown = IN_PERIOD.slice().sort((a, b) => b.start - a.start).slice(0, 100);
    assert.equal(await text(page, '#callsInfo'),
      `Hovorov: 150 · Na stránke – čas: ${hours(sum(shown, 'billsec'))}, cena: ${money(sum(shown, 'cost'))}`);
    assert.equal(await page.$$eval('#callsInfo b', (bs) => bs.map((b) => getComputedStyle(b).color).join()), [BLUE, BLUE, BLUE].join());
    await page.close();
  });

  it('pages forward and back, and does nothing past either end', async () => {
    const page = await openPage();
    const info = () => text(page, '#pageInfo');
    // A click that must change nothing: no request and the same page.
    const noop = async (button) => {
      const before = callRequests(page).length;
      const shown = await info();
      await page.click(button);
      await new Promise((r) => setTimeout(r, 300));
      assert.equal(callRequests(page).length, before, `${button} made a request`);
      assert.equal(await info(), shown);
    };
    assert.equal(await info(), '1–100 / 150');
    await noop('#prevBtn');
    await page.click('#nextBtn');
    await eventually(async () => assert.equal(await info(), '101–150 / 150'));
    assert.equal(callRequests(page).at(-1).searchParams.get('offset'), '100');
    const rows = await tableRows(page, 'callsBody');
    assert.equal(rows.length, 50);
    assert.deepEqual(rows.at(-1).slice(0, 3), ['1. 3. 2026 0:00:00', '101 Recepcia', '0900000001']);
    assert.equal(rows.at(-2)[6], '<img src=x onerror="window.__xss=1">');
    assert.equal(await page.$$eval('#callsBody img', (es) => es.length), 0);
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    await noop('#nextBtn');
    await page.click('#prevBtn');
    await eventually(async () => assert.equal(await info(), '1–100 / 150'));
    assert.equal((await tableRows(page, 'callsBody')).length, 100);
    await page.close();
  });

  it('sends the filter bar on Enter and shows an empty period', async () => {
    const page = await openPage();
    const last = () => callRequests(page).at(-1).searchParams;
    const rowCount = () => page.$$eval('#callsBody tr', (trs) => trs.length);

    await page.selectOption('#fDir', 'in');
    await page.focus('#fDir');
    await page.keyboard.press('Enter');
    await eventually(async () => assert.equal(await text(page, '#pageInfo'), '1–2 / 2'));
    assert.deepEqual(Object.fromEntries(last()), { from: FROM, to: TO, dir: 'in', limit: '100', offset: '0' });
    assert.deepEqual((await tableRows(page, 'callsBody')).map((r) => r[3]), ['prichádzajúci', 'prichádzajúci']);

    await page.selectOption('#fDir', '');
    await page.selectOption('#fTrunk', 'O2 <SIP> & VoIP');
    await page.selectOption('#fExt', '102');
    await page.fill('#fQ', '0905<');
    await page.press('#fQ', 'Enter');
    await eventually(async () => assert.equal(await text(page, '#pageInfo'), '1–1 / 1'));
    assert.deepEqual(Object.fromEntries(last()),
      { from: FROM, to: TO, ext: '102', trunk: 'O2 <SIP> & VoIP', q: '0905<', limit: '100', offset: '0' });
    assert.equal(await rowCount(), 1);

    await page.selectOption('#fTrunk', '');
    await page.selectOption('#fExt', '');
    await page.fill('#fQ', '');
    await page.fill('#fFrom', '2020-01-01');
    await page.fill('#fTo', '2020-01-31');
    await page.press('#fTo', 'Enter');
    await eventually(async () => assert.deepEqual(await tableRows(page, 'callsBody'), [['Žiadne hovory v zvolenom období.']]));
    assert.equal(await page.$eval('#callsBody td', (td) => td.colSpan), 10);
    assert.equal(await text(page, '#callsInfo'), 'Hovorov: 0 · Na stránke – čas: 0 h 0 min, cena: 0,0000 EUR');

    await page.click('nav button[data-tab="sum"]');
    await eventually(async () => assert.deepEqual(await tableRows(page, 'sumBody'), [['Žiadne dáta.']]));
    assert.equal(await page.$eval('#sumBody td', (td) => td.colSpan), 6);
    assert.equal(await text(page, '#sumInfo'), 'Spolu: 0 hovorov · 0 h 0 min · 0,0000 EUR');
    await page.close();
  });

  it('shows the totals per extension with their note', async () => {
    const page = await openPage();
    await page.click('nav button[data-tab="sum"]');
    await page.waitForSelector('#sumBody tr');
    assert.ok(await page.isVisible('#filters'));
    assert.equal(await page.$eval('nav button.active', (b) => b.textContent), 'Rozúčtovanie po klapkách');
    assert.deepEqual(await headers(page, 'sum'),
      ['Klapka', 'Meno', 'Hovorov', 'Prijatých/spojených', 'Prevolaný čas', 'Cena spolu']);
    const summary = await kalvion.getJSON(`/api/summary?from=${FROM}&to=${TO}`);
    assert.equal(page.apiRequests.filter((u) => u.pathname === '/api/summary').at(-1).search, `?from=${FROM}&to=${TO}`);

    const names = { 101: 'Recepcia', 102: 'Sklad & <expedícia>', 103: '', '': '' };
    const byExt = {};
    for (const c of IN_PERIOD) {
      const s = (byExt[c.ext] ??= { calls: 0, answered: 0, billsec: 0, cost: 0 });
      s.calls++;
      s.answered += c.status === 'ANSWERED' ? 1 : 0;
      s.billsec += c.billsec;
      s.cost += c.cost;
    }
    const want = summary.map((e) => {
      const s = byExt[e.ext];
      return [e.ext || 'bez klapky', names[e.ext], String(s.calls), String(s.answered), hours(s.billsec), money(s.cost)];
    });
    assert.equal(want.length, 4);
    assert.deepEqual(await tableRows(page, 'sumBody'), want);
    const noExt = want.findIndex((r) => r[0] === 'bez klapky') + 1;
    assert.equal(await page.$eval(`#sumBody tr:nth-child(${noExt}) td span`, (s) => getComputedStyle(s).color), GREY);

    assert.equal(await text(page, '#sumInfo'),
      `Spolu: 150 hovorov · ${hours(sum(IN_PERIOD, 'billsec'))} · ${money(sum(IN_PERIOD, 'cost'))}`);
    assert.match(await text(page, '#view-sum .note'), /cenník.*odchádzajúc.*vzorov.*operátor/i);

    // "Klapka" and "Hľadať číslo" do not narrow the totals; "Smer" does.
    await page.selectOption('#fDir', 'in');
    await page.click('button[type="submit"]');
    await eventually(async () => assert.deepEqual((await tableRows(page, 'sumBody')).map((r) => r[0]).sort(), ['101', 'bez klapky']));
    assert.deepEqual(Object.fromEntries(page.apiRequests.filter((u) => u.pathname === '/api/summary').at(-1).searchParams),
      { from: FROM, to: TO, dir: 'in' });
    await page.close();
  });

  it('edits names: adds rows, refuses duplicates, shows the server error and saves', async () => {
    const page = await openPage();
    await page.selectOption('#fExt', '101');
    await page.click('nav button[data-tab="ext"]');
    await page.waitForSelector('#extBody input');
    assert.ok(await page.isHidden('#filters'), 'no filter bar on the names tab');
    assert.deepEqual(await headers(page, 'ext'), ['Klapka', 'Meno (človek alebo oddelenie)']);

    const table = () => nameRows(page);
    assert.deepEqual(await table(), [['101', 'Recepcia'], ['102', 'Sklad & <expedícia>'], ['103', ''], ['200', 'Vedenie']]);
    assert.equal(await page.$eval('#extBody input', (i) => i.maxLength), 60);
    assert.equal(await text(page, '#extPath'), 'Mená sa ukladajú do súboru: ' + kalvion.namesPath);
    const msg = async () => ({
      text: await text(page, '#extMsg'),
      color: await page.$eval('#extMsg', (m) => getComputedStyle(m).color),
    });
    const add = async (ext, name) => {
      await page.fill('#newExt', ext);
      await page.fill('#newName', name);
      await page.click('#addForm button');
    };

    await add('  ', 'Nikto');
    assert.deepEqual(await msg(), { text: 'Zadajte číslo klapky.', color: RED });
    await add(' 101 ', 'Druhá recepcia');
    assert.deepEqual(await msg(), { text: 'Klapka 101 už v zozname je.', color: RED });
    await page.fill('#newExt', ' 105 ');
    await page.fill('#newName', '  Porada  ');
    await page.press('#newName', 'Enter');
    assert.deepEqual(await msg(), { text: 'Klapka pridaná – nezabudnite uložiť.', color: GREEN });
    assert.deepEqual([await page.inputValue('#newExt'), await page.inputValue('#newName')], ['', '']);
    await add('105', 'Ešte raz');
    assert.deepEqual(await msg(), { text: 'Klapka 105 už v zozname je.', color: RED }, 'an added row counts too');
    assert.deepEqual((await table()).at(-1), ['105', 'Porada']);

    // A name that the server refuses: its message after "Chyba: ", nothing saved, the typed values kept.
    const fileBefore = fs.readFileSync(kalvion.namesPath, 'utf8');
    const inputs = page.locator('#extBody input');
    await inputs.nth(0).fill('Recepcia – hlavná');
    await inputs.nth(2).fill('Sklad; zadný');
    await page.click('#saveBtn');
    await eventually(async () => assert.deepEqual(await msg(), {
      text: 'Chyba: meno klapky 103 nesmie obsahovať bodkočiarku, úvodzovky ani zalomenie riadka', color: RED,
    }));
    assert.equal(fs.readFileSync(kalvion.namesPath, 'utf8'), fileBefore);
    assert.equal(await inputs.nth(2).inputValue(), 'Sklad; zadný');

    const posted = page.waitForRequest((r) => r.method() === 'POST');
    await inputs.nth(2).fill('  Sklad zadný ');
    await page.click('#saveBtn');
    const post = await posted;
    assert.equal(post.headers()['content-type'], 'application/json');
    assert.deepEqual(JSON.parse(post.postData()), { extensions: [
      { ext: '101', name: 'Recepcia – hlavná' }, { ext: '102', name: 'Sklad & <expedícia>' }, { ext: '103', name: 'Sklad zadný' },
      { ext: '200', name: 'Vedenie' }, { ext: '105', name: 'Porada' },
    ] });
    await eventually(async () => assert.deepEqual(await msg(), { text: 'Uložené – pomenovaných klapiek: 5', color: GREEN }));
    const saved = fs.readFileSync(kalvion.namesPath, 'utf8');
    for (const line of ['101;Recepcia – hlavná', '103;Sklad zadný', '105;Porada', '200;Vedenie']) {
      assert.ok(saved.includes(line + '\n'), line);
    }

    // The "Klapka" list shows the new labels at once and keeps the chosen extension.
    await eventually(async () => assert.deepEqual(
      await page.$$eval('#fExt option', (os) => os.map((o) => o.textContent)),
      ['— všetky —', '101 – Recepcia – hlavná', '102 – Sklad & <expedícia>', '103 – Sklad zadný']));
    assert.equal(await page.inputValue('#fExt'), '101');
    await page.click('nav button[data-tab="calls"]');
    await eventually(async () => assert.equal((await tableRows(page, 'callsBody'))[0][1], '101 Recepcia – hlavná'));
    assert.equal(callRequests(page).at(-1).searchParams.get('ext'), '101');
    await page.close();
  });

  it('drops unsaved changes with "Zahodiť zmeny"', async () => {
    const page = await openPage();
    await page.click('nav button[data-tab="ext"]');
    await page.waitForSelector('#extBody input');
    const table = () => nameRows(page);
    const saved = await table();
    await page.locator('#extBody input').first().fill('Niečo iné');
    await page.fill('#newExt', '999');
    await page.click('#addForm button');
    assert.equal((await table()).length, saved.length + 1);
    await page.click('#discardBtn');
    await eventually(async () => assert.deepEqual(await table(), saved));
    assert.equal(await text(page, '#extMsg'), '');
    assert.equal(await page.$eval('#discardBtn', (b) => getComputedStyle(b).backgroundColor), 'rgb(102, 102, 102)');
    await page.close();
  });

  // YYYY-MM-DD of `d` in the server's zone, from the date's numeric parts: a
  // locale's date format differs between ICU versions (Node.js 18 with the
  // system's ICU writes en-CA as 12/17/2026).
  const dayParts = new Intl.DateTimeFormat('en-US', { timeZone: TZ, year: 'numeric', month: '2-digit', day: '2-digit' });
  const localDay = (d) => {
    const p = Object.fromEntries(dayParts.formatToParts(d).map((x) => [x.type, x.value]));
    return `${p.year}-${p.month}-${p.day}`;
  };

  it('downloads the export with the filter under its dated file name', async () => {
    const page = await openPage();
    await page.selectOption('#fExt', '103');
    const day = (d) => localDay(d).replaceAll('-', '');
    const before = day(new Date());
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#exportBtn')]);
    const names = [before, day(new Date())].map((d) => `hovory_${d}.csv`);
    assert.ok(names.includes(download.suggestedFilename()), download.suggestedFilename());
    const u = new URL(download.url());
    assert.equal(u.pathname, '/api/export.csv');
    assert.deepEqual(Object.fromEntries(u.searchParams), { from: FROM, to: TO, ext: '103' });

    const body = fs.readFileSync(await download.path());
    assert.deepEqual([...body.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
    const lines = body.subarray(3).toString('utf8').split('\n');
    assert.ok(lines[0].startsWith('Dátum a čas;Klapka;Meno;'), lines[0]);
    assert.equal(lines.filter((l) => l !== '').length - 1, IN_PERIOD.filter((c) => c.ext === '103').length);
    // The page stays where it was.
    assert.equal(new URL(page.url()).pathname, '/');
    assert.ok(await page.isVisible('#callsBody'));
    await page.close();
  });
  // Totals of `list` by `key`, as the reports count them.
  const totalsBy = (list, key) => {
    const out = {};
    for (const c of list) {
      const s = (out[key(c)] ??= { calls: 0, answered: 0, billsec: 0, cost: 0 });
      s.calls++;
      s.answered += c.status === 'ANSWERED' ? 1 : 0;
      s.billsec += c.billsec;
      s.cost += c.cost;
    }
    return out;
  };
  const minutes = (s) => (s / 60).toFixed(1).replace('.', ',');

  it('shows the trunks with their operators and what to compare with the invoice', async () => {
    const page = await openPage();
    await page.click('nav button[data-tab="trunks"]');
    await page.waitForSelector('#trunkBody tr');
    assert.ok(await page.isVisible('#filters'));
    assert.deepEqual(await headers(page, 'trunks'),
      ['Linka', 'Operátor', 'Hovorov', 'Prijatých/spojených', 'Prevolaný čas', 'Minúty', 'Cena spolu']);
    assert.equal(page.apiRequests.filter((u) => u.pathname === '/api/summary/trunks').at(-1).search, `?from=${FROM}&to=${TO}`);
    const byTrunk = totalsBy(IN_PERIOD, (c) => c.trunk);
    const order = Object.keys(byTrunk).sort((a, b) => byTrunk[b].cost - byTrunk[a].cost || (a < b ? -1 : 1));
    assert.deepEqual(await tableRows(page, 'trunkBody'), order.map((t) => {
      const s = byTrunk[t];
      return [t || 'bez linky', t === 'T-Orange' ? 'Orange Slovensko' : '', String(s.calls), String(s.answered),
        hours(s.billsec), minutes(s.billsec), money(s.cost)];
    }));
    assert.equal(await text(page, '#trunkInfo'),
      `Spolu: 150 hovorov · ${hours(sum(IN_PERIOD, 'billsec'))} · ${money(sum(IN_PERIOD, 'cost'))}`);
    assert.match(await text(page, '#view-trunks .note'), /faktúry operátora.*spojených hovorov.*minúty.*cenu/);
    assert.equal(await page.$$eval('#trunkBody sip', (es) => es.length), 0, 'trunk names are text');

    // "Smer" and "Klapka" narrow the trunks.
    await page.selectOption('#fDir', 'in');
    await page.selectOption('#fExt', '101');
    await page.click('button[type="submit"]');
    await eventually(async () => assert.deepEqual((await tableRows(page, 'trunkBody')).map((r) => r[0]), ['T-Orange']));
    await page.close();
  });

  it('lists the destinations from the most expensive', async () => {
    const page = await openPage();
    await page.selectOption('#fDir', 'in'); // has no effect here
    await page.click('nav button[data-tab="dest"]');
    await page.waitForSelector('#destBody tr');
    assert.deepEqual(await headers(page, 'dest'), ['Destinácia', 'Hovorov', 'Prevolaný čas', 'Cena spolu', 'Podiel na cene']);
    const priced = IN_PERIOD.filter((c) => c.direction === 'out' && c.dst_name !== '');
    const byName = totalsBy(priced, (c) => c.dst_name);
    const total = sum(priced, 'cost');
    const order = Object.keys(byName).sort((a, b) => byName[b].cost - byName[a].cost);
    assert.deepEqual(await tableRows(page, 'destBody'), order.map((n) => [n, String(byName[n].calls), hours(byName[n].billsec),
      money(byName[n].cost), `${(100 * byName[n].cost / total).toFixed(1).replace('.', ',')} %`]));
    assert.equal(order[0], 'Mobil');
    assert.equal(await page.$$eval('#destBody eu', (es) => es.length), 0, 'names are text');
    await page.selectOption('#fExt', '102');
    await page.click('button[type="submit"]');
    await eventually(async () => assert.deepEqual((await tableRows(page, 'destBody')).map((r) => r[0]),
      ['Mobil', 'Zahraničie <EU> & "roaming"']));
    await page.close();
  });

  it('draws the cost and calls per day and the cost per extension, with numbers on hover', async () => {
    const page = await openPage();
    await page.click('nav button[data-tab="sum"]');
    await page.waitForSelector('#dayChart svg');
    await page.waitForSelector('#extChart svg');
    assert.equal(page.apiRequests.filter((u) => u.pathname === '/api/summary/days').at(-1).search, `?from=${FROM}&to=${TO}`);

    // One bar and one hover area per day of the period, empty days included.
    const byDay = totalsBy(IN_PERIOD, (c) => localDay(c.start));
    const tips = await page.$$eval('#dayChart .hit', (rs) => rs.map((r) => r.getAttribute('data-tip')));
    assert.equal(tips.length, 20);
    assert.equal(await page.$$eval('#dayChart rect.bar', (rs) => rs.length), 20);
    tips.forEach((tip, i) => {
      const s = byDay[`2026-03-${String(i + 1).padStart(2, '0')}`] || { calls: 0, billsec: 0, cost: 0 };
      assert.equal(tip, `${i + 1}. 3. 2026: ${s.calls} hovorov, ${money(s.cost)}, ${hours(s.billsec)}`);
    });
    // A day without calls has no bar height; the costliest day the full one.
    const heights = await page.$$eval('#dayChart rect.bar', (rs) => rs.map((r) => Number(r.getAttribute('height'))));
    const costs = Array.from({ length: 20 }, (_, i) => (byDay[`2026-03-${String(i + 1).padStart(2, '0')}`] || { cost: 0 }).cost);
    assert.ok(costs.some((c) => c === 0), 'the fixture has a day without calls');
    costs.forEach((c, i) => assert.equal(heights[i] === 0, c === 0, `day ${i + 1}`));
    assert.equal(heights.indexOf(Math.max(...heights)), costs.indexOf(Math.max(...costs)));

    const hit = page.locator('#dayChart .hit').nth(18);
    await hit.hover();
    await eventually(async () => assert.equal(await text(page, '#tip'), tips[18]));
    assert.ok(await page.isVisible('#tip'));
    await page.mouse.move(0, 0);
    await eventually(async () => assert.ok(await page.isHidden('#tip')));

    // Extensions from the costliest, as in the table, with their names.
    const summary = await kalvion.getJSON(`/api/summary?from=${FROM}&to=${TO}`);
    const extTips = await page.$$eval('#extChart .hit', (rs) => rs.map((r) => r.getAttribute('data-tip')));
    assert.deepEqual(extTips, summary.map((e) => `${e.ext ? e.ext + (e.name ? ' – ' + e.name : '') : 'bez klapky'}: ` +
      `${money(e.cost)}, ${e.calls} hovorov, ${hours(e.billsec)}`));
    await page.locator('#extChart .hit').first().hover();
    await eventually(async () => assert.equal(await text(page, '#tip'), extTips[0]));
    // Labels are text, shortened to their room.
    const labels = await page.$$eval('#extChart text', (ts) => ts.map((t) => t.textContent));
    assert.ok(labels.some((l) => l.startsWith('102 – Sklad & <exp')), labels.join('|'));

    // An empty period shows no chart, only the note.
    await page.fill('#fFrom', '2020-01-01');
    await page.fill('#fTo', '2020-01-02');
    await page.click('button[type="submit"]');
    await eventually(async () => assert.equal(await text(page, '#extChart .plot'), 'Žiadne dáta.'));
    await eventually(async () => assert.equal(await page.$$eval('#dayChart .hit', (rs) => rs.length), 2));
    await page.close();
  });

  it('fits the charts into a narrow window', async () => {
    const page = await openPage();
    await page.setViewportSize({ width: 380, height: 800 });
    await page.click('nav button[data-tab="sum"]');
    await page.waitForSelector('#extChart svg');
    await eventually(async () => {
      const boxes = await page.$$eval('.chart svg', (ss) => ss.map((s) => s.getBoundingClientRect().right));
      assert.equal(boxes.length, 2);
      for (const right of boxes) assert.ok(right <= 380, `chart ends at ${right}`);
    });
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), 'no sideways scrolling');
    // Labels of the days do not overlap.
    const xs = await page.$$eval('#dayChart text[text-anchor="middle"]',
      (ts) => ts.map((t) => { const b = t.getBBox(); return { x: b.x, width: b.width }; }));
    assert.ok(xs.length >= 3, 'some days are labelled');
    for (let i = 1; i < xs.length; i++) assert.ok(xs[i].x >= xs[i - 1].x + xs[i - 1].width, `label ${i}: ${JSON.stringify(xs)}`);
    await page.mouse.move(0, 799);
    await page.screenshot({ path: path.join(screenshotDir(), 'sum-narrow.png'), fullPage: true });
    // Widening the window draws the charts again at the new width.
    await page.setViewportSize({ width: 1200, height: 800 });
    await eventually(async () => assert.ok(await page.$eval('#dayChart svg', (s) => s.getBoundingClientRect().width) > 500));
    await page.close();
  });

  it('downloads the Excel workbook with the filter under its dated file name', async () => {
    const page = await openPage();
    await page.selectOption('#fExt', '101');
    assert.equal(await page.$eval('#exportXlsxBtn', (b) => getComputedStyle(b).backgroundColor), 'rgb(102, 102, 102)');
    assert.equal(await page.$eval('#exportXlsxBtn', (b) => b.previousElementSibling.id), 'exportBtn');
    const day = (d) => localDay(d).replaceAll('-', '');
    const before = day(new Date());
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#exportXlsxBtn')]);
    assert.ok([before, day(new Date())].map((d) => `hovory_${d}.xlsx`).includes(download.suggestedFilename()));
    const u = new URL(download.url());
    assert.equal(u.pathname, '/api/export.xlsx');
    const { job, ...filter } = Object.fromEntries(u.searchParams);
    assert.deepEqual(filter, { from: FROM, to: TO, ext: '101' });
    assert.match(job, /^[a-z0-9-]{8,64}$/);
    const body = fs.readFileSync(await download.path());
    assert.equal(body.subarray(0, 2).toString(), 'PK', 'a ZIP container');
    assert.equal(new URL(page.url()).pathname, '/');
    await page.close();
  });

  it('shows how far a workbook has come while it is built, with the button off', async () => {
    const page = await openPage();
    // The status route answers as for a long build, whatever the small
    // workbook itself does meanwhile.
    const stages = [{ calls: 0, stage: 'none' }, { calls: 1200, stage: 'building' }, { calls: 2400, stage: 'building' },
      { calls: 2500, stage: 'sending' }];
    const jobs = [];
    await page.route('**/api/export/status?*', (route) => {
      jobs.push(new URL(route.request().url()).searchParams.get('job'));
      const answer = stages.length > 1 ? stages.shift() : stages[0];
      route.fulfill({ contentType: 'application/json; charset=utf-8', body: JSON.stringify(answer) });
    });
    const download = page.waitForEvent('download');
    await page.click('#exportXlsxBtn');
    await eventually(async () => assert.equal(await text(page, '#exportMsg'), 'Pripravujem súbor pre Excel… zapísaných hovorov: 2\u00a0400'));
    assert.equal(await page.isDisabled('#exportXlsxBtn'), true);
    await eventually(async () => assert.equal(await text(page, '#exportMsg'), 'Súbor pre Excel sa sťahuje…'));
    stages[0] = { calls: 0, stage: 'none' };
    const u = new URL((await download).url());
    await eventually(async () => assert.equal(await page.isVisible('#exportMsg'), false));
    assert.equal(await page.isDisabled('#exportXlsxBtn'), false);
    assert.ok(jobs.length >= 4 && jobs.every((j) => j === u.searchParams.get('job')), jobs.join());
    await page.close();
  });
});

describe('date fields in an English browser', () => {
  let kalvion;
  let browser;

  before(async () => {
    kalvion = await Kalvion.start({ calls: CALLS, names: NAMES_FILE, trunks: TRUNKS });
    browser = await openBrowser({ locale: 'en-US' });
  });
  after(async () => {
    if (browser) await browser.close();
    if (kalvion) await kalvion.close();
  });

  it('show and take d. m. rrrr, step with the arrows and take the calendar\'s choice', async () => {
    const page = await browser.newPage();
    const sent = [];
    const asked = [];
    page.on('request', (r) => {
      const u = new URL(r.url());
      if (u.pathname === '/api/calls') sent.push(Object.fromEntries(u.searchParams));
      if (u.pathname !== '/api/info') asked.push(u.pathname);
    });
    await page.clock.install({ time: NOW });
    await page.goto(kalvion.url + '/');
    await page.waitForSelector('#callsBody tr');
    assert.equal(await page.evaluate(() => navigator.language), 'en-US');
    assert.deepEqual([await page.inputValue('#fFrom'), await page.inputValue('#fTo')], ['1. 3. 2026', '20. 3. 2026']);
    assert.equal(await page.getAttribute('#fFrom', 'placeholder'), 'd. m. rrrr');
    const lastSent = () => sent[sent.length - 1];
    assert.deepEqual([lastSent().from, lastSent().to], [FROM, TO]);

    // Typed in the Slovak order, with or without blanks, or as YYYY-MM-DD.
    const typed = [['5. 3. 2026', '2026-03-05', '5. 3. 2026'], ['05.03.2026', '2026-03-05', '5. 3. 2026'],
      ['2026-03-02', '2026-03-02', '2. 3. 2026']];
    for (const [input, iso, shown] of typed) {
      await page.fill('#fFrom', input);
      await page.press('#fFrom', 'Enter');
      await eventually(() => assert.equal(lastSent().from, iso));
      assert.equal(await page.inputValue('#fFrom'), shown);
    }

    // The arrows move the day, month or year under the caret, across month ends.
    await page.fill('#fFrom', '31. 1. 2026');
    await page.focus('#fFrom');
    await page.evaluate(() => document.getElementById('fFrom').setSelectionRange(0, 0));
    await page.keyboard.press('ArrowUp');
    assert.equal(await page.inputValue('#fFrom'), '1. 2. 2026');
    await page.evaluate(() => document.getElementById('fFrom').setSelectionRange(3, 3));
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.inputValue('#fFrom'), '1. 12. 2025');
    await page.evaluate(() => document.getElementById('fFrom').setSelectionRange(8, 8));
    await page.keyboard.press('ArrowUp');
    assert.equal(await page.inputValue('#fFrom'), '1. 12. 2026');

    // A date that does not exist is refused and nothing is asked.
    const before = asked.length;
    await page.fill('#fFrom', '30. 2. 2026');
    await page.press('#fFrom', 'Enter');
    assert.equal(await page.$eval('#fFrom', (i) => i.validity.valid), false);
    assert.match(await page.$eval('#fFrom', (i) => i.validationMessage), /d\. m\. rrrr/);
    await page.click('#exportBtn');
    await page.click('#exportXlsxBtn');
    await page.waitForTimeout(300);
    assert.deepEqual(asked.slice(before), []);
    await page.fill('#fFrom', '');
    assert.equal(await page.$eval('#fFrom', (i) => i.validity.valid), true);

    // The calendar's choice lands in the field in the Slovak order (the
    // browser's own calendar, opened by the button, is closed again: a test
    // cannot pick in it).
    await page.click('#fFrom ~ .pick');
    await page.keyboard.press('Escape');
    await page.$eval('#fFrom ~ .picker', (p) => {
      p.value = '2026-03-07';
      p.dispatchEvent(new Event('change'));
    });
    assert.equal(await page.inputValue('#fFrom'), '7. 3. 2026');
    await page.press('#fFrom', 'Enter');
    await eventually(() => assert.equal(lastSent().from, '2026-03-07'));
    await page.close();
  });
});
