'use strict';
// The conversations on the page: the tab "Rozhovory" with its strip, switches,
// paging, legs and export, and the totals tab's view by conversation, against
// the program serving a store of PBX rows (channels and linked ids) from which
// it builds the conversations at its start.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { Kalvion, eventually, openBrowser, openPage, screenshotDir } = require('./harness');

// "Now" for the browser: Friday 20 March 2026, 12:00 in Bratislava (UTC+1).
const NOW = new Date('2026-03-20T11:00:00Z');
const FROM = '2026-03-01';
const TO = '2026-03-20';

// One stored row as the import keeps it: its id holds the PBX's uniqueid, its
// start and billsec; `linkedid` is the uniqueid unless given.
function row(r) {
  const billsec = r.billsec ?? 0;
  const uid = r.uid;
  return {
    ext: '', src: '', dst: '', direction: 'in', duration: billsec, status: billsec ? 'ANSWERED' : 'NO ANSWER',
    cost: 0, dst_name: '', operator: '', trunk: '', linkedid: uid, lastapp: 'Dial', ...r, billsec,
    unique_id: `fpbx:${uid}:${r.start.getTime() / 1000}:${billsec}`,
  };
}
const at = (hhmmss) => new Date(`2026-03-20T${hhmmss}Z`);
const uid = (start, n) => `${start.getTime() / 1000}.${n}`;

// The conversations of 20 March, each named by what the page calls its result.
const A = at('10:40:00'); // a ring group that nobody answered: three phones rang
const C = at('10:30:00'); // no answer, then the voicemail on the same channel
const B2 = at('10:25:00'); // 101 calls back the number it missed at B1
const D = at('10:20:00'); // internal, busy
const F = at('10:15:00'); // forwarded to a mobile over a Local hop: the leg out is charged
const B1 = at('10:10:00'); // missed, called back at B2
const E = at('10:05:00'); // out, not answered
const G = at('10:00:00'); // a leg whose conversation's first row has not arrived
const later = (d, s) => new Date(d.getTime() + s * 1000);
const SPECIAL = [
  ...['101', '102', '103'].map((ext, i) => row({
    uid: uid(A, 10 + i), linkedid: uid(A, 10), start: A, duration: 20, ext, src: '0903111222', dst: '600',
    channel: 'PJSIP/T-Orange-0000a001', dstchannel: `PJSIP/${ext}-0000a00${2 + i}`, trunk: 'T-Orange',
  })),
  row({ uid: uid(C, 1), start: C, duration: 15, ext: '102', src: '0244556677', dst: '102', trunk: 'T-Orange',
    channel: 'PJSIP/T-Orange-0000c001', dstchannel: 'PJSIP/102-0000c002', sequence: 1 }),
  row({ uid: uid(C, 1), start: later(C, 15), billsec: 20, ext: '102', src: '0244556677', dst: '102', trunk: 'T-Orange',
    channel: 'PJSIP/T-Orange-0000c001', dstchannel: '', lastapp: 'VoiceMail', sequence: 2 }),
  row({ uid: uid(B2, 1), start: B2, billsec: 125, duration: 130, direction: 'out', ext: '101', src: '101', dst: '0905222333',
    trunk: 'T-Telekom', channel: 'PJSIP/101-0000b101', dstchannel: 'PJSIP/T-Telekom-0000b102' }),
  row({ uid: uid(D, 1), start: D, duration: 3, status: 'BUSY', direction: 'internal', ext: '102', src: '102', dst: '103',
    channel: 'PJSIP/102-0000d001', dstchannel: 'PJSIP/103-0000d002' }),
  row({ uid: uid(F, 1), start: F, billsec: 60, duration: 70, ext: '101', src: '0902333444', dst: '101', trunk: 'T-Orange',
    channel: 'PJSIP/T-Orange-0000f001', dstchannel: 'Local/0908555666@from-internal-0000f002;1' }),
  row({ uid: uid(F, 2), linkedid: uid(F, 1), start: later(F, 2), billsec: 60, duration: 68, direction: 'out', ext: '101',
    src: '0902333444', dst: '0908555666', trunk: 'T-Telekom',
    channel: 'Local/0908555666@from-internal-0000f002;2', dstchannel: 'PJSIP/T-Telekom-0000f003' }),
  row({ uid: uid(B1, 1), start: B1, duration: 25, ext: '101', src: '0905222333', dst: '101', trunk: 'T-Telekom',
    channel: 'PJSIP/T-Telekom-0000b001', dstchannel: 'PJSIP/101-0000b002' }),
  row({ uid: uid(E, 1), start: E, duration: 30, direction: 'out', ext: '103', src: '103', dst: '0911000111', trunk: 'T-Orange',
    channel: 'PJSIP/103-0000e001', dstchannel: 'PJSIP/T-Orange-0000e002' }),
  row({ uid: uid(G, 2), linkedid: uid(G, 1), start: G, billsec: 40, duration: 45, direction: 'internal', ext: '103', src: '103',
    dst: '102', channel: 'PJSIP/103-00009001', dstchannel: 'PJSIP/102-00009002' }),
];
// Earlier answered conversations of one row each, without a linked id, in
// and out by turns, so that the list has a second page.
const GENERATED = Array.from({ length: 110 }, (_, i) => {
  const start = new Date(Date.UTC(2026, 2, 1 + (i % 18), 9 + (i % 8), i % 60));
  const ext = String(101 + (i % 3));
  const number = '09' + String(10000000 + ((i * 7919) % 89999999));
  const hex = (n) => n.toString(16).padStart(8, '0');
  return i % 2 ?
    row({ uid: uid(start, i), linkedid: '', start, billsec: 30 + i, direction: 'out', ext, src: ext, dst: number,
      trunk: 'T-Telekom', channel: `PJSIP/${ext}-${hex(2 * i)}`, dstchannel: `PJSIP/T-Telekom-${hex(2 * i + 1)}` }) :
    row({ uid: uid(start, i), linkedid: '', start, billsec: 30 + i, ext, src: number, dst: ext, trunk: 'T-Orange',
      channel: `PJSIP/T-Orange-${hex(2 * i)}`, dstchannel: `PJSIP/${ext}-${hex(2 * i + 1)}` });
});
const CONVERSATIONS = 8 + GENERATED.length;
const NAMES_FILE = 'klapka;meno\n101;Recepcia\n102;Sklad\n';

