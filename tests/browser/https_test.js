'use strict';
// The page over HTTPS with the certificate the program makes for itself, under
// the Content-Security-Policy of every answer: the inline script and styles
// run and apply, nothing is refused, the names save; a form of another site
// changes nothing.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const { Kalvion, eventually, openBrowser } = require('./harness');

const DAY = 24 * 3600 * 1000;
const CALLS = [
  { unique_id: 'h1', ext: '101', src: '101', dst: '0903123456', direction: 'out', start: new Date(Date.now() - DAY),
    duration: 70, billsec: 60, status: 'ANSWERED', cost: 0.12, dst_name: 'Mobil', operator: 'Op', trunk: 'T1' },
];

describe('page over HTTPS', () => {
  let kalvion;
  let browser;

  before(async () => {
    kalvion = await Kalvion.start({ calls: CALLS, names: '101;Recepcia\n', tls: 'self-signed' });
    browser = await openBrowser({ ignoreHTTPSErrors: true });
  });
  after(async () => {
    if (browser) await browser.close();
    if (kalvion) await kalvion.close();
  });

  it('works under its security policy', async () => {
    const page = await browser.newPage();
    const refused = [];
    page.on('console', (m) => {
      if (/Content Security Policy/i.test(m.text())) refused.push(m.text());
    });
    await page.exposeFunction('kalvionRefused', (what) => refused.push(what));
    await page.addInitScript(() => document.addEventListener('securitypolicyviolation',
      (e) => window.kalvionRefused(`${e.violatedDirective} ${e.blockedURI} ${e.sample}`)));

    const res = await page.goto(kalvion.url + '/');
    assert.equal(res.status(), 200);
    const policy = res.headers()['content-security-policy'];
    assert.match(policy, /default-src 'self'/);
    assert.match(policy, /frame-ancestors 'none'/);
    assert.doesNotMatch(policy, /unsafe-inline|https?:|\*/);
    await page.waitForSelector('#callsBody tr');
    for (const [tab, rows] of [['sum', '#dayChart svg'], ['trunks', '#trunkBody tr'], ['dest', '#destBody tr'],
      ['conv', '#convBody tr'], ['ext', '#extBody input']]) {
      await page.click(`nav button[data-tab="${tab}"]`);
      await page.waitForSelector(rows);
    }
    // The style sheet and the style attributes apply.
    assert.equal(await page.$eval('nav button[data-tab="ext"]', (b) => getComputedStyle(b).cursor), 'pointer');
    assert.equal(await page.$eval('#dayChart .legend i', (i) => getComputedStyle(i).backgroundColor), 'rgb(11, 83, 148)');

    // A change from the page itself passes the cross-site check.
    await page.locator('#extBody input').first().fill('Recepcia HTTPS');
    await page.click('#saveBtn');
    await eventually(() => assert.match(fs.readFileSync(kalvion.namesPath, 'utf8'), /101;Recepcia HTTPS\n/));
    assert.deepEqual(refused, []);
    await page.close();
  });

  it('refuses a form posted by another site', async () => {
    const before = fs.readFileSync(kalvion.namesPath, 'utf8');
    const answers = [];
    const other = http.createServer((req, res) => {
      res.setHeader('Content-Type', 'text/html');
      res.end(`<form method="post" enctype="text/plain" action="${kalvion.url}/api/extnames">` +
        '<input name=\'{"extensions":[{"ext":"101","name":"x"}],"a":"\' value=\'"}\'></form>');
    });
    await new Promise((r) => other.listen(0, '127.0.0.1', r));
    try {
      const page = await browser.newPage();
      page.on('response', (r) => answers.push(r.status()));
      await page.goto(`http://127.0.0.1:${other.address().port}/`);
      await Promise.all([page.waitForNavigation(), page.$eval('form', (f) => f.submit())]);
      assert.deepEqual(answers.slice(-1), [403]);
      assert.equal(fs.readFileSync(kalvion.namesPath, 'utf8'), before);
      await page.close();
    } finally {
      other.close();
    }
  });
});
