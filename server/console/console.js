// The console's pages, over the management API (/v1/admin/) with the session
// cookie. Every value from the server goes into the page as text.
'use strict';

// search: the licences page's search text, kept here rather than in the
// address (a key in it would reach the history and a proxy's log); searched:
// the page is being shown for it.
const state = { csrf: '', readOnly: true, name: '', products: [], search: '', searched: false };

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === null || v === undefined || v === false) continue;
    if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else if (k === 'text') e.textContent = v;
    else e.setAttribute(k, v === true ? '' : String(v));
  }
  for (const c of children) {
    if (c === null || c === undefined) continue;
    e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return e;
}

const $ = (id) => document.getElementById(id);
const page = () => $('page');
function show(...nodes) { page().replaceChildren(...nodes); }

class ApiError extends Error {
  constructor(status, words) { super(words); this.status = status; }
}

async function call(method, url, body) {
  const headers = { Accept: 'application/json' };
  if (method !== 'GET') headers['X-CSRF-Token'] = state.csrf;
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const r = await fetch(url, {
    method, headers, credentials: 'same-origin', cache: 'no-store',
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await r.text();
  const data = text ? JSON.parse(text) : null;
  if (r.status === 401) { signedOut(data && data.error); throw new ApiError(401, 'not signed in'); }
  if (!r.ok) throw new ApiError(r.status, (data && data.error) || r.statusText);
  return data;
}
const api = (method, path, body) => call(method, '/v1/admin/' + path, body);

function query(params) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) if (v) q.set(k, v);
  const s = q.toString();
  return s ? '?' + s : '';
}

function errorBox(e) { return el('p', { class: 'error', role: 'alert' }, 'Refused: ' + e.message); }

// --- Session --------------------------------------------------------------
function signedIn(info) {
  state.csrf = info.csrf;
  state.readOnly = info.read_only;
  state.name = info.name;
  state.products = info.products || [];
  $('sign-in').hidden = true;
  $('nav').hidden = false;
  $('sign-out').hidden = false;
  $('nav-new').hidden = state.readOnly;
  $('nav-offline').hidden = state.readOnly;
  $('who').textContent = 'Signed in as ' + info.name + (info.read_only ? ' (read only)' : '');
  route();
}

function signedOut(words) {
  state.csrf = '';
  $('sign-in').hidden = false;
  $('nav').hidden = true;
  $('sign-out').hidden = true;
  $('who').textContent = '';
  page().replaceChildren();
  if (words) $('sign-in-error').textContent = words;
}

async function signIn(ev) {
  ev.preventDefault();
  const input = $('token');
  const token = input.value.trim();
  input.value = '';
  $('sign-in-error').textContent = '';
  const r = await fetch('/console/session', {
    method: 'POST', credentials: 'same-origin', cache: 'no-store',
    headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ token }),
  });
  const data = await r.json().catch(() => null);
  if (r.status !== 201) {
    $('sign-in-error').textContent = (data && data.error) || 'Sign-in failed';
    input.focus();
    return;
  }
  signedIn(data);
}

async function signOut() {
  await fetch('/console/session', {
    method: 'DELETE', credentials: 'same-origin', headers: { 'X-CSRF-Token': state.csrf },
  }).catch(() => null);
  signedOut('Signed out.');
}

// --- Pages ----------------------------------------------------------------
function seatsMeter(used, seats) {
  return el('span', {},
    el('meter', { min: 0, max: seats, value: used, 'aria-label': 'seats used' }),
    ' ' + used + ' / ' + seats);
}

async function productNames() {
  const o = await api('GET', 'overview');
  return o.products.map((p) => p.product);
}

function labelled(id, words, control) {
  control.id = id;
  return el('div', {}, el('label', { for: id }, words), control);
}

