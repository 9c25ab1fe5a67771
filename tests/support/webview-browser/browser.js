// Starts Debian's Chromium headless through puppeteer-core for the web view's checks and opens the
// page at url in a 1280x900 window; page errors fail the check. beforeLoad, when given, is run in
// the page before its own scripts.
'use strict';
const puppeteer = require('puppeteer-core');

async function openPage(chromium, url, beforeLoad) {
  const browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run'],
  });
  const page = await browser.newPage();
  page.on('pageerror', (e) => { console.error('page error:', e.message); process.exitCode = 1; });
  await page.setViewport({ width: 1280, height: 900 });
  if (beforeLoad) await page.evaluateOnNewDocument(beforeLoad);
  await page.goto(url, { waitUntil: 'load' });
  return { browser, page };
}

// Runs main and ends the process with 1 when it throws.
function run(main) {
  main().catch((e) => { console.error(e.stack || String(e)); process.exit(1); });
}

module.exports = { openPage, run };
