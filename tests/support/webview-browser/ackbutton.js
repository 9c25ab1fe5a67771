// Logs in to the live web view with acknowledgments on, clicks a channel's "Подтвердить" (the
// server's answer stands in for an open alarm) and checks that the button goes at once and stays away
// through the next deltas while the channel is still out of its limits.
// node ackbutton.js <url> <chromium> <user> <password>
'use strict';
const { openPage, run } = require('./browser');

const [url, chromium, user, password] = process.argv.slice(2);

run(async () => {
  const { browser, page } = await openPage(chromium, url + '/login');
  try {
    await page.type('input[name=user]', user);
    await page.type('input[name=password]', password);
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('button[type=submit]')]);
    await page.waitForSelector('#channelRows td.ack button', { timeout: 60000 });
    await page.setRequestInterception(true);
    page.on('request', (r) => {
      if (r.url().endsWith('/api/ack')) r.respond({ status: 200, contentType: 'text/plain; charset=utf-8', body: 'подтверждено' });
      else r.continue();
    });
    const row = await page.$eval('#channelRows td.ack button', (b) => b.closest('tr').dataset.row);
    const button = `#channelRows tr[data-row="${row}"] td.ack button`;
    const shown = await page.$eval(`#channelRows tr[data-row="${row}"]`, (tr) => tr.cells[1].textContent);
    await page.click(button);
    await page.waitForFunction((b) => !document.querySelector(b), { timeout: 30000 }, button);
    // Deltas that move the channel's value come and go; the channel stays out, the button stays away.
    await page.waitForFunction((r, was) => document.querySelector(`#channelRows tr[data-row="${r}"]`).cells[1].textContent !== was &&
      document.querySelector(`#channelRows tr[data-row="${r}"]`).classList.contains('out'), { timeout: 60000 }, row, shown);
    const seen = await page.evaluate(() => window.gwDeltas);
    await page.waitForFunction((n) => window.gwDeltas >= n + 3, { timeout: 60000 }, seen);
    if (await page.$(button)) throw new Error('the button came back after the acknowledgment');
    const text = await page.$eval(`#channelRows tr[data-row="${row}"] td.ack`, (td) => td.textContent);
    if (text !== 'подтверждено') throw new Error('the acknowledgment shows as ' + text);
    console.log('the button went at once and stayed away');
  } finally {
    await browser.close();
  }
});