async function licencesPage(params) {
  const search = el('input', { type: 'search', value: state.searched ? state.search : '', placeholder: 'id, key or claim value' });
  state.searched = false;
  const product = el('select', {}, el('option', { value: '' }, 'every product'));
  const status = el('select', {}, ...['', 'active', 'suspended', 'revoked'].map((s) =>
    el('option', { value: s }, s || 'any status')));
  // The products come while the first page loads.
  if (params.get('product')) product.append(el('option', { value: params.get('product') }, params.get('product')));
  const names = productNames().then((list) => {
    for (const name of list) if (name !== params.get('product')) product.append(el('option', { value: name }, name));
  }).catch(() => null);
  product.value = params.get('product') || '';
  status.value = params.get('status') || '';
  const form = el('form', { class: 'filters', role: 'search' },
    labelled('f-search', 'Search', search), labelled('f-product', 'Product', product),
    labelled('f-status', 'Status', status), el('button', { type: 'submit' }, 'Show'));
  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    findLicences(search.value, query({ product: product.value, status: status.value }));
  });
  const body = el('tbody');
  const table = el('div', { class: 'table-wrap' }, el('table', {},
    el('caption', { class: 'sr' }, 'Licences'),
    el('thead', {}, el('tr', {}, ...['Licence', 'Product', 'Seats used', 'Status', 'Expires'].map((h) => el('th', { scope: 'col' }, h)))),
    body));
  const pager = el('p');
  show(el('h1', {}, 'Licences'), form, table, pager);
  const cursors = [];
  async function load(after) {
    let data;
    try {
      const terms = { q: search.value.trim(), product: product.value, status: status.value, after };
      for (const k of Object.keys(terms)) if (!terms[k]) delete terms[k];
      data = await api('POST', 'licences/search', { ...terms, limit: 50 });
    } catch (e) { pager.replaceChildren(errorBox(e)); return; }
    body.replaceChildren(...data.licences.map((l) => el('tr', {},
      el('td', {}, el('a', { href: '#/licence/' + encodeURIComponent(l.id) }, l.id)),
      el('td', {}, l.product), el('td', {}, seatsMeter(l.used, l.seats)),
      el('td', {}, l.status), el('td', {}, l.expires || 'never'))));
    if (!data.licences.length) body.append(el('tr', {}, el('td', { colspan: 5 }, 'No licence matches.')));
    const prev = el('button', { type: 'button', disabled: !cursors.length }, 'Previous page');
    const next = el('button', { type: 'button', disabled: !data.next }, 'Next page');
    prev.addEventListener('click', () => { cursors.pop(); load(cursors[cursors.length - 1]); });
    next.addEventListener('click', () => { cursors.push(data.next); load(data.next); });
    pager.replaceChildren(prev, next, ' Page ' + (cursors.length + 1));
  }
  await Promise.all([load(undefined), names]);
}

// Shows the licences matching `text` under the filters in `filters` (a query).
function findLicences(text, filters) {
  state.search = text.trim();
  state.searched = true;
  const to = '#/licences' + filters;
  if (location.hash === to) route();
  else location.hash = to;
}

function confirmed(words) { return window.confirm(words); }

