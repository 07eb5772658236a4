// The gateway's dashboard: one WebSocket to the gateway that serves this page, which
// carries the token in its cookie. Texts from the terminal are put in with textContent
// only, never as markup.
'use strict';

const state = {
  ws: null,
  sec: 'SBER',
  cls: 'TQBR',
  nextId: 1,
  pending: new Map(),      // id -> what to do with the answer
  expected: new Map(),     // record stream -> the next seq it must bring
  gaps: 0,
  tape: 0,
  orders: new Map(),       // order number -> the order's newest record
  transSide: new Map(),    // trans_id -> "B" or "S", from the ticket
  trading: false,
  retry: 500,
};

const $ = (id) => document.getElementById(id);
// A price as people read it: the terminal's doubles carry the noise of their arithmetic.
const fmt = (x) => (typeof x === 'number' ? String(Number(x.toPrecision(12))) : String(x));

function cell(row, text, cls) {
  const td = row.insertCell();
  td.textContent = text;
  if (cls) td.className = cls;
  return td;
}

function note(text) {
  $('log').textContent = new Date().toLocaleTimeString() + '  ' + text;
}

function setState(id, text, kind) {
  const el = $(id);
  el.textContent = text;
  el.className = 'state ' + (kind || '');
}

function send(message, onAnswer) {
  if (!state.ws || state.ws.readyState !== WebSocket.OPEN) {
    note('not connected');
    return false;
  }
  message.id = state.nextId++;
  if (onAnswer) state.pending.set(message.id, onAnswer);
  state.ws.send(JSON.stringify(message));
  return true;
}

function follow(sec, cls) {
  for (const stream of ['book', 'params']) {
    if (state.sec) send({ op: 'unsubscribe', stream, sec_code: state.sec, class_code: state.cls });
    send({ op: 'subscribe', stream, sec_code: sec, class_code: cls });
  }
  state.sec = sec;
  state.cls = cls;
  $('book-title').textContent = sec + ' ' + cls;
  $('book').tBodies[0].replaceChildren();
  $('book-seq').textContent = '';
  delete $('book').dataset.seq;
  $('params').replaceChildren();
}

function connect() {
  setState('connection', 'connecting', 'warn');
  const ws = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/ws');
  state.ws = ws;
  ws.onopen = () => {
    state.retry = 500;
    state.expected.clear();
    setState('connection', 'connected', 'good');
    send({ op: 'subscribe', stream: 'trades' });
    send({ op: 'subscribe', stream: 'trading' });
    const sec = state.sec, cls = state.cls;
    state.sec = '';
    follow(sec, cls);
  };
  ws.onclose = (e) => {
    setState('connection', 'disconnected' + (e.reason ? ': ' + e.reason : ''), 'bad');
    state.pending.clear();
    setTimeout(connect, state.retry);
    state.retry = Math.min(state.retry * 2, 8000);
  };
  ws.onmessage = (e) => {
    let m;
    try {
      m = JSON.parse(e.data);
    } catch (err) {
      note('unreadable message');
      return;
    }
    const handler = handlers[m.type];
    if (handler) handler(m);
  };
}

// A record stream's numbers: each message follows the one before, or a gap says what
// was not sent.
function checkSeq(stream, first, count) {
  const expected = state.expected.get(stream);
  if (expected !== undefined && first !== expected) {
    state.gaps++;
    note(stream + ': expected ' + expected + ', got ' + first);
  }
  state.expected.set(stream, first + count);
}

const handlers = {
  agent(m) {
    state.trading = m.trading;
    setState('agent', m.serving ? 'agent ' + m.name + ': serving, QUIK ' + m.terminal_version : 'agent ' + m.name + ': not serving',
             m.serving ? 'good' : 'bad');
    setState('mode', m.trading ? 'trading on' : 'read-only', m.trading ? 'warn' : '');
    $('place').disabled = !m.trading;
  },
  book(m) {
    if (m.sec_code !== state.sec || m.class_code !== state.cls) return;
    const body = $('book').tBodies[0];
    const rows = [];
    // Both sides come highest price first: the best offer is the last offer.
    m.offers.forEach(([price, qty], i) => rows.push(['', fmt(price), qty, i === m.offers.length - 1 ? 'best spread' : '']));
    m.bids.forEach(([price, qty], i) => rows.push([qty, fmt(price), '', i === 0 ? 'best' : '']));
    body.replaceChildren();
    if (!rows.length) {
      const row = body.insertRow();
      const td = cell(row, 'no quotes');
      td.colSpan = 3;
      td.className = 'empty';
    }
    for (const [bid, price, offer, cls] of rows) {
      const row = body.insertRow();
      row.className = cls;
      cell(row, bid, 'bid');
      cell(row, price, 'price');
      cell(row, offer, 'offer');
      row.addEventListener('click', () => { $('price').value = price; });
    }
    $('book').dataset.seq = m.seq;
    $('book-seq').textContent = '#' + m.seq;
    if (!$('price').value && m.bids.length) $('price').value = fmt(m.bids[0][0]);
  },
  params(m) {
    if (m.sec_code !== state.sec || m.class_code !== state.cls) return;
    const dl = $('params');
    dl.replaceChildren();
    for (const [name, value] of [['Last', fmt(m.last)], ['Offer depth', m.offer_depth], ['Bid depth', m.bid_depth],
                                 ['Open interest', m.open_interest], ['Max price', fmt(m.price_max)],
                                 ['Min price', fmt(m.price_min)], ['Changed', m.datetime]]) {
      const dt = document.createElement('dt');
      dt.textContent = name;
      const dd = document.createElement('dd');
      dd.textContent = value;
      dl.append(dt, dd);
    }
    dl.dataset.seq = m.seq;
  },
  trades(m) {
    checkSeq('trades', m.seq, m.trades.length);
    const body = $('tape').tBodies[0];
    for (const t of m.trades) {
      const row = body.insertRow(0);
      row.className = t.direction;
      cell(row, t.datetime.slice(11, 23));
      cell(row, t.sec_code);
      cell(row, fmt(t.price));
      cell(row, t.qty);
      cell(row, t.direction === 'buy' ? 'B' : t.direction === 'sell' ? 'S' : '');
    }
    while (body.rows.length > 40) body.deleteRow(-1);
    state.tape += m.trades.length;
    $('tape-count').textContent = state.tape + ' trades' + (state.gaps ? ', ' + state.gaps + ' gaps' : '');
    $('tape').dataset.count = state.tape;
  },
  trading(m) {
    checkSeq('trading', m.seq, m.events.length);
    for (const e of m.events) {
      if (e.kind === 'order') updateOrder(e);
      else if (e.kind === 'trade') addOwnTrade(e);
      else if (e.kind === 'trans_error') note('transaction ' + e.trans_id + ' failed: ' + e.text);
    }
  },
  gap(m) {
    state.gaps++;
    state.expected.set(m.stream, m.to + 1);
    note(m.stream + ': ' + (m.to - m.from + 1) + ' records not received (' + m.reason + ')');
  },
  reply(m) {
    const then = state.pending.get(m.id);
    state.pending.delete(m.id);
    if (then) then(m);
  },
  error(m) {
    const then = state.pending.get(m.id);
    state.pending.delete(m.id);
    if (then) then(m);
    else note('error ' + m.code + ': ' + m.message);
  },
};

