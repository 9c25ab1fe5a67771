// Opens the live web view in Debian's Chromium, filters the items down to the one named and waits
// until its value changes without a reload.
// node liveitem.js <url> <chromium> <item id>
'use strict';
const { openPage, run } = require('./browser');

const [url, chromium, id] = process.argv.slice(2);

run(async () => {
  const { browser, page } = await openPage(chromium, url + '/');
  try {
    await page.waitForSelector('#link.up', { timeout: 60000 });
    await page.type('#filter', id);
    // The item's value once it shows one other than was.
    const valueOtherThan = (was) => page.waitForFunction((wanted, old) => {
      const row = [...document.querySelectorAll('#itemRows tr')].find((tr) => tr.cells[0].textContent === wanted);
      const value = row ? row.cells[1].textContent : '';
      return value !== '' && value !== old ? value : false;
    }, { timeout: 60000 }, id, was).then((h) => h.jsonValue());
    const first = await valueOtherThan('');
    console.log(id, 'shows', first);
    console.log(id, 'changed live to', await valueOtherThan(first));
  } finally {
    await browser.close();
  }
});
