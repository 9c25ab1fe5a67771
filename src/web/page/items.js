// The page's items in a worker of their own: the WebSocket's messages are parsed and merged here,
// off the page's thread, and the items are filtered here. The page gets the health, the channels and
// only the item rows in sight, each row as [place, id, value, time, quality] (place: its index among
// the rows that pass the filter).
'use strict';
let ids = [], values = [], times = [], quality = new Int32Array(0);
let shown = new Int32Array(0), place = new Int32Array(0), filter = '';
let first = 0, count = 0; // the places in sight
const utf8 = new TextDecoder();

function rowAt(p) {
  const i = shown[p];
  return [p, ids[i], values[i], times[i], quality[i]];
}

function refilter() {
  const n = ids.length;
  const s = new Int32Array(n);
  place = new Int32Array(n).fill(-1);
  let k = 0;
  for (let i = 0; i < n; ++i) {
    if (filter && !ids[i].toLowerCase().includes(filter)) continue;
    place[i] = k;
    s[k++] = i;
  }
  shown = s.subarray(0, k);
}

function sendRows() {
  const rows = [];
  for (let p = first; p < Math.min(shown.length, first + count); ++p) rows.push(rowAt(p));
  postMessage({ type: 'rows', first: first, shown: shown.length, total: ids.length, rows: rows });
}

function take(bytes) {
  const t0 = performance.now();
  const m = JSON.parse(typeof bytes === 'string' ? bytes : utf8.decode(bytes));
  if (m.type === 'snapshot') {
    // [row, id, value, time, quality] runs.
    const a = m.items, n = a.length / 5;
    ids = new Array(n);
    values = new Array(n);
    times = new Array(n);
    quality = new Int32Array(n);
    for (let k = 0; k < a.length; k += 5) {
      const i = a[k];
      ids[i] = a[k + 1];
      values[i] = a[k + 2];
      times[i] = a[k + 3];
      quality[i] = a[k + 4];
    }
    refilter();
    postMessage({ type: 'snapshot', health: m.health, channels: m.channels, interval: m.interval, writes: m.writes });
    sendRows();
  } else if (m.type === 'delta') {
    const rows = [];
    if (m.items) {
      // [row, value, time, quality] runs.
      const a = m.items, n = ids.length, last = first + count;
      for (let k = 0; k < a.length; k += 4) {
        const i = a[k];
        if (!(i >= 0 && i < n)) continue;
        values[i] = a[k + 1];
        times[i] = a[k + 2];
        quality[i] = a[k + 3];
        const p = place[i];
        if (p >= first && p < last) rows.push(rowAt(p));
      }
    }
    postMessage({ type: 'delta', health: m.health, channels: m.channels, rows: rows, spent: performance.now() - t0 });
  }
}

onmessage = (e) => {
  const m = e.data;
  if (m.type === 'message') {
    take(m.data);
  } else if (m.type === 'filter') {
    filter = m.text.toLowerCase();
    refilter();
    sendRows();
  } else if (m.type === 'window') {
    first = m.first;
    count = m.count;
    sendRows();
  }
};