async function licencePage(id) {
  let l, events;
  try {
    [l, events] = await Promise.all([api('GET', 'licences/' + encodeURIComponent(id)),
      api('GET', 'events' + query({ licence: id, limit: 100 }))]);
  } catch (e) { show(el('h1', {}, 'Licence'), errorBox(e)); return; }
  const msg = el('p', { role: 'status' });
  const change = async (what, body, words) => {
    if (!confirmed(words)) return;
    try {
      await api('PATCH', 'licences/' + encodeURIComponent(l.id), body);
      await licencePage(l.id);
      $('page').querySelector('[role=status]').textContent = what + ': done.';
    } catch (e) { msg.replaceChildren(errorBox(e)); }
  };
  const actions = el('p');
  if (!state.readOnly) {
    if (l.status === 'active') {
      actions.append(el('button', { type: 'button', onclick: () => change('Suspended', { status: 'suspended' }, 'Suspend licence ' + l.id + '?') }, 'Suspend'));
    }
    if (l.status === 'suspended') {
      actions.append(el('button', { type: 'button', onclick: () => change('Resumed', { status: 'active' }, 'Resume licence ' + l.id + '?') }, 'Resume'));
    }
    if (l.status !== 'revoked') {
      actions.append(el('button', { type: 'button', class: 'danger', onclick: () => change('Revoked', { status: 'revoked' }, 'Revoke licence ' + l.id + '? This cannot be undone.') }, 'Revoke'));
    }
  }
  const claims = el('dl');
  for (const [k, v] of Object.entries(l.claims)) claims.append(el('dt', {}, k), el('dd', {}, v));
  if (!Object.keys(l.claims).length) claims.append(el('dd', {}, 'none'));
  const now = Date.now();
  const machines = el('tbody');
  for (const a of l.activations) {
    const release = state.readOnly ? null : el('button', {
      type: 'button', 'aria-label': 'Release ' + a.machine,
      onclick: async () => {
        if (!confirmed('Release machine ' + a.machine + ' from licence ' + l.id + '?')) return;
        try {
          await api('DELETE', 'licences/' + encodeURIComponent(l.id) + '/activations/' + encodeURIComponent(a.machine));
          await licencePage(l.id);
        } catch (e) { msg.replaceChildren(errorBox(e)); }
      },
    }, 'Release');
    const online = a.kind === 'offline' ? 'offline seat'
      : (a.lease_end && Date.parse(a.lease_end) < now ? 'lapsed' : 'online');
    machines.append(el('tr', {}, el('td', { class: 'key' }, a.machine),
      el('td', { class: a.kind === 'offline' ? 'offline' : 'online' }, online),
      el('td', {}, a.first_seen), el('td', {}, a.last_seen), el('td', {}, a.lease_end || '—'),
      el('td', {}, release)));
  }
  if (!l.activations.length) machines.append(el('tr', {}, el('td', { colspan: 6 }, 'No machine holds a seat.')));
  // A floating licence's leases, in place of seats.
  const floating = l.kind === 'floating';
  const leases = el('tbody');
  for (const x of l.leases || []) {
    leases.append(el('tr', {}, el('td', { class: 'key' }, x.machine), el('td', {}, x.borrowed ? 'borrowed' : 'heartbeats'),
      el('td', {}, x.checked_out), el('td', {}, x.expires)));
  }
  if (floating && !(l.leases || []).length) leases.append(el('tr', {}, el('td', { colspan: 4 }, 'No lease is out.')));
  const leaseTerms = floating ? [el('dt', {}, 'Kind'), el('dd', {}, 'floating: ' + l.lease_seconds + ' s a lease, borrowing up to ' + l.borrow_days + ' days')] : [];
  show(el('h1', {}, 'Licence ', el('code', {}, l.id)), msg,
    el('dl', {}, el('dt', {}, 'Product'), el('dd', {}, l.product),
      el('dt', {}, 'Status'), el('dd', { id: 'status' }, l.status),
      el('dt', {}, floating ? 'Leases out' : 'Seats'), el('dd', {}, seatsMeter(l.used, l.seats)),
      ...leaseTerms,
      el('dt', {}, 'Expires'), el('dd', {}, l.expires || 'never'),
      el('dt', {}, 'Created'), el('dd', {}, l.created),
      el('dt', {}, 'Transfers'), el('dd', {}, (l.transfers_used || 0) + ' of ' + l.transfers + ' used in the last 30 days')),
    actions,
    el('h2', {}, 'Claims'), claims,
    ...(floating ? [el('h2', {}, 'Leases'), el('div', { class: 'table-wrap' }, el('table', { id: 'leases' },
      el('thead', {}, el('tr', {}, ...['Identifier', 'Kind', 'Checked out', 'Ends'].map((h) => el('th', { scope: 'col' }, h)))),
      leases))] : [el('h2', {}, 'Machines'),
      el('div', { class: 'table-wrap' }, el('table', { id: 'machines' },
        el('thead', {}, el('tr', {}, ...['Identifier', 'Kind', 'First seen', 'Last seen', 'Lease end', ''].map((h) => el('th', { scope: 'col' }, h)))),
        machines))]),
    el('h2', {}, 'Events'), eventsTable(events.events));
}

function eventsTable(list) {
  const body = el('tbody');
  for (const e of list) {
    body.append(el('tr', {}, el('td', {}, e.time), el('td', {}, e.actor), el('td', {}, e.action),
      el('td', {}, e.licence ? el('a', { href: '#/licence/' + encodeURIComponent(e.licence) }, e.licence) : ''),
      el('td', { class: 'key' }, e.machine || ''),
      el('td', { class: 'key' }, e.detail && Object.keys(e.detail).length ? JSON.stringify(e.detail) : '')));
  }
  if (!list.length) body.append(el('tr', {}, el('td', { colspan: 6 }, 'No events.')));
  return el('div', { class: 'table-wrap' }, el('table', {},
    el('thead', {}, el('tr', {}, ...['Time', 'Who', 'Action', 'Licence', 'Machine', 'Detail'].map((h) => el('th', { scope: 'col' }, h)))),
    body));
}

function parseClaims(text) {
  const claims = {};
  for (const line of text.split('\n')) {
    if (!line.trim()) continue;
    const eq = line.indexOf('=');
    if (eq < 1) throw new ApiError(400, 'claims: one NAME=VALUE a line');
    claims[line.slice(0, eq).trim()] = line.slice(eq + 1).trim();
  }
  return claims;
}

function copyButton(input) {
  return el('button', {
    type: 'button', onclick: async (ev) => {
      try { await navigator.clipboard.writeText(input.value); } catch (e) { input.select(); document.execCommand('copy'); }
      ev.target.textContent = 'Copied';
    },
  }, 'Copy key');
}

