'use strict';
// The departments on the page: the "Oddelenia" tab editing both files (a bad
// line refused with its number), the month's budget bars, the departments'
// table of the totals, the "Oddelenie" filter and a narrow window.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { Kalvion, eventually, openBrowser, openPage: openTab, screenshotDir } = require('./harness');

// Friday 20 March 2026, 12:00 in Bratislava.
const NOW = new Date('2026-03-20T11:00:00Z');

function call(id, ext, day, cost) {
  return {
    unique_id: id, ext, src: ext, dst: '0903123456', direction: 'out', start: new Date(`2026-03-${day}T09:00:00Z`),
    duration: 70, billsec: 60, status: 'ANSWERED', cost, dst_name: 'Mobil', operator: '', trunk: 'T1',
  };
}
// Obchod (101, 102) spends 6 of 5, Sklad (103) 1 of 1000, extension 200 0.45 of 0.5.
const CALLS = [call('a', '101', '02', 3), call('b', '102', '03', 3), call('c', '103', '04', 1), call('d', '200', '05', 0.45),
  call('e', '300', '06', 0.2)];
const DEPARTMENTS = 'oddelenie;klapky;rozpocet;adresy\nObchod;101-102;5;\nSklad;103;1000;\n';

const GREEN = 'rgb(46, 125, 50)';
const ORANGE = 'rgb(230, 145, 56)';
const RED = 'rgb(198, 40, 40)';

describe('departments on the page', () => {
  let kalvion;
  let browser;

  before(async () => {
    kalvion = await Kalvion.start({ calls: CALLS, names: 'klapka;meno\n101;Recepcia\n' });
    browser = await openBrowser();
  });
  after(async () => {
    if (browser) await browser.close();
    if (kalvion) await kalvion.close();
  });

  const openPage = () => openTab(browser, kalvion.url, NOW);
  const text = (page, sel) => page.$eval(sel, (e) => e.textContent.trim());

  it('edits the files, refusing a bad line with its number, and shows the budget bars', async () => {
    const page = await openPage();
    await page.click('nav button[data-tab="dept"]');
    assert.ok(await page.isHidden('#filters'));
    assert.equal(await page.inputValue('#deptText'), '');
    assert.equal(await text(page, '#budgetList'), 'Žiadne rozpočty nie sú nastavené.');

    await page.fill('#deptText', 'Obchod;101-102\n# komentar\nSklad;102\n');
    await page.click('#deptSave');
    await eventually(async () => assert.match(await text(page, '#deptMsg'), /^Chyba: .*oddelenia\.csv: riadok 3: /));
    assert.equal(await page.$eval('#deptMsg', (e) => getComputedStyle(e).color), RED);

    await page.fill('#deptText', DEPARTMENTS);
    await page.click('#deptSave');
    await eventually(async () => assert.equal(await text(page, '#deptMsg'), 'Uložené.'));
    await page.fill('#budgetText', 'klapka;rozpocet\n200;0,5\n');
    await page.click('#budgetSave');
    await eventually(async () => assert.equal(await text(page, '#budgetMsg'), 'Uložené.'));

    await eventually(async () => assert.equal(await page.$$eval('#budgetList .budget', (b) => b.length), 3));
    const bars = await page.$$eval('#budgetList .budget', (bs) => bs.map((b) => ({
      text: b.textContent.trim(),
      color: getComputedStyle(b.querySelector('.fill')).backgroundColor,
      width: b.querySelector('.fill').style.width,
    })));
    assert.deepEqual(bars, [
      { text: 'Obchod6,0000 EUR z 5,0000 EUR · 120 %', color: RED, width: '100%' },
      { text: 'Sklad1,0000 EUR z 1000,0000 EUR · 0 %', color: GREEN, width: '0%' },
      { text: 'klapka 2000,4500 EUR z 0,5000 EUR · 90 %', color: ORANGE, width: '90%' },
    ]);
    assert.equal(await text(page, '#budgetTitle'), 'Rozpočty za 3. 2026');
    assert.ok(page.apiRequests.some((u) => u.pathname === '/api/budgets' && u.search === '?month=2026-03'));

    // Read again from the files.
    await page.reload();
    await page.click('nav button[data-tab="dept"]');
    await eventually(async () => assert.equal(await page.inputValue('#deptText'), DEPARTMENTS));
    await page.close();
  });

  it('shows the departments above the extensions, each opening its extensions, and filters by one', async () => {
    const page = await openPage();
    await page.click('nav button[data-tab="sum"]');
    await page.waitForSelector('#deptBody tr.dept');
    assert.ok(await page.isVisible('#deptTable'));
    const rows = () => page.$$eval('#deptBody tr', (trs) => trs.map((tr) => Array.from(tr.cells, (td) => td.textContent.trim())));
    assert.deepEqual((await rows()).map((r) => [r[0], r[1], r[4]]),
      [['Obchod', '2', '6,0000 EUR'], ['Sklad', '1', '1,0000 EUR'], ['Bez oddelenia', '2', '0,6500 EUR']]);
    await page.click('#deptBody tr.dept >> nth=0');
    await eventually(async () => assert.deepEqual((await rows()).slice(1, 3).map((r) => [r[0], r[4]]),
      [['101 – Recepcia', '3,0000 EUR'], ['102', '3,0000 EUR']]));
    await page.click('#deptBody tr.dept >> nth=0');
    await eventually(async () => assert.equal((await rows()).length, 3));

    const choices = await page.$$eval('#fDept option', (os) => os.map((o) => o.value));
    assert.deepEqual(choices, ['', 'Obchod', 'Sklad', 'Bez oddelenia']);
    await page.selectOption('#fDept', 'Bez oddelenia');
    await page.click('button[type="submit"]');
    await eventually(async () => assert.deepEqual(await page.$$eval('#sumBody tr', (trs) => trs.map((tr) => tr.cells[0].textContent)),
      ['200', '300']));
    const last = page.apiRequests.filter((u) => u.pathname === '/api/summary').at(-1);
    assert.equal(last.searchParams.get('dept'), 'Bez oddelenia');
    await page.click('nav button[data-tab="calls"]');
    await eventually(async () => assert.deepEqual(
      await page.$$eval('#callsBody tr', (trs) => trs.map((tr) => tr.cells[1].textContent.trim())), ['300', '200']));
    await page.close();
  });

  it('fits a narrow window', async () => {
    const page = await openPage();
    await page.setViewportSize({ width: 360, height: 740 });
    for (const tab of ['dept', 'sum']) {
      await page.click(`nav button[data-tab="${tab}"]`);
      await page.waitForSelector(tab === 'dept' ? '#budgetList .budget' : '#deptBody tr.dept');
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `${tab}: ${overflow} px wider than the window`);
      await page.screenshot({ path: path.join(screenshotDir(), `dept-narrow-${tab}.png`), fullPage: true });
      if (tab !== 'dept') continue;
      const bar = await page.$eval('#budgetList .budget .meter', (m) => m.getBoundingClientRect().width);
      assert.ok(bar > 200, `the bar takes the row's width in a narrow window: ${bar}`);
    }
    await page.close();
  });
});