function updateOrder(o) {
  state.orders.set(o.order_num, o);
  const body = $('orders').tBodies[0];
  let row = body.querySelector('tr[data-order="' + o.order_num + '"]');
  if (!row) {
    row = body.insertRow(0);
    row.dataset.order = o.order_num;
    row.dataset.trans = o.trans_id;
  }
  row.replaceChildren();
  const sell = o.rest < 0 || o.filled < 0 || state.transSide.get(o.trans_id) === 'S';
  const active = o.rest !== 0;
  cell(row, o.order_num);
  cell(row, o.sec_code + ' ' + o.class_code);
  cell(row, sell ? 'S' : 'B');
  cell(row, Math.abs(o.rest));
  cell(row, Math.abs(o.filled));
  cell(row, active ? 'active' : o.filled !== 0 ? 'filled' : 'withdrawn');
  row.dataset.state = active ? 'active' : 'done';
  const td = row.insertCell();
  if (active && state.trading) {
    const kill = document.createElement('button');
    kill.textContent = 'Kill';
    kill.className = 'kill';
    kill.addEventListener('click', () => confirmThen('Kill order ' + o.order_num + ' (' + o.sec_code + ')?', () =>
      send({ op: 'kill', sec_code: o.sec_code, class_code: o.class_code, order_num: o.order_num }, showResult)));
    td.append(kill);
  }
  while (body.rows.length > 50) body.deleteRow(-1);
}

function addOwnTrade(t) {
  const body = $('trades').tBodies[0];
  const row = body.insertRow(0);
  cell(row, t.datetime.slice(11, 23));
  cell(row, t.sec_code);
  cell(row, fmt(t.price));
  cell(row, Math.abs(t.qty));
  cell(row, t.order_num);
  while (body.rows.length > 50) body.deleteRow(-1);
}

function showResult(m) {
  const out = $('ticket-result');
  if (m.type === 'error') {
    out.textContent = 'error: ' + m.message;
    out.className = 'error';
  } else if (m.status === 'refused') {
    out.textContent = 'refused: ' + m.text;
    out.className = 'refused';
  } else {
    out.textContent = 'accepted' + (m.trans_id ? ' T' + m.trans_id : '');
    out.className = 'accepted';
  }
  out.dataset.status = m.type === 'error' ? 'error' : m.status;
  out.dataset.trans = m.trans_id || '';
}

// Nothing is sent before the trader says yes.
function confirmThen(text, action) {
  $('confirm-text').textContent = text;
  $('confirm').hidden = false;
  $('confirm-yes').onclick = () => {
    $('confirm').hidden = true;
    action();
  };
  $('confirm-no').onclick = () => {
    $('confirm').hidden = true;
    note('cancelled');
  };
  $('confirm-yes').focus();
}

function init() {
  $('security').addEventListener('submit', (e) => {
    e.preventDefault();
    const sec = $('sec').value.trim(), cls = $('cls').value.trim();
    if (sec && cls) follow(sec, cls);
  });
  $('ticket').addEventListener('submit', (e) => {
    e.preventDefault();
    const order = {
      op: 'order',
      account: $('account').value.trim(),
      client_code: $('client').value.trim(),
      sec_code: state.sec,
      class_code: state.cls,
      side: $('side').value,
      price: $('price').value.trim(),
      quantity: Number($('quantity').value),
    };
    if (!Number.isInteger(order.quantity) || order.quantity < 1) {
      $('ticket-result').textContent = 'the quantity is a whole number of at least 1';
      return;
    }
    const what = (order.side === 'B' ? 'Buy ' : 'Sell ') + order.quantity + ' ' + order.sec_code + ' ' + order.class_code +
                 ' at ' + order.price + ' for ' + order.account + '?';
    confirmThen(what, () => send(order, (m) => {
      if (m.trans_id) state.transSide.set(m.trans_id, order.side);
      showResult(m);
    }));
  });
  $('book-title').textContent = state.sec + ' ' + state.cls;
  connect();
}

init();
