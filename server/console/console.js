// The console's pages, over the management API (/v1/admin/) with the session
// cookie. Every value from the server goes into the page as text.
'use strict';

// search: the licences page's search text, kept here rather than in the
// address (a key in it would reach the history and a proxy's log); searched:
// the page is being shown for it.
const state = { csrf: '', readOnly: true, name: '', products: [], search: '', searched: false };

const page = () => $('page');
function show(...nodes) { page().replaceChildren(...nodes); }

const call = (method, url, body) => sendOrRefuse(method, url, state.csrf, body, signedOut);
const api = (method, path, body) => call(method, '/v1/admin/' + path, body);

function query(params) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) if (v) q.set(k, v);
  const s = q.toString();
  return s ? '?' + s : '';
}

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
  const search = el('input', { type: 'search', value: state.searched ? state.search : '', placeholder: 'id, key, customer, claim or machine' });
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
    el('thead', {}, el('tr', {}, ...['Licence', 'Customer', 'Product', 'Seats used', 'Status', 'Expires'].map((h) => el('th', { scope: 'col' }, h)))),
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
      el('td', {}, l.customer || ''), el('td', {}, l.product), el('td', {}, seatsMeter(l.used, l.seats)),
      el('td', {}, l.status), el('td', {}, l.expires || 'never'))));
    if (!data.licences.length) body.append(el('tr', {}, el('td', { colspan: 6 }, 'No licence matches.')));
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

// A date as the API takes it: YYYY-MM-DD (its midnight, UTC) or the full
// YYYY-MM-DDTHH:MM:SSZ; '' for none. ApiError for anything else.
function isoDate(text, what) {
  const t = text.trim();
  if (!t) return '';
  if (/^\d{4}-\d{2}-\d{2}$/.test(t)) return t + 'T00:00:00Z';
  if (/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$/.test(t)) return t;
  throw new ApiError(400, what + ': a date as 2027-12-31');
}
const dateField = (value, placeholder) => el('input', { value: value || '', placeholder, size: 22,
  pattern: '\\d{4}-\\d{2}-\\d{2}(T\\d{2}:\\d{2}:\\d{2}Z)?', inputmode: 'numeric' });
const dayOf = (iso) => (iso && iso.endsWith('T00:00:00Z') ? iso.slice(0, 10) : iso || '');
const claimsText = (claims) => Object.entries(claims).map(([k, v]) => k + '=' + v).join('\n');

// The licence's terms as a form; on saving, a PATCH of what changed.
function editForm(l) {
  const note = el('div', { id: 'edit-status' });
  const fields = [
    ['seats', 'Seats', el('input', { type: 'number', min: 1, required: true }), String(l.seats)],
    ['expires', 'Expires (YYYY-MM-DD; empty: never)', dateField('', '2027-12-31'), dayOf(l.expires)],
    ['transfers', 'Customer transfers in 30 days', el('input', { type: 'number', min: 0, required: true }), String(l.transfers)],
    ['claims', 'Claims, one NAME=VALUE a line', el('textarea', { placeholder: 'edition=pro' }), claimsText(l.claims)],
  ];
  // The customer's particulars, where the server keeps them.
  for (const [name, words] of [['customer', 'Customer'], ['email', 'E-mail'], ['reference', 'Reference']]) {
    if (name in l) fields.push([name, words, el('input', { type: name === 'email' ? 'email' : 'text', size: 30 }), l[name] || '']);
  }
  for (const [name, , control, value] of fields) { control.value = value; control.name = name; }
  const form = el('form', { id: 'edit' },
    ...fields.map(([name, words, control]) => labelled('l-' + name, words, control)),
    el('button', { type: 'submit', class: 'primary' }, 'Save changes'), note);
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const body = {};
    try {
      for (const [name, , control, was] of fields) {
        if (control.value === was) continue;
        if (name === 'seats' || name === 'transfers') body[name] = Number(control.value);
        else if (name === 'expires') body.expires = isoDate(control.value, 'expires') || null;
        else if (name === 'claims') {
          // A merge patch: every claim as it now stands, null for one removed.
          body.claims = parseClaims(control.value);
          for (const k of Object.keys(l.claims)) if (!(k in body.claims)) body.claims[k] = null;
        } else body[name] = control.value.trim() || null;
      }
      if (!Object.keys(body).length) { note.replaceChildren(el('p', {}, 'Nothing changed.')); return; }
      await api('PATCH', 'licences/' + encodeURIComponent(l.id), body);
      await licencePage(l.id);
      $('page').querySelector('[role=status]').textContent = 'Saved: ' + Object.keys(body).join(', ') + '.';
    } catch (e) { note.replaceChildren(errorBox(e)); }
  });
  return form;
}