const money = (a) => `${a.toFixed(4).replace('.', ',')} EUR`;
const hours = (s) => `${Math.floor(s / 3600)} h ${Math.floor((s % 3600) / 60)} min`;
const talk = (s) => `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
const text = (page, sel) => page.$eval(sel, (e) => e.textContent.trim());
const tableRows = (page, sel) =>
  page.$$eval(sel, (trs) => trs.map((tr) => Array.from(tr.cells, (td) => td.textContent.trim().replace(/\s+/g, ' '))));
const headers = (page, view) => page.$$eval(`#view-${view} > .wrap > table > thead th`, (ths) => ths.map((th) => th.textContent));
const query = (u) => Object.fromEntries(u.searchParams);

describe('conversations on the page', () => {
  let kalvion;
  let browser;
  let listed; // every conversation of the period from /api/conversations, newest first

  before(async () => {
    kalvion = await Kalvion.start({ calls: [...SPECIAL, ...GENERATED], names: NAMES_FILE });
    // The conversations are built at the start while the page already answers.
    listed = await eventually(async () => {
      const j = await kalvion.getJSON(`/api/conversations?from=${FROM}&to=${TO}&limit=1000`);
      assert.equal(j.total, CONVERSATIONS);
      assert.equal(j.conversations.length, CONVERSATIONS);
      return j.conversations;
    }, 20000);
    browser = await openBrowser();
  });
  after(async () => {
    if (browser) await browser.close();
    if (kalvion) await kalvion.close();
  });

  async function openTab(tab) {
    const page = await openPage(browser, kalvion.url, NOW);
    await page.click(`nav button[data-tab="${tab}"]`);
    return page;
  }
  const lastRequest = (page, pathname) => page.apiRequests.filter((u) => u.pathname === pathname).at(-1);
  const convLines = (page) => tableRows(page, '#convBody > tr.conv');
  const byStart = (d) => listed.find((c) => Date.parse(c.start) === d.getTime());

  it('lists one line per conversation with its result, under the strip of the period', async () => {
    const page = await openTab('conv');
    await page.waitForSelector('#convBody tr.conv');
    assert.equal(await page.$eval('nav button.active', (b) => b.textContent), 'Rozhovory');
    assert.ok(await page.isVisible('#filters'));
    assert.deepEqual(await headers(page, 'conv'),
      ['Začiatok', 'Smer', 'Klapka', 'Číslo', 'Linka', 'Výsledok', 'Zvonenie', 'Hovor', 'Cena', 'Úsekov']);
    assert.deepEqual(query(lastRequest(page, '/api/conversations')), { from: FROM, to: TO, limit: '100', offset: '0' });

    // Local times are UTC+1; wait and cost are the server's, the words the page's.
    const line = (d, dir, ext, number, trunk, result, billsec, legs) => {
      const c = byStart(d);
      assert.ok(c, `a conversation at ${d.toISOString()}`);
      const local = new Date(d.getTime() + 3600e3);
      return [`20. 3. 2026 ${local.getUTCHours()}:${String(local.getUTCMinutes()).padStart(2, '0')}:00`, dir, ext, number, trunk,
        result, `${c.wait} s`, talk(billsec), c.cost ? money(c.cost) : '—', legs];
    };
    const want = [
      line(A, 'prichádzajúci', '600', '0903111222', 'T-Orange', 'zmeškaný · nevybavený', 0, '3'),
      line(C, 'prichádzajúci', '102 Sklad', '0244556677', 'T-Orange', 'hlasová schránka · nevybavený', 0, '2'),
      line(B2, 'odchádzajúci', '101 Recepcia', '0905222333', 'T-Telekom', 'spojený', 125, '1'),
      line(D, 'interný', '102 Sklad', '103', '', 'obsadené', 0, '1'),
      line(F, 'prichádzajúci', '101 Recepcia', '0902333444', 'T-Orange', 'spojený', 60, '2'),
      line(B1, 'prichádzajúci', '101 Recepcia', '0905222333', 'T-Telekom', 'zmeškaný · vybavený', 0, '1'),
      line(E, 'odchádzajúci', '103', '0911000111', 'T-Orange', 'nedovolaný', 0, '1'),
      line(G, 'interný', '103', '102', '', 'spojený', 40, '1 neúplný'),
    ];
    const lines = await convLines(page);
    assert.equal(lines.length, 100);
    assert.deepEqual(lines.slice(0, 8), want);
    assert.ok(byStart(F).cost > 0 && byStart(B2).cost > 0, 'the charged conversations have a price');
    const colours = await page.$$eval('#convBody > tr.conv', (trs) => trs.slice(0, 8).map((tr) =>
      [getComputedStyle(tr.cells[1]).color, getComputedStyle(tr.cells[5]).color]));
    const RED = 'rgb(198, 40, 40)';
    assert.deepEqual(colours.map((c) => c[1] === RED), [true, true, false, true, false, true, true, false], 'unanswered in red');
    assert.equal(colours[0][0], 'rgb(46, 125, 50)');

    // The strip: the kept totals of the period, the same whatever the switches.
    const missed = 3;
    const unreturned = 2;
    const cost = listed.reduce((a, c) => a + c.cost, 0);
    const strip = (n, answered, m, u, money_) =>
      `Rozhovorov: ${n} · Spojených: ${answered} · Zmeškaných: ${m} · Nevybavených: ${u} · Cena: ${money_}`;
    await eventually(async () => assert.equal(await text(page, '#convStrip'),
      strip(CONVERSATIONS, CONVERSATIONS - 5, missed, unreturned, money(cost))));
    assert.deepEqual(query(lastRequest(page, '/api/conversations/summary')), { from: FROM, to: TO });

    // Paging as in the calls list.
    assert.equal(await text(page, '#convPageInfo'), `1–100 / ${CONVERSATIONS}`);
    await page.click('#convPrevBtn');
    await page.click('#convNextBtn');
    await eventually(async () => assert.equal(await text(page, '#convPageInfo'), `101–${CONVERSATIONS} / ${CONVERSATIONS}`));
    assert.equal((await convLines(page)).length, CONVERSATIONS - 100);
    assert.equal(query(lastRequest(page, '/api/conversations')).offset, '100');
    const before = page.apiRequests.length;
    await page.click('#convNextBtn');
    assert.equal(page.apiRequests.length, before, 'nothing past the last page');

    // The switches narrow the list (from its first page) and not the strip.
    await page.check('#fMissed');
    await eventually(async () => assert.deepEqual((await convLines(page)).map((l) => l[5]),
      ['zmeškaný · nevybavený', 'hlasová schránka · nevybavený', 'zmeškaný · vybavený']));
    assert.deepEqual(query(lastRequest(page, '/api/conversations')), { from: FROM, to: TO, missed: '1', limit: '100', offset: '0' });
    await page.check('#fUnreturned');
    await eventually(async () => assert.deepEqual((await convLines(page)).map((l) => l[3]), ['0903111222', '0244556677']));
    assert.equal(query(lastRequest(page, '/api/conversations')).unreturned, '1');
    await page.uncheck('#fMissed');
    await eventually(async () => assert.equal(query(lastRequest(page, '/api/conversations')).missed, undefined));
    assert.equal((await convLines(page)).length, unreturned);
    assert.equal(await text(page, '#convPageInfo'), `1–${unreturned} / ${unreturned}`);
    assert.equal(await text(page, '#convStrip'), strip(CONVERSATIONS, CONVERSATIONS - 5, missed, unreturned, money(cost)));

    // A chosen extension narrows the list and the strip to its conversations.
    await page.uncheck('#fUnreturned');
    await page.selectOption('#fExt', '102');
    await page.click('button[type="submit"]');
    const ext102 = (await kalvion.getJSON(`/api/conversations?from=${FROM}&to=${TO}&ext=102`)).conversations;
    const summary102 = (await kalvion.getJSON(`/api/conversations/summary?from=${FROM}&to=${TO}`)).find((s) => s.ext === '102');
    assert.equal(summary102.conversations, ext102.length);
    await eventually(async () => {
      assert.equal(await text(page, '#convStrip'), strip(ext102.length, summary102.answered, 1, 1, money(summary102.cost)));
      assert.equal((await convLines(page)).length, ext102.length);
    });
    await page.mouse.move(0, 767);
    await page.screenshot({ path: path.join(screenshotDir(), 'conv.png') });
    await page.close();
  });

  it('opens the legs of a line, the charged ones marked, and closes them with a click or Escape', async () => {
    const page = await openTab('conv');
    await page.waitForSelector('#convBody tr.conv');
    const lineOf = (d) => page.locator(`#convBody tr.conv[data-id="${byStart(d).id}"]`);
    const legs = () => tableRows(page, '#convBody tr.legs tbody tr');

    await lineOf(F).click();
    await eventually(async () => assert.equal((await legs()).length, 2));
    assert.equal(lastRequest(page, '/api/conversations/legs').search, `?id=${byStart(F).id}`);
    assert.equal(await page.$$eval('#convBody tr.legs th', (ths) => ths.length), 11);
    // The leg to the mobile over the trunk is charged; the hop to it is not.
    const marked = await page.$$eval('#convBody tr.legs tbody tr', (trs) =>
      trs.map((tr) => [tr.cells[2].textContent, tr.cells[4].textContent, tr.cells[10].textContent, tr.className]).sort());
    assert.deepEqual(marked, [['0902333444', 'T-Orange', '', ''], ['0908555666', 'T-Telekom', 'účtuje operátor', 'charged']]);
    assert.equal(await lineOf(F).getAttribute('aria-expanded'), 'true');
    await page.mouse.move(0, 767);
    await page.screenshot({ path: path.join(screenshotDir(), 'conv-legs.png') });

    // One conversation open at a time; a click on its line closes it.
    await lineOf(A).click();
    await eventually(async () => assert.equal((await legs()).length, 3));
    assert.equal(await page.$$eval('#convBody tr.legs', (trs) => trs.length), 1);
    assert.deepEqual((await legs()).map((r) => r[1]).sort(), ['101 Recepcia', '102 Sklad', '103']);
    await lineOf(A).click();
    assert.equal(await page.$$eval('#convBody tr.legs', (trs) => trs.length), 0);
    assert.equal(await lineOf(A).getAttribute('aria-expanded'), 'false');

    // Escape closes, and the 60-second refresh keeps open what was open.
    await lineOf(C).click();
    await eventually(async () => assert.equal((await legs()).length, 2));
    await page.clock.runFor(60000);
    await eventually(async () => assert.equal(page.apiRequests.filter((u) => u.pathname === '/api/conversations/legs').length, 4));
    await eventually(async () => assert.equal((await legs()).length, 2));
    await page.keyboard.press('Escape');
    assert.equal(await page.$$eval('#convBody tr.legs', (trs) => trs.length), 0);

    // An id the server does not know shows a line of its own, not the legs of another.
    await page.route('**/api/conversations/legs*', (route) =>
      route.fulfill({ status: 404, contentType: 'text/plain; charset=utf-8', body: 'Rozhovor neexistuje\n' }));
    await lineOf(B2).click();
    await eventually(async () => assert.equal(await text(page, '#convBody tr.legs'), 'Úseky rozhovoru sa nepodarilo načítať.'));
    await page.close();
  });

  it('exports the listed conversations with the filter and the switches', async () => {
    const page = await openTab('conv');
    await page.waitForSelector('#convBody tr.conv');
    await page.selectOption('#fDir', 'in');
    await page.check('#fMissed');
    for (const [button, type] of [['#exportBtn', 'csv'], ['#exportXlsxBtn', 'xlsx']]) {
      const [download] = await Promise.all([page.waitForEvent('download'), page.click(button)]);
      const u = new URL(download.url());
      assert.equal(u.pathname, `/api/conversations/export.${type}`);
      const { job, ...filter } = query(u);
      assert.deepEqual(filter, { from: FROM, to: TO, dir: 'in', missed: '1' });
      assert.equal(job === undefined, type === 'csv');
      assert.ok((await download.failure()) === null, type);
    }
    // The calls tab still exports the calls.
    await page.click('nav button[data-tab="calls"]');
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#exportBtn')]);
    assert.equal(new URL(download.url()).pathname, '/api/export.csv');
    await page.close();
  });

  it('switches the totals between records and conversations', async () => {
    const page = await openTab('sum');
    await page.waitForSelector('#sumBody tr');
    const pressed = () => page.$$eval('#sumSwitch button', (bs) => bs.map((b) => [b.textContent, b.getAttribute('aria-pressed')]));
    assert.deepEqual(await pressed(), [['Záznamy', 'true'], ['Rozhovory', 'false']]);
    assert.ok(await page.isVisible('#view-sum'));
    assert.ok(await page.isHidden('#view-convsum'));

    await page.click('#sumSwitch button[data-sum="conv"]');
    await page.waitForSelector('#convSumBody tr');
    assert.deepEqual(await pressed(), [['Záznamy', 'false'], ['Rozhovory', 'true']]);
    assert.ok(await page.isHidden('#view-sum'));
    assert.deepEqual(await headers(page, 'convsum'),
      ['Klapka', 'Meno', 'Rozhovory', 'Spojené', 'Zmeškané', 'Nevybavené', 'Hovor', 'Cena']);
    assert.deepEqual(query(lastRequest(page, '/api/conversations/summary')), { from: FROM, to: TO });
    const summary = await kalvion.getJSON(`/api/conversations/summary?from=${FROM}&to=${TO}`);
    assert.deepEqual(await tableRows(page, '#convSumBody tr'), summary.map((s) => [s.ext || 'bez klapky', s.name,
      String(s.conversations), String(s.answered), String(s.missed), String(s.unreturned), hours(s.billsec), money(s.cost)]));
    assert.equal(summary.reduce((a, s) => a + s.conversations, 0), CONVERSATIONS);
    assert.match(await text(page, '#convSumInfo'), new RegExp(`^Rozhovorov: ${CONVERSATIONS} · Spojených: ${CONVERSATIONS - 5} · `));

    // The filter applies to the view shown; the other tabs do not show the switch.
    await page.selectOption('#fDir', 'out');
    await page.click('button[type="submit"]');
    await eventually(async () => assert.equal(query(lastRequest(page, '/api/conversations/summary')).dir, 'out'));
    await page.click('nav button[data-tab="trunks"]');
    assert.ok(await page.isHidden('#sumSwitch'));
    assert.ok(await page.isHidden('#view-convsum'));
    await page.click('nav button[data-tab="sum"]');
    assert.ok(await page.isVisible('#view-convsum'), 'the chosen view is kept');

    const summaries = page.apiRequests.filter((u) => u.pathname === '/api/summary').length;
    await page.click('#sumSwitch button[data-sum="calls"]');
    await page.waitForSelector('#dayChart svg');
    assert.ok(await page.isVisible('#view-sum'));
    assert.ok(await page.isHidden('#view-convsum'));
    assert.equal(page.apiRequests.filter((u) => u.pathname === '/api/summary').length, summaries + 1);
    await page.close();
  });

  it('fits the conversations and their totals into a narrow window', async () => {
    const page = await openTab('conv');
    await page.setViewportSize({ width: 380, height: 800 });
    await page.waitForSelector('#convBody tr.conv');
    await page.locator(`#convBody tr.conv[data-id="${byStart(F).id}"]`).click();
    await page.waitForSelector('#convBody tr.legs tbody tr');
    const fits = () => page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth);
    assert.ok(await fits(), 'no sideways scrolling with the legs open');
    for (const id of ['fMissed', 'fUnreturned', 'convStrip']) {
      assert.ok(await page.$eval(`#${id}`, (e) => e.getBoundingClientRect().right <= 380), id);
    }
    await page.mouse.move(0, 799);
    await page.screenshot({ path: path.join(screenshotDir(), 'conv-narrow.png'), fullPage: true });
    await page.click('nav button[data-tab="sum"]');
    await page.click('#sumSwitch button[data-sum="conv"]');
    await page.waitForSelector('#convSumBody tr');
    assert.ok(await fits(), 'no sideways scrolling in the totals by conversation');
    await page.close();
  });
});
