// What the console and the account page share: elements built from values
// that go into the page as text only, the server's refusals as errors, JSON
// requests to this server, and a button that copies a field.
'use strict';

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

class ApiError extends Error {
  constructor(status, words, data) { super(words); this.status = status; this.data = data || null; }
}

// method URL with a JSON body, the session's CSRF token on a change:
// {status, data} with data the decoded answer or null.
async function send(method, url, csrf, body) {
  const headers = { Accept: 'application/json' };
  if (method !== 'GET' && csrf) headers['X-CSRF-Token'] = csrf;
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const r = await fetch(url, {
    method, headers, credentials: 'same-origin', cache: 'no-store',
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await r.text();
  let data = null;
  try { data = text ? JSON.parse(text) : null; } catch (e) { data = null; }
  return { status: r.status, data, statusText: r.statusText };
}

// The answer's data; ApiError with the server's words for a refusal, after
// onSignedOut(words) for a 401.
async function sendOrRefuse(method, url, csrf, body, onSignedOut) {
  const { status, data, statusText } = await send(method, url, csrf, body);
  if (status === 401) { onSignedOut(data && data.error); throw new ApiError(401, 'not signed in', data); }
  if (status >= 400) throw new ApiError(status, (data && data.error) || statusText, data);
  return data;
}

function errorBox(e) { return el('p', { class: 'error', role: 'alert' }, 'Refused: ' + e.message); }

function copyButton(input, words) {
  return el('button', {
    type: 'button', onclick: async (ev) => {
      try { await navigator.clipboard.writeText(input.value); } catch (e) { input.select(); document.execCommand('copy'); }
      ev.target.textContent = 'Copied';
    },
  }, words || 'Copy key');
}