// A new key for the licence, shown this once; the old one stops working.
function rekeyButton(l, box) {
  return el('button', {
    type: 'button', class: 'danger', onclick: async () => {
      if (!confirmed('Give licence ' + l.id + ' a new key? The old key stops working for new activations and the customer\'s page.')) return;
      try {
        const r = await api('POST', 'licences/' + encodeURIComponent(l.id) + '/rekey');
        const key = el('input', { id: 'new-key', class: 'key', readonly: true, value: r.key, size: 40 });
        box.replaceChildren(el('label', { for: 'new-key' }, 'New licence key'), key, copyButton(key),
          el('p', { class: 'note' }, 'Give this key to the customer now: it will not be shown again.'));
      } catch (e) { box.replaceChildren(errorBox(e)); }
    },
  }, 'New key');
}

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
  const keyBox = el('div', { role: 'status' });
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
    actions.append(rekeyButton(l, keyBox));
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
    machines.append(el('tr', {}, el('td', { class: 'key', 'data-label': 'Identifier' }, a.machine),
      el('td', { class: a.kind === 'offline' ? 'offline' : 'online', 'data-label': 'Kind' }, online),
      el('td', { 'data-label': 'First seen' }, a.first_seen), el('td', { 'data-label': 'Last seen' }, a.last_seen),
      el('td', { 'data-label': 'Lease end' }, a.lease_end || '—'),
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
  const particulars = [];
  for (const [name, words] of [['customer', 'Customer'], ['email', 'E-mail'], ['reference', 'Reference']]) {
    if (name in l) particulars.push(el('dt', {}, words), el('dd', { id: name }, l[name] || '—'));
  }
  show(el('h1', {}, 'Licence ', el('code', {}, l.id)), msg,
    el('dl', {}, el('dt', {}, 'Product'), el('dd', {}, l.product),
      el('dt', {}, 'Status'), el('dd', { id: 'status' }, l.status),
      el('dt', {}, floating ? 'Leases out' : 'Seats'), el('dd', { id: 'seats' }, seatsMeter(l.used, l.seats)),
      ...leaseTerms,
      el('dt', {}, 'Expires'), el('dd', { id: 'expires' }, l.expires || 'never'),
      el('dt', {}, 'Created'), el('dd', {}, l.created),
      el('dt', {}, 'Transfers'), el('dd', { id: 'transfers' }, (l.transfers_used || 0) + ' of ' + l.transfers + ' used in the last 30 days'),
      ...particulars),
    actions, keyBox,
    el('h2', {}, 'Claims'), claims,
    ...(floating ? [el('h2', {}, 'Leases'), el('table', { id: 'leases', class: 'stack' },
      el('thead', {}, el('tr', {}, ...['Identifier', 'Kind', 'Checked out', 'Ends'].map((h) => el('th', { scope: 'col' }, h)))),
      leases)] : [el('h2', {}, 'Machines'),
      el('table', { id: 'machines', class: 'stack' },
        el('thead', {}, el('tr', {}, ...['Identifier', 'Kind', 'First seen', 'Last seen', 'Lease end', ''].map((h) => el('th', { scope: 'col' }, h)))),
        machines)]),
    state.readOnly ? null : el('h2', {}, 'Change the terms'),
    state.readOnly ? null : editForm(l),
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
  return el('div', { class: 'table-wrap' }, el('table', { class: 'events' },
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

async function newLicencePage() {
  if (state.readOnly) { show(el('h1', {}, 'New licence'), el('p', {}, 'This token may only read.')); return; }
  const product = el('select', { required: true });
  for (const name of await productNames()) product.append(el('option', { value: name }, name));
  const seats = el('input', { type: 'number', min: 1, value: 1, required: true });
  const expires = dateField('', '2027-12-31');
  // The customer's particulars stay on the server: claims go into every token.
  const particulars = [['customer', 'Customer'], ['email', 'E-mail'], ['reference', 'Reference (an order number, say)']]
    .map(([name, words]) => [name, words, el('input', { type: name === 'email' ? 'email' : 'text', maxlength: 1000 })]);
  const claims = el('textarea', { placeholder: 'edition=pro' });
  const transfers = el('input', { type: 'number', min: 0, placeholder: "the product's" });
  const result = el('div', { role: 'status' });
  const form = el('form', {}, labelled('n-product', 'Product', product), labelled('n-seats', 'Seats', seats),
    labelled('n-expires', 'Expires (YYYY-MM-DD; empty: never)', expires),
    ...particulars.map(([name, words, input]) => labelled('n-' + name, words, input)),
    labelled('n-claims', 'Claims, one NAME=VALUE a line', claims),
    labelled('n-transfers', 'Transfers in 30 days (empty: the product\'s)', transfers),
    el('button', { type: 'submit', class: 'primary' }, 'Create licence'));
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    try {
      const body = { product: product.value, seats: Number(seats.value), claims: parseClaims(claims.value) };
      if (expires.value.trim()) body.expires = isoDate(expires.value, 'expires');
      if (transfers.value !== '') body.transfers = Number(transfers.value);
      for (const [name, , input] of particulars) if (input.value.trim()) body[name] = input.value.trim();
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

// The endpoints that hear of events, their last deliveries, and a test message.
async function webhooksPage() {
  let data;
  try { data = await api('GET', 'webhooks'); } catch (e) { show(el('h1', {}, 'Webhooks'), errorBox(e)); return; }
  const msg = el('div', { role: 'status' });
  const deliveries = el('div', { id: 'deliveries' });
  const body = el('tbody');
  for (const w of data.webhooks) {
    const last = w.last_delivery;
    const buttons = [el('button', { type: 'button', 'aria-label': 'Deliveries to ' + w.url,
      onclick: () => showDeliveries(w, deliveries) }, 'Deliveries')];
    if (!state.readOnly) {
      buttons.push(el('button', { type: 'button', 'aria-label': 'Send a test to ' + w.url, onclick: async () => {
        try {
          const r = await api('POST', 'webhooks/' + encodeURIComponent(w.id) + '/test');
          msg.replaceChildren(el('p', {}, 'Test message ', el('code', {}, r.message), ' queued for ' + w.url + '.'));
        } catch (e) { msg.replaceChildren(errorBox(e)); }
      } }, 'Send test'));
      buttons.push(el('button', { type: 'button', class: 'danger', 'aria-label': 'Remove ' + w.url, onclick: async () => {
        if (!confirmed('Remove the endpoint ' + w.url + '? It hears of no more events.')) return;
        try {
          await api('DELETE', 'webhooks/' + encodeURIComponent(w.id));
          await webhooksPage();
          $('page').querySelector('[role=status]').textContent = 'Removed ' + w.url + '.';
        } catch (e) { msg.replaceChildren(errorBox(e)); }
      } }, 'Remove'));
    }
    body.append(el('tr', {},
      el('td', { class: 'key', 'data-label': 'URL' }, w.url),
      el('td', { 'data-label': 'Events' }, w.events.join(', ')),
      el('td', { 'data-label': 'Description' }, w.description || ''),
      el('td', { 'data-label': 'State' }, w.disabled ? 'disabled' : 'enabled'),
      el('td', { 'data-label': 'Last delivery' }, last ? last.at + ' ' + last.type + ': ' + (last.status === null ? 'no answer' : last.status) : 'none yet'),
      el('td', {}, ...buttons)));
  }
  if (!data.webhooks.length) body.append(el('tr', {}, el('td', { colspan: 6 }, 'No endpoint yet.')));
  const nodes = [el('h1', {}, 'Webhooks'), msg,
    el('table', { id: 'webhooks', class: 'stack' },
      el('thead', {}, el('tr', {}, ...['URL', 'Events', 'Description', 'State', 'Last delivery', ''].map((h) => el('th', { scope: 'col' }, h)))),
      body),
    deliveries];
  if (!state.readOnly) nodes.push(el('h2', {}, 'Add an endpoint'), webhookForm());
  show(...nodes);
}

function webhookForm() {
  const url = el('input', { type: 'url', required: true, size: 40, placeholder: 'https://crm.example/hooks/qz' });
  const events = el('input', { size: 30, placeholder: '* (all), or licence.*, seat.activate, …' });
  const description = el('input', { size: 30 });
  const result = el('div', { role: 'status' });
  const form = el('form', { id: 'add-webhook' }, labelled('w-url', 'URL', url),
    labelled('w-events', 'Events, comma-separated (empty: all)', events),
    labelled('w-description', 'Description', description),
    el('button', { type: 'submit', class: 'primary' }, 'Add endpoint'), result);
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const body = { url: url.value.trim() };
    const patterns = events.value.split(',').map((p) => p.trim()).filter((p) => p);
    if (patterns.length) body.events = patterns;
    if (description.value.trim()) body.description = description.value.trim();
    try {
      const w = await api('POST', 'webhooks', body);
      await webhooksPage();
      const secret = el('input', { id: 'new-secret', class: 'key', readonly: true, value: w.secret, size: 50 });
      $('page').querySelector('[role=status]').replaceChildren(
        el('p', {}, 'Endpoint ', el('code', {}, w.id), ' added for ' + w.url + '.'),
        el('label', { for: 'new-secret' }, 'Signing secret'), secret, copyButton(secret, 'Copy secret'),
        el('p', { class: 'note' }, 'Keep this secret in the receiver now: it will not be shown again.'));
    } catch (e) { result.replaceChildren(errorBox(e)); }
  });
  return form;
}

async function showDeliveries(w, box) {
  let data;
  try { data = await api('GET', 'webhooks/' + encodeURIComponent(w.id) + '/deliveries' + query({ limit: 50 })); } catch (e) { box.replaceChildren(errorBox(e)); return; }
  const body = el('tbody');
  for (const d of data.deliveries) {
    body.append(el('tr', {}, el('td', { 'data-label': 'Time' }, d.at), el('td', { 'data-label': 'Type' }, d.type),
      el('td', { 'data-label': 'Attempt' }, d.attempt),
      el('td', { 'data-label': 'Status' }, d.status === null ? 'no answer' : d.status),
      el('td', { class: 'key', 'data-label': 'Answer' }, d.error || d.response || '')));
  }
  if (!data.deliveries.length) body.append(el('tr', {}, el('td', { colspan: 5 }, 'No delivery yet.')));
  box.replaceChildren(el('h2', {}, 'Deliveries to ', el('code', {}, w.url)),
    el('table', { class: 'stack' },
      el('thead', {}, el('tr', {}, ...['Time', 'Type', 'Attempt', 'Status', 'Answer'].map((h) => el('th', { scope: 'col' }, h)))),
      body));
}

async function eventsPage(params) {
  const licence = el('input', { value: params.get('licence') || '', placeholder: 'lic_…' });
  const since = dateField(params.get('since'), '2027-01-31');
  const form = el('form', { class: 'filters' }, labelled('e-licence', 'Licence', licence),
    labelled('e-since', 'Since (YYYY-MM-DD)', since), el('button', { type: 'submit' }, 'Show'));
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
      data = await api('GET', 'events' + query({ licence: licence.value.trim(), since: isoDate(since.value, 'since'), after, limit: 100 }));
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
    if (i % 7 === 0) s.append(svg('text', { x, y: h - bottom + 14 }, d.day));
  });
  return s;
}

async function overviewPage() {
  let o;
  try { o = await api('GET', 'overview'); } catch (e) { show(el('h1', {}, 'Overview'), errorBox(e)); return; }
  const cards = el('div', { class: 'cards' }, ...o.products.map((p) => el('div', { class: 'card' },
    el('h2', {}, el('a', { href: '#/licences' + query({ product: p.product }) }, p.product)),
    seatsMeter(p.used, p.seats), el('p', {}, 'seats used in active licences'))));
  const find = el('input', { type: 'search', placeholder: 'id, key, customer, claim or machine' });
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
    else if (path === '/webhooks') await webhooksPage();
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