async function newLicencePage() {
  if (state.readOnly) { show(el('h1', {}, 'New licence'), el('p', {}, 'This token may only read.')); return; }
  const product = el('select', { required: true });
  for (const name of await productNames()) product.append(el('option', { value: name }, name));
  const seats = el('input', { type: 'number', min: 1, value: 1, required: true });
  const expires = el('input', { type: 'date' });
  const claims = el('textarea', { placeholder: 'customer=Example Ltd' });
  const transfers = el('input', { type: 'number', min: 0, placeholder: "the product's" });
  const result = el('div', { role: 'status' });
  const form = el('form', {}, labelled('n-product', 'Product', product), labelled('n-seats', 'Seats', seats),
    labelled('n-expires', 'Expires (empty: never)', expires),
    labelled('n-claims', 'Claims, one NAME=VALUE a line', claims),
    labelled('n-transfers', 'Transfers in 30 days (empty: the product\'s)', transfers),
    el('button', { type: 'submit', class: 'primary' }, 'Create licence'));
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    try {
      const body = { product: product.value, seats: Number(seats.value), claims: parseClaims(claims.value) };
      if (expires.value) body.expires = expires.value + 'T00:00:00Z';
      if (transfers.value !== '') body.transfers = Number(transfers.value);
      const l = await api('POST', 'licences', body);
      const key = el('input', { id: 'new-key', class: 'key', readonly: true, value: l.key, size: 40 });
      form.remove();
      result.replaceChildren(el('p', {}, 'Licence ', el('a', { href: '#/licence/' + encodeURIComponent(l.id) }, l.id), ' created.'),
        el('label', { for: 'new-key' }, 'Licence key'), key, copyButton(key),
        el('p', { class: 'note' }, 'Give this key to the customer now: it will not be shown again.'));
    } catch (e) { result.replaceChildren(errorBox(e)); }
  });
  show(el('h1', {}, 'New licence'), form, result);
}

function base64(bytes) {
  let s = '';
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s);
}

async function offlinePage() {
  if (state.readOnly) { show(el('h1', {}, 'Offline seat'), el('p', {}, 'This token may only read.')); return; }
  const licence = el('input', { required: true, placeholder: 'lic_…', size: 30 });
  const file = el('input', { type: 'file' });
  const machine = el('input', { placeholder: '32 hex digits', size: 34 });
  const result = el('div', { role: 'status' });
  const form = el('form', {}, labelled('o-licence', 'Licence id', licence),
    labelled('o-file', "The customer's MachineInfo.dat", file),
    labelled('o-machine', 'or the machine identifier', machine),
    el('button', { type: 'submit', class: 'primary' }, 'Make the licence file'));
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    try {
      let body;
      if (file.files.length) body = { record: base64(new Uint8Array(await file.files[0].arrayBuffer())) };
      else if (machine.value.trim()) body = { machine: machine.value.trim().toLowerCase() };
      else throw new ApiError(400, 'give the record file or the identifier');
      const r = await api('POST', 'licences/' + encodeURIComponent(licence.value.trim()) + '/activations', body);
      const blob = new Blob([r.token + '\n'], { type: 'application/octet-stream' });
      const link = el('a', { href: URL.createObjectURL(blob), download: 'licence.lic', id: 'lic-link' }, 'Download licence.lic');
      result.replaceChildren(el('p', {}, 'Seat ' + r.seats.used + ' of ' + r.seats.total + ' given to ', el('code', {}, r.machine),
        ', good until ' + r.expires + '.'), link);
      link.click();
    } catch (e) { result.replaceChildren(errorBox(e)); }
  });
  show(el('h1', {}, 'Offline seat'), form, result);
}

async function eventsPage(params) {
  const licence = el('input', { value: params.get('licence') || '', placeholder: 'lic_…' });
  const since = el('input', { type: 'date', value: params.get('since') || '' });
  const form = el('form', { class: 'filters' }, labelled('e-licence', 'Licence', licence),
    labelled('e-since', 'Since', since), el('button', { type: 'submit' }, 'Show'));
  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    location.hash = '#/events' + query({ licence: licence.value.trim(), since: since.value });
  });
  const out = el('div');
  show(el('h1', {}, 'Events'), form, out);
  const cursors = [];
  async function load(after) {
    let data;
    try {
      data = await api('GET', 'events' + query({ licence: licence.value.trim(), since: since.value ? since.value + 'T00:00:00Z' : '', after, limit: 100 }));
    } catch (e) { out.replaceChildren(errorBox(e)); return; }
    const prev = el('button', { type: 'button', disabled: !cursors.length }, 'Previous page');
    const next = el('button', { type: 'button', disabled: !data.next }, 'Next page');
    prev.addEventListener('click', () => { cursors.pop(); load(cursors[cursors.length - 1]); });
    next.addEventListener('click', () => { cursors.push(data.next); load(data.next); });
    out.replaceChildren(eventsTable(data.events), el('p', {}, prev, next));
  }
  await load(undefined);
}

