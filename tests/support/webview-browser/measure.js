// Opens the web view in Debian's Chromium and prints how long applying each delta took in the page
// (the Performance API), over the given number of deltas after the first ten (the page's scripts
// warm up): as the page counts it (window.gwDeltaTimes, and the worker's parse and merge in
// window.gwParseTimes where the page has a worker), and as timed from outside the page's script
// around every WebSocket and worker message handler and every animation frame callback on the page's
// thread, which holds for any version of the page.
// node measure.js <url> <chromium> [deltas]
'use strict';
const { openPage, run } = require('./browser');

const [url, chromium, count = '100'] = process.argv.slice(2);

// Wraps the page's WebSocket message handlers and frame callbacks with timers.
function timeHandlers() {
  window.gwMessageTimes = [];
  window.gwFrameTimes = [];
  for (const kind of [WebSocket, Worker]) {
    const handler = Object.getOwnPropertyDescriptor(kind.prototype, 'onmessage');
    Object.defineProperty(kind.prototype, 'onmessage', {
      get() { return handler.get.call(this); },
      set(f) {
        handler.set.call(this, function (e) {
          const t0 = performance.now();
          f.call(this, e);
          window.gwMessageTimes.push(performance.now() - t0);
        });
      },
    });
  }
  const frame = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (f) => frame((at) => {
    const t0 = performance.now();
    f(at);
    window.gwFrameTimes.push(performance.now() - t0);
  });
}

function summary(name, values) {
  const t = values.slice().sort((a, b) => a - b);
  const at = (q) => t[Math.min(t.length - 1, Math.floor(t.length * q))].toFixed(2);
  return `${name}: ${t.length}, median ${at(0.5)} ms, 90th ${at(0.9)} ms, 95th ${at(0.95)} ms, 99th ${at(0.99)} ms,` +
    ` max ${t[t.length - 1].toFixed(2)} ms, over 16 ms: ${t.filter((v) => v > 16).length}`;
}

run(async () => {
  const { browser, page } = await openPage(chromium, url + '/', timeHandlers);
  try {
    await page.waitForFunction(() => window.gwDeltas >= 10, { timeout: 120000, polling: 200 });
    const warm = await page.evaluate(() => Math.max(...window.gwDeltaTimes));
    await page.evaluate(() => {
      window.gwDeltaTimes.length = 0;
      window.gwDeltas = 0;
      window.gwMessageTimes.length = 0;
      if (window.gwParseTimes) window.gwParseTimes.length = 0;
      window.gwFrameTimes.length = 0;
    });
    const n = Math.min(200, Number(count));
    await page.waitForFunction((k) => window.gwDeltas >= k, { timeout: 120000, polling: 200 }, n);
    const m = await page.evaluate(() => ({ page: window.gwDeltaTimes.slice(), messages: window.gwMessageTimes.slice(),
      frames: window.gwFrameTimes.slice(), parse: (window.gwParseTimes || []).slice(), items: document.getElementById('itemCount').textContent }));
    console.log(`items ${m.items}; the first ten deltas as the page counts them: max ${warm.toFixed(2)} ms`);
    console.log(summary('deltas as the page counts them', m.page));
    console.log(summary('message handlers on the page\'s thread', m.messages));
    if (m.parse.length) console.log(summary('parse and merge in the worker', m.parse));
    console.log(summary('frame callbacks (drawing)', m.frames));
  } finally {
    await browser.close();
  }
});
