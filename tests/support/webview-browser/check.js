// Opens the live web view in Debian's Chromium: waits for a value to change without a reload, checks
// that the page speaks Russian only, filters the items, is told of a wrong password, logs in and saves
// a screenshot. Prints what it measured.
// node check.js <url> <chromium> <screenshot.png> <user> <password> [filter]
'use strict';
const { openPage, run } = require('./browser');

const [url, chromium, shot, user, password, filter = 'Boiler'] = process.argv.slice(2);

run(async () => {
  const { browser, page } = await openPage(chromium, url + '/');
  try {
    await page.waitForSelector('#link.up', { timeout: 60000 });
    await page.waitForFunction(() => document.querySelectorAll('#channelRows tr').length > 0 &&
      [...document.querySelectorAll('#channelRows tr')].some((tr) => tr.cells[1].textContent !== ''), { timeout: 60000 });
    const before = await page.$eval('#channelRows', (b) => [...b.rows].map((r) => r.cells[1].textContent).join('|'));
    await page.waitForFunction((was) => [...document.querySelector('#channelRows').rows]
      .map((r) => r.cells[1].textContent).join('|') !== was, { timeout: 60000 }, before);
    console.log('a value changed without a reload');
    const link = await page.$eval('#link', (e) => e.textContent);
    if (link !== 'на связи') throw new Error('the link shows ' + link);
    const text = await page.evaluate(() => document.body.innerText);
    for (const word of ['connected', 'stale', 'disconnected'])
      if (text.includes(word)) throw new Error('English on the page: ' + word);

    await page.type('#filter', filter);
    await page.waitForFunction((f) => {
      const rows = [...document.querySelectorAll('#itemRows tr')];
      return rows.length > 0 && rows.every((tr) => tr.cells[0].textContent.toLowerCase().includes(f.toLowerCase()));
    }, { timeout: 30000 }, filter);
    console.log('items filtered:', await page.$eval('#itemCount', (e) => e.textContent));

    await page.goto(url + '/login', { waitUntil: 'load' });
    await page.type('input[name=user]', user);
    await page.type('input[name=password]', password + 'x');
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('button[type=submit]')]);
    const told = await page.$eval('#message', (e) => e.textContent).catch(() => '');
    if (told !== 'неверный логин или пароль') throw new Error('a wrong password is told as: ' + told);
    console.log('a wrong password is told');
    await page.type('input[name=user]', user);
    await page.type('input[name=password]', password);
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('button[type=submit]')]);
    await page.waitForSelector('#logout', { timeout: 30000 });
    await page.waitForSelector('#link.up', { timeout: 60000 });
    console.log('logged in');

    // The page came back with the login: its channels are drawn once the new snapshot is in.
    await page.waitForSelector('#channelRows tr', { timeout: 60000 });
    await page.click('#channelRows tr');
    await page.waitForFunction(() => window.gwDeltas >= 5, { timeout: 60000 });
    const times = await page.evaluate(() => window.gwDeltaTimes);
    console.log('delta apply ms: max', Math.max(...times).toFixed(2), 'of', times.length);
    await page.screenshot({ path: shot, fullPage: true });
    console.log('screenshot', shot);
  } finally {
    await browser.close();
  }
});
