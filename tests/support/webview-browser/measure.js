// Opens the web view in Debian's Chromium and prints how long applying each delta took in the page
// (the Performance API), over the given number of deltas.
// node measure.js <url> <chromium> [deltas]
'use strict';
const puppeteer = require('puppeteer-core');

const [url, chromium, count = '100'] = process.argv.slice(2);

async function main() {
  const browser = await puppeteer.launch({ executablePath: chromium, headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run'] });
  try {
    const page = await browser.newPage();
    await page.setViewport({ width: 1280, height: 900 });
    await page.goto(url + '/', { waitUntil: 'load' });
    await page.waitForFunction((n) => window.gwDeltas >= n, { timeout: 120000, polling: 200 }, Number(count));
    const t = await page.evaluate(() => window.gwDeltaTimes.slice().sort((a, b) => a - b));
    const items = await page.$eval('#itemCount', (e) => e.textContent);
    console.log(`items ${items}; deltas applied: ${t.length}, median ${t[t.length >> 1].toFixed(2)} ms,` +
      ` 95th ${t[Math.floor(t.length * 0.95)].toFixed(2)} ms, max ${t[t.length - 1].toFixed(2)} ms`);
  } finally {
    await browser.close();
  }
}

main().catch((e) => { console.error(e.stack || String(e)); process.exit(1); });
