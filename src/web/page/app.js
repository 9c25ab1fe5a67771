// The live view: a snapshot on connecting, then deltas applied in place; items drawn only where visible.
// The items are parsed, merged and filtered in a worker (items.js); this thread gets the health, the
// channels and the item rows in sight. A delta's cost on this thread (taking the worker's message and
// its share of the frame that draws it) is kept in window.gwDeltaTimes, the worker's parse and merge
// in window.gwParseTimes, for the browser test and the benchmark.
'use strict';
(function () {
  const ROW_HEIGHT = 21;
  const HEALTH = [
    ['opcState', 'OPC-сервер'], ['opcServer', 'Сервер'], ['opcLastChange', 'Последнее изменение'],
    ['modemPort', 'Порт модема'], ['modemState', 'Модем'], ['modemSignal', 'Сигнал'],
    ['modemOperator', 'Сеть'], ['smsWaiting', 'SMS ждут'], ['smsFailed', 'SMS не отправлены'],
    ['smsDelivered', 'SMS доставлены'], ['peers', 'TCP-клиенты'], ['mqtt', 'MQTT'], ['uptime', 'Работает'],
  ];
  const state = { health: {}, channels: [], interval: 1000, writes: false };
  // shown: how many items pass the filter.
  const view = { shown: 0, picked: -1, trend: [], trendDirty: false, csrf: '', loggedIn: false, socket: null, backoff: 500, acked: new Set() };
  const items = new Worker('/items.js');
  const $ = (id) => document.getElementById(id);
  const healthCells = {};
  const channelCells = [];
  window.gwDeltaTimes = [];
  window.gwParseTimes = [];
  window.gwDeltas = 0;

  document.body.classList.add('scripted');
  $('app').hidden = false;

  function cell(tr, text) {
    const td = document.createElement('td');
    td.textContent = text;
    tr.appendChild(td);
    return td;
  }

  function uptimeText(s) {
    const d = Math.floor(s / 86400), h = Math.floor(s / 3600) % 24, m = Math.floor(s / 60) % 60;
    return (d ? d + ' д ' : '') + String(h).padStart(2, '0') + ':' + String(m).padStart(2, '0') + ':' + String(s % 60).padStart(2, '0');
  }

  function healthText(key, value) {
    if (key === 'uptime') return uptimeText(value);
    if (key === 'peers') return value.length ? value.join(', ') : '—';
    return value === '' || value === undefined ? '—' : String(value);
  }

  function buildHealth() {
    const dl = $('healthList');
    dl.textContent = '';
    for (const [key, name] of HEALTH) {
      const dt = document.createElement('dt');
      dt.textContent = name;
      const dd = document.createElement('dd');
      dd.id = 'health-' + key;
      dl.append(dt, dd);
      healthCells[key] = dd;
    }
    updateHealth(state.health);
  }

  function updateHealth(changed) {
    for (const key in changed) if (healthCells[key]) healthCells[key].textContent = healthText(key, changed[key]);
  }

  function buildChannels() {
    const body = $('channelRows');
    body.textContent = '';
    channelCells.length = 0;
    state.channels.forEach((c, i) => {
      const tr = document.createElement('tr');
      tr.dataset.row = i;
      const cells = { tr: tr, caption: cell(tr, c.caption), value: cell(tr, ''), time: cell(tr, ''), min: cell(tr, ''),
        max: cell(tr, ''), alarm: cell(tr, ''), ack: cell(tr, '') };
      cells.ack.className = 'ack';
      tr.addEventListener('click', () => pickChannel(i));
      body.appendChild(tr);
      channelCells.push(cells);
      updateChannel(i);
    });
  }

  function updateChannel(i) {
    const c = state.channels[i], cells = channelCells[i];
    // The value's text and its stale badge are kept apart, so a new value writes one text node.
    if (!cells.valueText) {
      cells.value.textContent = '';
      cells.valueText = document.createTextNode('');
      cells.badge = document.createElement('span');
      cells.badge.className = 'badge stale';
      cells.badge.textContent = 'устарело';
      cells.badge.title = 'источник молчит: нет сеанса с OPC-сервером, давно нет данных или плохое качество';
      cells.value.append(cells.valueText);
    }
    if (cells.valueText.data !== c.value) cells.valueText.data = c.value;
    if (!!c.stale !== cells.badge.isConnected) {
      if (c.stale) cells.value.appendChild(cells.badge);
      else cells.badge.remove();
    }
    setText(cells.time, c.time);
    setText(cells.min, c.min);
    setText(cells.max, c.max);
    setText(cells.alarm, c.alarm ? 'авария' : '');
    cells.tr.classList.toggle('out', !!c.alarm);
    cells.tr.classList.toggle('stale', !!c.stale);
    // An acknowledgment made here holds for this excursion only.
    if (!c.alarm && view.acked.delete(i)) c.ack = '';
    const button = c.alarm && state.writes && view.loggedIn && !c.ack;
    if (button && !cells.ack.querySelector('button')) {
      cells.ack.textContent = '';
      const b = document.createElement('button');
      b.textContent = 'Подтвердить';
      b.addEventListener('click', (e) => { e.stopPropagation(); acknowledge(i); });
      cells.ack.appendChild(b);
    } else if (!button) {
      setText(cells.ack, c.ack);
    }
  }

  // Only the rows in sight (and a few around) are in the page; the worker sends them. The box's
  // geometry is read on scroll and resize only, so drawing never forces a layout. first and last: the
  // places (indexes among the rows that pass the filter) of the rows in the page.
  const itemBox = { top: 0, height: 0, shift: -1, first: 0, last: 0 };
  function measureItemBox() {
    const box = $('itemView');
    itemBox.top = box.scrollTop;
    itemBox.height = box.clientHeight;
    const first = Math.max(0, Math.floor(itemBox.top / ROW_HEIGHT) - 5);
    const count = Math.ceil(itemBox.height / ROW_HEIGHT) + 10;
    if (first === itemBox.first && first + count === itemBox.last) return;
    itemBox.first = first;
    itemBox.last = first + count;
    items.postMessage({ type: 'window', first: first, count: count });
  }

  // A row: [place, id, value, time, quality].
  function drawItemRow(tr, row) {
    const cells = tr.cells, q = row[4];
    setText(cells[0], row[1]);
    setText(cells[1], row[2]);
    setText(cells[2], row[3]);
    setText(cells[3], q === 192 ? '' : String(q));
  }

  // The worker's rows in sight, after a snapshot, a new filter or a scroll.
  function showRows(m) {
    view.shown = m.shown;
    $('itemCount').textContent = '(' + m.shown + ' из ' + m.total + ')';
    $('itemSpacer').style.height = m.shown * ROW_HEIGHT + 'px';
    const body = $('itemRows');
    const rows = body.rows;
    while (rows.length < m.rows.length) {
      const tr = body.insertRow();
      for (let k = 0; k < 4; ++k) tr.insertCell().textContent = '';
    }
    while (rows.length > m.rows.length) body.deleteRow(-1);
    m.rows.forEach((row, r) => drawItemRow(rows[r], row));
    if (itemBox.shift !== m.first) {
      itemBox.shift = m.first;
      $('itemTable').style.transform = 'translateY(' + m.first * ROW_HEIGHT + 'px)';
    }
  }

  // Writes a cell's text only when it changed: the text node is kept, so no layout is dirtied for nothing.
  function setText(td, text) {
    const node = td.firstChild;
    if (node && node.nodeType === 3) {
      if (node.data !== text) node.data = text;
    } else {
      td.textContent = text;
    }
  }

  // Deltas are merged into the state as they come; the page is drawn once a frame, and only the
  // cells of rows in sight that changed are written.
  const pending = { items: new Map(), channels: new Set(), health: {}, spent: 0, count: 0, frame: 0 };
  function scheduleDraw() {
    if (!pending.frame) pending.frame = requestAnimationFrame(drawPending);
  }

  function drawPending() {
    const t0 = performance.now();
    pending.frame = 0;
    updateHealth(pending.health);
    pending.health = {};
    for (const i of pending.channels) updateChannel(i);
    pending.channels.clear();
    if (pending.items.size) {
      const rows = $('itemRows').rows;
      for (const [p, row] of pending.items) {
        const r = p - itemBox.shift;
        if (r >= 0 && r < rows.length) drawItemRow(rows[r], row);
      }
      pending.items.clear();
    }
    if (view.trendDirty) drawTrend();
    // A delta's cost is its merge plus its share of the frame that drew it.
    const spent = pending.spent + (performance.now() - t0) / Math.max(1, pending.count);
    pending.spent = 0;
    pending.count = 0;
    window.gwDeltaTimes.push(spent);
    if (window.gwDeltaTimes.length > 200) window.gwDeltaTimes.shift();
    window.gwDeltas++;
  }

  function snapshot(m) {
    state.health = m.health;
    state.channels = m.channels;
    view.acked.clear();
    pending.items.clear();
    state.interval = m.interval;
    state.writes = m.writes;
    document.body.classList.toggle('writes', m.writes && view.loggedIn);
    buildHealth();
    buildChannels();
    measureItemBox();
    if (view.picked >= state.channels.length) view.picked = -1;
    drawTrend();
  }

  function delta(m, t0) {
    if (m.health) {
      Object.assign(state.health, m.health);
      Object.assign(pending.health, m.health);
    }
    if (m.channels) {
      for (const row in m.channels) {
        const i = Number(row);
        if (!state.channels[i]) continue;
        Object.assign(state.channels[i], m.channels[row]);
        pending.channels.add(i);
        if (i === view.picked && 'value' in m.channels[row]) addTrendPoint(state.channels[i].value);
      }
    }
    for (const row of m.rows) pending.items.set(row[0], row);
    if (pending.count) {
      // The frame has not come since the last delta: that one is counted now, without a draw.
      window.gwDeltaTimes.push(pending.spent / pending.count);
      window.gwDeltas++;
      pending.spent = 0;
      pending.count = 0;
    }
    pending.spent = performance.now() - t0;
    pending.count = 1;
    scheduleDraw();
  }

  function pickChannel(i) {
    view.picked = i;
    for (const c of channelCells) c.tr.classList.toggle('picked', c === channelCells[i]);
    $('trendName').textContent = state.channels[i].caption;
    fetch('/api/trend?row=' + i, { credentials: 'same-origin' })
      .then((r) => (r.ok ? r.json() : []))
      .then((points) => { if (view.picked === i) { view.trend = points; drawTrend(); } })
      .catch(() => {});
  }

  function addTrendPoint(text) {
    const v = parseFloat(String(text).replace(',', '.'));
    if (Number.isNaN(v)) return;
    view.trend.push([Date.now(), v]);
    const from = Date.now() - 10 * 60 * 1000;
    while (view.trend.length && view.trend[0][0] < from) view.trend.shift();
    view.trendDirty = true;
  }

  // As the chart's value axis labels them: at most three decimals.
  function axisLabel(v) {
    return String(Math.round(v * 1000) / 1000);
  }

  function drawTrend() {
    view.trendDirty = false;
    const canvas = $('trendCanvas');
    const g = canvas.getContext('2d');
    g.clearRect(0, 0, canvas.width, canvas.height);
    const p = view.trend;
    if (view.picked < 0 || p.length < 2) return;
    let t0 = p[0][0], t1 = p[p.length - 1][0], lo = Infinity, hi = -Infinity;
    for (const [, v] of p) { lo = Math.min(lo, v); hi = Math.max(hi, v); }
    if (hi === lo) { hi += 1; lo -= 1; }
    if (t1 === t0) t1 = t0 + 1;
    const w = canvas.width, h = canvas.height, pad = 24;
    g.strokeStyle = '#ccd';
    g.strokeRect(pad, 4, w - pad - 4, h - pad - 4);
    g.fillStyle = '#556';
    g.font = '11px sans-serif';
    g.fillText(axisLabel(hi), 2, 12);
    g.fillText(axisLabel(lo), 2, h - pad);
    g.strokeStyle = '#1565c0';
    g.beginPath();
    p.forEach(([t, v], k) => {
      const x = pad + (t - t0) / (t1 - t0) * (w - pad - 4);
      const y = 4 + (hi - v) / (hi - lo) * (h - pad - 4);
      if (k) g.lineTo(x, y); else g.moveTo(x, y);
    });
    g.stroke();
  }

  function setLink(up) {
    const link = $('link');
    link.className = 'link ' + (up ? 'up' : 'down');
    link.textContent = up ? 'на связи' : 'нет связи';
  }

  function connect() {
    const ws = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/ws');
    view.socket = ws;
    ws.binaryType = 'arraybuffer';
    ws.onopen = () => { view.backoff = 500; setLink(true); };
    // The bytes go to the worker as they are, without a copy.
    ws.onmessage = (e) => {
      if (typeof e.data === 'string') items.postMessage({ type: 'message', data: e.data });
      else items.postMessage({ type: 'message', data: e.data }, [e.data]);
    };
    ws.onclose = () => {
      setLink(false);
      const wait = view.backoff;
      view.backoff = Math.min(view.backoff * 2, 15000);
      setTimeout(() => { fetchSession().finally(connect); }, wait);
    };
  }

  function post(path, body) {
    return fetch(path, { method: 'POST', credentials: 'same-origin',
      headers: { 'X-CSRF-Token': view.csrf, 'Content-Type': 'application/x-www-form-urlencoded' }, body: body });
  }

  // An accepted acknowledgment takes the button away at once; the server's state follows with a delta.
  function acknowledge(i) {
    const button = channelCells[i].ack.querySelector('button');
    if (button) button.disabled = true;
    post('/api/ack', 'row=' + i).then((r) => r.text().then((t) => {
      if (r.ok && state.channels[i]) {
        view.acked.add(i);
        state.channels[i].ack = t;
        updateChannel(i);
      } else {
        channelCells[i].ack.textContent = t;
      }
    })).catch(() => { if (button) button.disabled = false; });
  }

  function fetchSession() {
    return fetch('/api/session', { credentials: 'same-origin' }).then((r) => r.json()).then((s) => {
      view.csrf = s.csrf;
      view.loggedIn = s.loggedIn;
      if (s.loginNeeded && !s.loggedIn) { location.href = '/login'; return; }
      const who = $('who');
      who.textContent = '';
      if (!s.passwordSet) {
        const note = document.createElement('span');
        note.id = 'noPassword';
        note.textContent = 'пароль не задан: вход и подтверждения недоступны';
        who.appendChild(note);
      } else if (s.loggedIn) {
        const b = document.createElement('button');
        b.id = 'logout';
        b.textContent = 'Выход';
        b.addEventListener('click', () => post('/logout', '').then(() => { location.href = '/login'; }));
        who.append('вход выполнен ', b);
      } else {
        const a = document.createElement('a');
        a.href = '/login';
        a.id = 'loginLink';
        a.textContent = 'Вход';
        who.appendChild(a);
      }
      document.body.classList.toggle('writes', state.writes && view.loggedIn);
    }).catch(() => {});
  }

  items.onmessage = (e) => {
    const t0 = performance.now();
    const m = e.data;
    if (m.type === 'rows') {
      showRows(m);
    } else if (m.type === 'snapshot') {
      snapshot(m);
    } else if (m.type === 'delta') {
      window.gwParseTimes.push(m.spent);
      if (window.gwParseTimes.length > 200) window.gwParseTimes.shift();
      delta(m, t0);
    }
  };
  $('filter').addEventListener('input', (e) => {
    $('itemView').scrollTop = 0;
    items.postMessage({ type: 'filter', text: e.target.value });
  });
  $('itemView').addEventListener('scroll', measureItemBox, { passive: true });
  window.addEventListener('resize', measureItemBox);
  fetchSession().finally(connect);
})();
