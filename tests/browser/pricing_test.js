'use strict';
// The page's pricing aids in headless Chromium: the warning line about calls
// without a price with its list of number groups, and the explanation of a
// price. The program prices by pricelists/sk_vzor.csv (09: 0,09
// per minute, the first 60 seconds whole, then per second).

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Kalvion, eventually, openBrowser } = require('./harness');

const NOW = new Date('2026-03-20T11:00:00Z');

function call(c) {
  return {
    ext: '101', src: '101', direction: 'out', duration: 100, status: 'ANSWERED', operator: '', trunk: 'T1', ...c,
  };
}
const UNKNOWN = 'Neznáma destinácia';
const CALLS = [
  call({ unique_id: 'u1', dst: '1181', start: new Date('2026-03-10T09:00:00Z'), billsec: 30, cost: 0, dst_name: UNKNOWN }),
  call({ unique_id: 'u2', dst: '1181', start: new Date('2026-03-10T09:10:00Z'), billsec: 20, cost: 0, dst_name: UNKNOWN }),
  call({ unique_id: 'u3', dst: '1212', start: new Date('2026-03-10T09:20:00Z'), billsec: 75, cost: 0, dst_name: UNKNOWN }),
  // Priced as the pricelist prices it today: 95 s charged, 0,1425.
  call({ unique_id: 'same', dst: '+421903123456', start: new Date('2026-03-11T09:00:00Z'), billsec: 95, cost: 0.1425,
    dst_name: 'Mobilné siete SR', operator: '' }),
  // Priced by an older pricelist: today it is 0,0915.
  call({ unique_id: 'stale', dst: '0905123456', start: new Date('2026-03-12T09:00:00Z'), billsec: 61, cost: 0.5,
    dst_name: 'Mobilné siete SR', operator: '' }),
  // In February: outside the shown period.
  call({ unique_id: 'feb', dst: '1300', start: new Date('2026-02-10T09:00:00Z'), billsec: 30, cost: 0, dst_name: UNKNOWN }),
];

describe('pricing aids on the page', () => {
  let kalvion;
  let browser;

  before(async () => {
    kalvion = await Kalvion.start({ calls: CALLS });
    browser = await openBrowser();
  });
  after(async () => {
    if (browser) await browser.close();
    if (kalvion) await kalvion.close();
  });

  async function openPage() {
    const page = await browser.newPage();
    await page.clock.install({ time: NOW });
    await page.goto(kalvion.url + '/');
    await page.waitForSelector('#callsBody tr');
    return page;
  }
  const text = (page, sel) => page.$eval(sel, (e) => e.textContent.trim());

  it('warns about calls without a price on the calls and totals tabs and lists their groups', async () => {
    const page = await openPage();
    await page.waitForSelector('#unpricedWarn:not([hidden])');
    assert.equal(await text(page, '#unpricedLink'), '3 hovorov bez ceny – doplňte cenník');
    assert.ok(!(await page.isVisible('#unpricedList')));
    await page.click('#unpricedLink');
    assert.ok(await page.isVisible('#unpricedList'));
    const rows = await page.$$eval('#unpricedBody tr', (trs) =>
      trs.map((tr) => Array.from(tr.cells, (td) => td.textContent.trim())));
    assert.deepEqual(rows, [['1181', '2', '0:50', '1181'], ['1212', '1', '1:15', '1212']]);

    await page.click('nav button[data-tab="sum"]');
    await page.waitForSelector('#sumBody tr');
    assert.ok(await page.isVisible('#unpricedWarn'));
    await page.click('nav button[data-tab="ext"]');
    await eventually(async () => assert.ok(!(await page.isVisible('#unpricedWarn'))));
    assert.ok(!(await page.isVisible('#unpricedList')));

    // A period without such calls has no warning.
    await page.click('nav button[data-tab="calls"]');
    await page.waitForSelector('#unpricedWarn:not([hidden])');
    await page.fill('#fFrom', '2026-03-11');
    await page.click('button[type="submit"]');
    await eventually(async () => assert.ok(!(await page.isVisible('#unpricedWarn'))));
    await page.fill('#fFrom', '2026-02-01');
    await page.click('button[type="submit"]');
    await eventually(async () => assert.equal(await text(page, '#unpricedLink'), '4 hovorov bez ceny – doplňte cenník'));
    await page.close();
  });

  it('explains a price when its cell is clicked, and shows a changed one plainly', async () => {
    const page = await openPage();
    const priceCell = (dst) => page.locator('#callsBody tr', { hasText: dst }).locator('td.price');

    await priceCell('+421903123456').click();
    await page.waitForSelector('#priceBox:not([hidden])');
    const same = await text(page, '#priceBox');
    for (const part of ['v národnom tvare 0903123456', 'Linka: T1', 'cenník sk_vzor', 'predvoľba 09 – Mobilné siete SR', '0,0900 EUR/min', 'prvý interval 60 s', 'Zostáva 35 s: 35 × 1 s = 35 s',
      'Účtovaný čas: 95 s', 'Cena teraz: 0,1425 EUR · uložená cena: 0,1425 EUR',
      'Uložená cena zodpovedá terajšiemu cenníku.']) {
      assert.ok(same.includes(part), `${part} in: ${same}`);
    }
    assert.equal(await page.locator('#priceBox .diff').count(), 0);
    await page.click('#priceClose');
    assert.ok(!(await page.isVisible('#priceBox')));

    await priceCell('0905123456').click();
    await page.waitForSelector('#priceBox .diff');
    const changed = await text(page, '#priceBox');
    assert.ok(changed.includes('Cena teraz: 0,0915 EUR · uložená cena: 0,5000 EUR'), changed);
    assert.ok((await text(page, '#priceBox .diff')).includes('cenník sa od importu hovoru zmenil'));
    assert.equal(await page.$eval('#priceBox .diff', (d) => getComputedStyle(d).color), 'rgb(138, 28, 18)');

    await priceCell('1212').click();
    await eventually(async () => assert.ok((await text(page, '#priceBox')).includes('Pravidlo: žiadne')));
    await page.keyboard.press('Escape');
    assert.ok(!(await page.isVisible('#priceBox')));
    await page.close();
  });
});
