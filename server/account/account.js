// The customer's page: sign in with the licence key, see the licence and the
// machines holding its seats, free an online seat. The key goes only into the
// sign-in request: never into storage, a cookie the page can read, or the URL.
'use strict';

const account = { csrf: '' };

const accountCall = (method, path, body) =>
  sendOrRefuse(method, '/account/' + path, account.csrf, body, signedOut);

function showPage(...nodes) { $('page').replaceChildren(...nodes); }

function signedIn(info) {
  account.csrf = info.csrf;
  $('sign-in').hidden = true;
  $('sign-out').hidden = false;
  licencePage('');
}

function signedOut(words) {
  account.csrf = '';
  $('sign-in').hidden = false;
  $('sign-out').hidden = true;
  showPage();
  $('sign-in-error').textContent = words || '';
}

async function signIn(ev) {
  ev.preventDefault();
  const input = $('key');
  const key = input.value.trim();
  input.value = '';
  $('sign-in-error').textContent = '';
  const { status, data } = await send('POST', '/account/session', '', { key });
  if (status !== 201) {
    $('sign-in-error').textContent = (data && data.error) || 'Sign-in failed';
    input.focus();
    return;
  }
  signedIn(data);
}

async function signOut() {
  await send('DELETE', '/account/session', account.csrf).catch(() => null);
  signedOut('Signed out.');
}

function transfersText(t) {
  if (t.allowed === 0) return 'Your vendor frees this licence\'s seats.';
  const words = t.left + ' of ' + t.allowed + ' left in the last 30 days';
  return t.next ? words + ': the next from ' + t.next : words;
}

async function release(l, m, msg) {
  if (!window.confirm('Release machine ' + m.machine + '? It counts as one of your ' +
    l.transfers.allowed + ' transfers in 30 days.')) return;
  try {
    await accountCall('DELETE', 'machines/' + encodeURIComponent(m.machine));
    await licencePage('Machine ' + m.machine + ' released: its seat is free.');
  } catch (e) {
    if (e.status === 401) return;
    if (e.status === 429 && e.data && e.data.next) {
      msg.replaceChildren(el('p', { class: 'error', role: 'alert' },
        'No transfer is left: the next is possible from ' + e.data.next + '.'));
    } else {
      msg.replaceChildren(errorBox(e));
    }
  }
}

async function licencePage(done) {
  let l;
  try { l = await accountCall('GET', 'licence'); } catch (e) {
    if (e.status !== 401) showPage(errorBox(e));
    return;
  }
  const msg = el('div', { role: 'status' }, done ? el('p', { class: 'note' }, done) : null);
  const now = Date.now();
  const rows = el('tbody');
  for (const m of l.machines) {
    const offline = m.kind === 'offline';
    const lapsed = !offline && m.lease_end && Date.parse(m.lease_end) < now;
    let action = null;
    if (offline) action = 'Freed by your vendor';
    else if (l.transfers.allowed > 0) {
      action = el('button', { type: 'button', 'aria-label': 'Release ' + m.machine,
        onclick: () => release(l, m, msg) }, 'Release');
    }
    rows.append(el('tr', {},
      el('td', { class: 'key', 'data-label': 'Machine' }, m.machine),
      el('td', { class: offline ? 'offline' : 'online', 'data-label': 'Kind' },
        offline ? 'offline' : lapsed ? 'online (lapsed)' : 'online'),
      el('td', { class: 'date', 'data-label': 'First seen' }, m.first_seen),
      el('td', { class: 'date', 'data-label': 'Last seen' }, m.last_seen),
      el('td', {}, action)));
  }
  if (!l.machines.length) rows.append(el('tr', {}, el('td', { colspan: 5 }, 'No machine holds a seat.')));
  showPage(el('h1', {}, 'Licence for ', l.product), msg,
    el('dl', {},
      el('dt', {}, 'Licence'), el('dd', { class: 'key' }, l.id),
      el('dt', {}, 'Status'), el('dd', { id: 'status' }, l.status),
      el('dt', {}, 'Seats'), el('dd', { id: 'seats' }, l.used + ' of ' + l.seats + ' in use'),
      el('dt', {}, 'Expires'), el('dd', {}, l.expires || 'never'),
      el('dt', {}, 'Transfers'), el('dd', { id: 'transfers' }, transfersText(l.transfers))),
    el('h2', {}, 'Machines'),
    el('table', { id: 'machines', class: 'stack' },
      el('thead', {}, el('tr', {}, ...['Machine', 'Kind', 'First seen', 'Last seen', ''].map((h) =>
        el('th', { scope: 'col' }, h)))),
      rows),
    el('p', {}, 'Releasing an online seat frees it for another machine. An offline seat is freed by your vendor.'));
}

async function start() {
  $('sign-in').addEventListener('submit', signIn);
  $('sign-out').addEventListener('click', signOut);
  const { status, data } = await send('GET', '/account/session', '');
  if (status === 200) signedIn(data);
  else signedOut('');
}

start();
