// The dashboard in a real browser: Debian's Chromium, headless, driven through its
// DevTools protocol by playwright-core. node dashboard_test.mjs URL [SCREENSHOT.png]
// URL is the one the gateway printed, with its token. Exits non-zero on a failure.
import { chromium } from 'playwright-core';

const [url, screenshot] = process.argv.slice(2);
const token = new URL(url).searchParams.get('token');
const origin = new URL(url).origin;

function check(condition, what) {
  if (!condition) throw new Error('failed: ' + what);
}

const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', headless: true });
let status = 0;
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 760 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  const requests = [];
  page.on('request', (r) => requests.push(r.url()));

  await page.goto(url);
  // The token has left the address bar for a cookie that the page's script cannot read.
  check(page.url() === origin + '/', 'redirected to / (at ' + page.url() + ')');
  check(!(await page.evaluate(() => document.cookie)).includes(token), 'the cookie is HttpOnly');

  // The book, and a change of it.
  await page.waitForSelector('#book[data-seq]');
  const first = Number(await page.getAttribute('#book', 'data-seq'));
  await page.waitForFunction((seq) => Number(document.querySelector('#book').dataset.seq) > seq, first);
  // The paper-trading market's trades take levels away and its quotes bring them back,
  // so the number of levels varies: both sides are shown.
  const offers = await page.locator('#book tbody td.offer:not(:empty)').count();
  const bids = await page.locator('#book tbody td.bid:not(:empty)').count();
  check(offers >= 1 && bids >= 1, 'offers and bids (' + offers + ' offers, ' + bids + ' bids)');
  await page.waitForFunction(() => Number(document.querySelector('#tape').dataset.count) >= 20);
  await page.waitForSelector('#params dd');
  check((await page.textContent('#agent')).includes('serving'), 'the agent serves');
  check((await page.textContent('#mode')) === 'trading on', 'trading is on');

  // The ticket asks first; cancelled, nothing is sent.
  await page.fill('#price', '240');
  await page.fill('#quantity', '3');
  await page.selectOption('#side', 'B');
  await page.click('#place');
  await page.waitForSelector('#confirm:not([hidden])');
  check((await page.textContent('#confirm-text')) === 'Buy 3 SBER TQBR at 240 for L01-00000F00?', 'the question');
  await page.click('#confirm-no');
  check((await page.textContent('#ticket-result')) === '', 'nothing was sent');

  await page.click('#place');
  await page.click('#confirm-yes');
  await page.waitForSelector('#ticket-result[data-status="accepted"]');
  const trans = await page.getAttribute('#ticket-result', 'data-trans');
  const row = '#orders tr[data-trans="' + trans + '"]';
  await page.waitForSelector(row + '[data-state="active"]');
  check((await page.textContent(row + ' td:nth-child(4)')) === '3', 'the order rests with 3');
  if (screenshot) await page.screenshot({ path: screenshot });

  // Killed from its row, after the same question.
  await page.click(row + ' button.kill');
  await page.click('#confirm-yes');
  await page.waitForSelector(row + '[data-state="done"]');

  // Every request went to the gateway; nothing left the page for another origin.
  const foreign = requests.filter((r) => !r.startsWith(origin + '/') && !r.startsWith(origin.replace('http', 'ws')));
  check(foreign.length === 0, 'no request to another origin: ' + foreign.join(' '));
  check(errors.length === 0, 'no script errors: ' + errors.join('; '));
  console.log('dashboard ok');
} catch (e) {
  console.log(e.stack || String(e));
  status = 1;
} finally {
  await browser.close();
}
process.exit(status);