const SVG = 'http://www.w3.org/2000/svg';
function svg(tag, attrs, text) {
  const e = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, String(v));
  if (text !== undefined) e.textContent = text;
  return e;
}

function chart(days) {
  const w = 600, h = 200, left = 30, bottom = 30, top = 10;
  const max = Math.max(1, ...days.map((d) => Math.max(d.activations, d.refusals)));
  const slot = (w - left) / days.length;
  const bar = Math.max(1, slot / 2 - 1);
  const scale = (n) => (h - bottom - top) * n / max;
  const s = svg('svg', { viewBox: '0 0 ' + w + ' ' + h, class: 'chart', role: 'img',
    'aria-label': 'Activations and refusals per day over the last 30 days' });
  s.append(svg('line', { x1: left, y1: h - bottom, x2: w, y2: h - bottom, stroke: '#888' }));
  s.append(svg('text', { x: 0, y: top + 8 }, String(max)), svg('text', { x: 0, y: h - bottom }, '0'));
  days.forEach((d, i) => {
    const x = left + i * slot;
    const a = svg('rect', { x, y: h - bottom - scale(d.activations), width: bar, height: scale(d.activations), class: 'act' });
    a.append(svg('title', {}, d.day + ': ' + d.activations + ' activations'));
    const r = svg('rect', { x: x + bar, y: h - bottom - scale(d.refusals), width: bar, height: scale(d.refusals), class: 'ref' });
    r.append(svg('title', {}, d.day + ': ' + d.refusals + ' refusals'));
    s.append(a, r);
    if (i % 7 === 0) s.append(svg('text', { x, y: h - bottom + 14 }, d.day.slice(5)));
  });
  return s;
}

async function overviewPage() {
  let o;
  try { o = await api('GET', 'overview'); } catch (e) { show(el('h1', {}, 'Overview'), errorBox(e)); return; }
  const cards = el('div', { class: 'cards' }, ...o.products.map((p) => el('div', { class: 'card' },
    el('h2', {}, el('a', { href: '#/licences' + query({ product: p.product }) }, p.product)),
    seatsMeter(p.used, p.seats), el('p', {}, 'seats used in active licences'))));
  const find = el('input', { type: 'search', placeholder: 'id, key or claim value' });
  const form = el('form', { role: 'search', class: 'filters' }, labelled('o-find', 'Find a licence', find),
    el('button', { type: 'submit' }, 'Find'));
  form.addEventListener('submit', (ev) => { ev.preventDefault(); findLicences(find.value, ''); });
  const total = o.days.reduce((t, d) => [t[0] + d.activations, t[1] + d.refusals], [0, 0]);
  show(el('h1', {}, 'Overview'), form, el('h2', {}, 'Seats by product'), cards,
    el('h2', {}, 'The last 30 days'),
    el('p', {}, el('span', { class: 'legend-act' }, total[0] + ' activations'), ' and ',
      el('span', { class: 'legend-ref' }, total[1] + ' refusals')), chart(o.days));
}

async function route() {
  if (!state.csrf) return;
  const hash = location.hash || '#/overview';
  const [path, q] = hash.slice(1).split('?');
  const params = new URLSearchParams(q || '');
  for (const a of document.querySelectorAll('nav a')) {
    if (a.getAttribute('href') === '#' + path.split('/').slice(0, 2).join('/')) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
  try {
    if (path.startsWith('/licence/')) await licencePage(decodeURIComponent(path.slice(9)));
    else if (path === '/licences') await licencesPage(params);
    else if (path === '/new') await newLicencePage();
    else if (path === '/offline') await offlinePage();
    else if (path === '/events') await eventsPage(params);
    else await overviewPage();
  } catch (e) {
    if (!(e instanceof ApiError && e.status === 401)) show(errorBox(e));
  }
  const h = page().querySelector('h1');
  if (h) { h.tabIndex = -1; h.focus(); }
}

async function start() {
  $('sign-in').addEventListener('submit', signIn);
  $('sign-out').addEventListener('click', signOut);
  window.addEventListener('hashchange', route);
  const r = await fetch('/console/session', { credentials: 'same-origin', cache: 'no-store' });
  if (r.status === 200) signedIn(await r.json());
  else signedOut('');
}

start();
