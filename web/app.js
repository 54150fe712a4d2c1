// The registry's browsing page. Everything the store holds is shown as text
// (textContent, attribute values), never parsed as markup: media types,
// annotations, labels and history come from whoever pushed them.

const MANIFEST_TYPES = [
  'application/vnd.oci.image.index.v1+json',
  'application/vnd.oci.image.manifest.v1+json',
  'application/vnd.docker.distribution.manifest.list.v2+json',
  'application/vnd.docker.distribution.manifest.v2+json',
].join(', ');
const AUTH_KEY = 'registry-login';
const PAGE_TAGS = 50;
const PAGE_REPOS = 100;

const main = document.getElementById('main');
let me = { user: '', users: false, figures: false };

// ---- elements ----------------------------------------------------------------

// el('a', {href: '#/'}, 'text', child...): attributes as properties or
// attributes, children as nodes or text.
function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'class') node.className = v;
    else if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
    else if (k === 'text') node.textContent = v;
    else node.setAttribute(k, v === true ? '' : String(v));
  }
  for (const c of children.flat()) {
    if (c === undefined || c === null || c === false) continue;
    node.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return node;
}

function show(...nodes) {
  main.replaceChildren(...nodes);
}

function bytes(n) {
  if (typeof n !== 'number' || !isFinite(n)) return '';
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
  return (i === 0 ? String(n) : n.toFixed(n < 10 ? 1 : 0)) + ' ' + units[i];
}

function when(seconds) {
  if (!seconds) return '';
  const d = new Date(seconds * 1000);
  return d.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
}

function shortDigest(d) {
  return typeof d === 'string' ? d.replace(/^(sha\d+:)([0-9a-f]{12}).*$/, '$1$2…') : '';
}

function hashPart(s) {
  return encodeURIComponent(s).replace(/%2F/g, '/').replace(/%3A/g, ':');
}

function copyButton(text, label) {
  return el('button', {
    type: 'button', class: 'copy', 'aria-label': (label || 'Copy') + ': ' + text,
    onclick: async (ev) => {
      const b = ev.currentTarget;
      try { await navigator.clipboard.writeText(text); b.textContent = 'Copied'; }
      catch { b.textContent = 'Select and copy'; }
      setTimeout(() => { b.textContent = label || 'Copy'; }, 1500);
    },
  }, label || 'Copy');
}

function pullLine(cmd) {
  return el('div', { class: 'pull' }, el('code', {}, cmd), copyButton(cmd));
}

function pullCommands(name, ref, digest) {
  const host = location.host;
  const lines = [];
  if (ref && !ref.includes(':')) {
    lines.push(`docker pull ${host}/${name}:${ref}`, `podman pull ${host}/${name}:${ref}`);
  }
  if (digest) {
    lines.push(`docker pull ${host}/${name}@${digest}`, `podman pull ${host}/${name}@${digest}`);
  }
  return el('section', { class: 'pulls', 'aria-label': 'Pull commands' },
    el('h2', {}, 'Pull'), lines.map(pullLine));
}

// ---- requests ----------------------------------------------------------------

function login() {
  return sessionStorage.getItem(AUTH_KEY) || '';
}

class Refused extends Error {
  constructor(status, message) { super(message); this.status = status; }
}

// When the API takes tokens, the repository a request works on, and the
// scope a token for it needs; null for the routes that take the login.
function scopeOf(path, method) {
  const m = /^\/v2\/(.+)\/(manifests|blobs|tags|referrers)\//.exec(path);
  if (!m) return null;
  return `repository:${m[1]}:${method === 'DELETE' ? 'delete' : 'pull'}`;
}

// Tokens from the registry's token service, kept for the tab until shortly
// before they end; the login (or none, for an anonymous token) asks.
const tokens = new Map();
async function token(scope) {
  const kept = tokens.get(scope);
  if (kept && kept.until > Date.now()) return kept.token;
  const headers = { 'X-Registry-Client': 'web' };
  if (login()) headers.Authorization = 'Basic ' + login();
  const qs = new URLSearchParams({ service: me.service || '', scope });
  const res = await fetch('/token?' + qs, { headers, credentials: 'omit', cache: 'no-store' });
  if (!res.ok) throw new Refused(res.status, 'the token service refused the login');
  const body = await res.json();
  const ttl = Number(body.expires_in) || 60;
  tokens.set(scope, { token: body.token, until: Date.now() + Math.max(ttl - 10, 5) * 1000 });
  return body.token;
}

// Every request is marked as the page's (the server then sends no Basic
// challenge) and carries no browser-managed credentials, so the browser
// never prompts; the login, when there is one, goes in the header (or a
// token the login got, when the API takes tokens).
async function call(path, opts = {}) {
  if (!path.startsWith('/v2/_ui/')) await meLoaded;
  const headers = { 'X-Registry-Client': 'web', ...(opts.headers || {}) };
  const auth = login();
  const scope = me.auth === 'token' ? scopeOf(path, opts.method || 'GET') : null;
  if (scope) headers.Authorization = 'Bearer ' + await token(scope);
  else if (auth) headers.Authorization = 'Basic ' + auth;
  const res = await fetch(path, {
    method: opts.method || 'GET', headers, credentials: 'omit', cache: 'no-store',
  });
  if (!res.ok) {
    let message = res.statusText;
    try {
      const body = await res.json();
      if (body && Array.isArray(body.errors) && body.errors[0]) {
        message = String(body.errors[0].message || body.errors[0].code || message);
      }
    } catch { /* no JSON body */ }
    throw new Refused(res.status, message);
  }
  return res;
}

async function json(path, opts) {
  return (await call(path, opts)).json();
}

function problem(err) {
  if (err instanceof Refused && err.status === 401) {
    return el('div', { class: 'notice', role: 'alert' },
      el('p', {}, login() ? 'The login was refused.' : 'Log in to see this.'),
      el('p', {}, el('a', { href: '#/login' }, 'Log in')));
  }
  if (err instanceof Refused && err.status === 403) {
    return el('div', { class: 'notice', role: 'alert' },
      el('p', {}, 'Not allowed: the permissions do not let ' +
        (me.user ? me.user : 'anonymous users') + ' do this.'));
  }
  const text = err instanceof Refused ? `${err.status}: ${err.message}` : String(err.message || err);
  return el('div', { class: 'notice', role: 'alert' }, el('p', {}, 'Failed: ' + text));
}

// ---- header ------------------------------------------------------------------

async function loadMe() {
  try {
    me = await json('/v2/_ui/me');
  } catch (err) {
    me = { user: '', users: true, figures: false, refused: err instanceof Refused && err.status === 401 };
    if (login() && me.refused) sessionStorage.removeItem(AUTH_KEY);
  }
  document.getElementById('who').textContent = me.user ? me.user : '';
  document.getElementById('nav-login').hidden = !!me.user || !me.users;
  document.getElementById('logout').hidden = !me.user;
  document.getElementById('nav-figures').hidden = !me.figures;
}

document.getElementById('logout').addEventListener('click', async () => {
  sessionStorage.removeItem(AUTH_KEY);
  tokens.clear();
  await loadMe();
  location.hash = '#/';
  route();
});

// ---- views -------------------------------------------------------------------

function crumbs(name, last) {
  const parts = name ? name.split('/') : [];
  const items = [el('li', {}, el('a', { href: '#/' }, 'All'))];
  let acc = '';
  parts.forEach((p, i) => {
    acc += (i ? '/' : '') + p;
    const isLast = i === parts.length - 1;
    if (isLast && last) items.push(el('li', { 'aria-current': 'page' }, p));
    else items.push(el('li', {}, el('a', { href: '#/ns/' + hashPart(acc + '/') }, p)));
  });
  return el('nav', { 'aria-label': 'Breadcrumb', class: 'crumbs' }, el('ol', {}, items));
}

function pager(offset, size, total, go) {
  const from = total === 0 ? 0 : offset + 1;
  const to = Math.min(offset + size, total);
  return el('div', { class: 'pager' },
    el('button', { type: 'button', disabled: offset <= 0, onclick: () => go(Math.max(0, offset - size)) }, 'Previous'),
    el('span', { 'aria-live': 'polite' }, `${from}–${to} of ${total}`),
    el('button', { type: 'button', disabled: to >= total, onclick: () => go(offset + size) }, 'Next'));
}

// The catalog: namespaces and repositories below `ns`, filtered on the
// server as the user types.
async function catalogView(ns) {
  const state = { q: '', offset: 0, seq: 0 };
  const input = el('input', {
    type: 'search', id: 'filter', placeholder: 'Filter repositories', autocomplete: 'off',
    'aria-label': 'Filter repositories',
  });
  const list = el('div', { class: 'list' });
  const foot = el('div');
  show(el('h1', {}, ns ? ns : 'Repositories'), crumbs(ns.replace(/\/$/, ''), false),
    el('div', { class: 'tools' }, input), list, foot);

  async function load() {
    const seq = ++state.seq;
    const qs = new URLSearchParams({ ns, q: state.q, n: PAGE_REPOS, offset: state.offset });
    let doc;
    try {
      doc = await json('/v2/_ui/repositories?' + qs);
    } catch (err) {
      if (seq === state.seq) list.replaceChildren(problem(err));
      return;
    }
    if (seq !== state.seq) return;  // a later keystroke's answer wins
    const rows = [];
    for (const n of doc.namespaces) {
      rows.push(el('li', { class: 'ns' },
        el('a', { href: '#/ns/' + hashPart(n.name) }, n.name),
        el('span', { class: 'count' }, `${n.repositories} ${n.repositories === 1 ? 'repository' : 'repositories'}`)));
    }
    for (const r of doc.repositories) {
      rows.push(el('li', { class: 'repo' },
        el('a', { href: '#/repo/' + hashPart(r.name) }, r.name),
        el('span', { class: 'count' }, r.tags < 0 ? '' : `${r.tags} ${r.tags === 1 ? 'tag' : 'tags'}`)));
    }
    list.replaceChildren(rows.length ? el('ul', { class: 'rows', id: 'repo-list' }, rows)
      : el('p', { class: 'muted' }, me.user || !me.users ? 'Nothing here.' : 'Nothing here for anonymous users; log in to see more.'));
    foot.replaceChildren(pager(doc.offset, PAGE_REPOS, doc.total, (o) => { state.offset = o; load(); }));
  }
  let timer = 0;
  input.addEventListener('input', () => {
    clearTimeout(timer);
    timer = setTimeout(() => { state.q = input.value.trim(); state.offset = 0; load(); }, 120);
  });
  await load();
}

function badges(referrers) {
  const kinds = new Map();
  for (const r of referrers || []) {
    const t = r.artifactType || '';
    let label = 'referrer';
    if (/signature|cosign|notation|sig/i.test(t)) label = 'signed';
    else if (/spdx|cyclonedx|sbom|syft/i.test(t)) label = 'SBOM';
    else if (/in-toto|attest|provenance|slsa/i.test(t)) label = 'attestation';
    kinds.set(label, (kinds.get(label) || 0) + 1);
  }
  return [...kinds].map(([k, n]) => el('span', { class: 'badge badge-' + k.toLowerCase(), title: `${n} ${k}` }, k));
}

// A repository's tags: sorted and paged by the server.
async function repoView(name) {
  const state = { sort: 'name', q: '', all: false, offset: 0, seq: 0 };
  const sort = el('select', { id: 'sort', 'aria-label': 'Sort tags' },
    el('option', { value: 'name' }, 'By name'), el('option', { value: 'pushed' }, 'Newest push first'));
  const filter = el('input', { type: 'search', id: 'tag-filter', placeholder: 'Filter tags', 'aria-label': 'Filter tags', autocomplete: 'off' });
  const all = el('input', { type: 'checkbox', id: 'show-helpers' });
  const table = el('div', { class: 'table-wrap' });
  const foot = el('div');
  const status = el('p', { class: 'status', role: 'status' });
  show(el('h1', {}, name), crumbs(name, true),
    el('div', { class: 'tools' }, filter, sort,
      el('label', { for: 'show-helpers', class: 'check' }, all, 'Signature tags')),
    status, table, foot);

  async function remove(tag) {
    if (!confirm(`Delete the tag ${tag} of ${name}? The manifest stays, reachable by its digest.`)) return;
    try {
      await call(`/v2/${name}/manifests/${encodeURIComponent(tag)}`, { method: 'DELETE' });
      status.textContent = `Deleted the tag ${tag}.`;
      load();
    } catch (err) {
      status.replaceChildren(problem(err));
    }
  }

  async function load() {
    const seq = ++state.seq;
    const qs = new URLSearchParams({ repo: name, sort: state.sort, q: state.q, n: PAGE_TAGS, offset: state.offset });
    if (state.all) qs.set('all', '1');
    let doc;
    try {
      doc = await json('/v2/_ui/tags?' + qs);
    } catch (err) {
      if (seq === state.seq) table.replaceChildren(problem(err));
      return;
    }
    if (seq !== state.seq) return;
    const head = el('tr', {}, ['Tag', 'Pushed', 'Digest', 'Size', 'Platforms', ''].map((h) => el('th', { scope: 'col' }, h)));
    const rows = doc.tags.map((t) => el('tr', { 'data-tag': t.tag },
      el('td', {}, el('a', { href: `#/repo/${hashPart(name)}/ref/${hashPart(t.tag)}` }, t.tag), ' ', badges(t.referrers)),
      el('td', {}, el('time', { datetime: t.pushed ? new Date(t.pushed * 1000).toISOString() : '' }, when(t.pushed))),
      el('td', {}, t.digest ? el('a', { href: `#/repo/${hashPart(name)}/ref/${hashPart(t.digest)}`, title: t.digest }, el('code', {}, shortDigest(t.digest))) : (t.error || '')),
      el('td', { class: 'num' }, bytes(t.size)),
      el('td', {}, (t.platforms || []).join(', ')),
      el('td', { class: 'actions' },
        copyButton(`docker pull ${location.host}/${name}:${t.tag}`, 'Copy pull'),
        doc.may.delete ? el('button', { type: 'button', class: 'danger', onclick: () => remove(t.tag), 'aria-label': `Delete tag ${t.tag}` }, 'Delete') : null)));
    table.replaceChildren(el('table', { id: 'tags' },
      el('caption', { class: 'sr-only' }, `Tags of ${name}`),
      el('thead', {}, head), el('tbody', {}, rows)));
    foot.replaceChildren(pager(doc.offset, PAGE_TAGS, doc.total, (o) => { state.offset = o; load(); }));
  }
  let timer = 0;
  filter.addEventListener('input', () => {
    clearTimeout(timer);
    timer = setTimeout(() => { state.q = filter.value.trim(); state.offset = 0; load(); }, 120);
  });
  sort.addEventListener('change', () => { state.sort = sort.value; state.offset = 0; load(); });
  all.addEventListener('change', () => { state.all = all.checked; state.offset = 0; load(); });
  await load();
}

function kv(pairs) {
  const dl = el('dl', { class: 'kv' });
  for (const [k, v] of pairs) {
    if (v === undefined || v === null || v === '') continue;
    dl.append(el('dt', {}, k), el('dd', {}, v));
  }
  return dl;
}

function mapList(title, obj) {
  const entries = Object.entries(obj || {});
  if (!entries.length) return null;
  return el('section', {}, el('h2', {}, title),
    el('dl', { class: 'kv' }, entries.flatMap(([k, v]) => [el('dt', {}, k), el('dd', {}, String(v))])));
}

function layersTable(layers) {
  const rows = (layers || []).map((l, i) => el('tr', {},
    el('td', { class: 'num' }, String(i + 1)),
    el('td', {}, el('code', { title: String(l.digest) }, shortDigest(String(l.digest)))),
    el('td', {}, String(l.mediaType || '')),
    el('td', { class: 'num' }, bytes(l.size))));
  return el('div', { class: 'table-wrap' }, el('table', {},
    el('thead', {}, el('tr', {}, ['#', 'Digest', 'Media type', 'Size'].map((h) => el('th', { scope: 'col' }, h)))),
    el('tbody', {}, rows)));
}

async function configSection(name, desc) {
  if (!desc || !desc.digest) return null;
  let cfg;
  try {
    cfg = await json(`/v2/${name}/blobs/${desc.digest}`);
  } catch (err) {
    return el('section', {}, el('h2', {}, 'Config'), problem(err));
  }
  if (typeof cfg !== 'object' || cfg === null) return null;
  const c = cfg.config || {};
  const history = (cfg.history || []).map((h) => el('li', {},
    el('time', {}, String(h.created || '')), ' ', el('code', {}, String(h.created_by || h.comment || ''))));
  return el('section', { id: 'config' }, el('h2', {}, 'Config'),
    kv([['OS', cfg.os], ['Architecture', cfg.architecture ? String(cfg.architecture) + (cfg.variant ? '/' + String(cfg.variant) : '') : ''],
      ['Created', cfg.created], ['Entrypoint', Array.isArray(c.Entrypoint) ? c.Entrypoint.join(' ') : ''],
      ['Command', Array.isArray(c.Cmd) ? c.Cmd.join(' ') : ''], ['User', c.User], ['Working directory', c.WorkingDir]]),
    Array.isArray(c.Env) && c.Env.length ? el('section', {}, el('h3', {}, 'Environment'),
      el('ul', { class: 'plain' }, c.Env.map((e) => el('li', {}, el('code', {}, String(e)))))) : null,
    mapList('Labels', c.Labels),
    history.length ? el('section', {}, el('h3', {}, 'History'), el('ol', { class: 'history' }, history)) : null);
}

async function referrersSection(name, digest) {
  let doc;
  try {
    doc = await json(`/v2/${name}/referrers/${digest}`);
  } catch (err) {
    return el('section', {}, el('h2', {}, 'Referrers'), problem(err));
  }
  const list = doc.manifests || [];
  if (!list.length) return el('section', { id: 'referrers' }, el('h2', {}, 'Referrers'), el('p', { class: 'muted' }, 'No signatures, SBOMs or attestations.'));
  return el('section', { id: 'referrers' }, el('h2', {}, 'Referrers'),
    el('ul', { class: 'rows' }, list.map((r) => el('li', {},
      badges([r]), ' ',
      el('a', { href: `#/repo/${hashPart(name)}/ref/${hashPart(String(r.digest))}` }, el('code', {}, shortDigest(String(r.digest)))),
      ' ', el('span', { class: 'muted' }, String(r.artifactType || r.mediaType || ''))))));
}

// A tag or digest: the manifest or index it names.
async function refView(name, ref) {
  const isDigest = ref.includes(':');
  show(el('h1', {}, `${name}${isDigest ? '@' : ':'}${ref}`), crumbs(name, false), el('p', { class: 'muted' }, 'Loading…'));
  let res, body, may = { delete: false };
  try {
    res = await call(`/v2/${name}/manifests/${encodeURIComponent(ref)}`, { headers: { Accept: MANIFEST_TYPES } });
    body = await res.json();
    const t = await json('/v2/_ui/tags?' + new URLSearchParams({ repo: name, n: 0 }));
    may = t.may;
  } catch (err) {
    show(el('h1', {}, `${name}${isDigest ? '@' : ':'}${ref}`), crumbs(name, false), problem(err));
    return;
  }
  const digest = res.headers.get('Docker-Content-Digest') || '';
  const type = res.headers.get('Content-Type') || '';
  const status = el('div', { role: 'status', class: 'status' });
  const parts = [el('h1', {}, `${name}${isDigest ? '@' : ':'}${ref}`), crumbs(name, false), status,
    kv([['Digest', el('code', {}, digest)], ['Media type', type],
      ['Artifact type', typeof body.artifactType === 'string' ? body.artifactType : ''],
      ['Subject', body.subject && body.subject.digest ? el('a', { href: `#/repo/${hashPart(name)}/ref/${hashPart(String(body.subject.digest))}` }, String(body.subject.digest)) : '']]),
    pullCommands(name, isDigest ? '' : ref, digest)];

  if (may.delete) {
    const del = async (what) => {
      const target = what === 'tag' ? ref : digest;
      const text = what === 'tag'
        ? `Delete the tag ${ref}? The manifest stays, reachable by its digest.`
        : `Delete the manifest ${digest} and every tag naming it?`;
      if (!confirm(text)) return;
      try {
        await call(`/v2/${name}/manifests/${encodeURIComponent(target)}`, { method: 'DELETE' });
        location.hash = '#/repo/' + hashPart(name);
      } catch (err) {
        const parent = err instanceof Refused && /named by index (\S+)/.exec(err.message);
        status.replaceChildren(parent
          ? el('div', { class: 'notice', role: 'alert' }, el('p', {}, 'Not deleted: the index ',
            el('a', { href: `#/repo/${hashPart(name)}/ref/${hashPart(parent[1])}` }, el('code', {}, parent[1])),
            ' still names this manifest. Delete the index first.'))
          : problem(err));
      }
    };
    parts.push(el('div', { class: 'tools' },
      isDigest ? null : el('button', { type: 'button', class: 'danger', id: 'delete-tag', onclick: () => del('tag') }, 'Delete tag'),
      el('button', { type: 'button', class: 'danger', id: 'delete-manifest', onclick: () => del('manifest') }, 'Delete manifest')));
  }

  if (Array.isArray(body.manifests)) {
    const rows = [];
    for (const m of body.manifests.slice(0, 64)) {
      const p = m.platform || {};
      const plat = [p.os, p.architecture, p.variant].filter(Boolean).join('/');
      let size = '', layers = '';
      try {
        const child = await json(`/v2/${name}/manifests/${m.digest}`, { headers: { Accept: MANIFEST_TYPES } });
        const ls = Array.isArray(child.layers) ? child.layers : [];
        size = bytes(ls.reduce((a, l) => a + (Number(l.size) || 0), Number(child.config && child.config.size) || 0));
        layers = String(ls.length);
      } catch { /* a child not stored here */ }
      rows.push(el('tr', {},
        el('td', {}, plat || String((m.annotations || {})['vnd.docker.reference.type'] || '')),
        el('td', {}, el('a', { href: `#/repo/${hashPart(name)}/ref/${hashPart(String(m.digest))}` }, el('code', {}, shortDigest(String(m.digest))))),
        el('td', { class: 'num' }, size), el('td', { class: 'num' }, layers)));
    }
    parts.push(el('section', { id: 'platforms' }, el('h2', {}, 'Platforms'),
      el('div', { class: 'table-wrap' }, el('table', {},
        el('thead', {}, el('tr', {}, ['Platform', 'Digest', 'Size', 'Layers'].map((h) => el('th', { scope: 'col' }, h)))),
        el('tbody', {}, rows)))));
  } else {
    const ls = Array.isArray(body.layers) ? body.layers : [];
    const total = ls.reduce((a, l) => a + (Number(l.size) || 0), Number(body.config && body.config.size) || 0);
    parts.push(el('section', { id: 'layers' }, el('h2', {}, `Layers (${bytes(total)} in all)`), layersTable(ls)));
    const cfgType = body.config && body.config.mediaType;
    if (!cfgType || /image\.config|container\.image/.test(String(cfgType))) {
      parts.push(await configSection(name, body.config));
    }
  }
  parts.push(mapList('Annotations', body.annotations));
  if (digest) parts.push(await referrersSection(name, digest));
  show(...parts.filter(Boolean));
}

function loginView() {
  const user = el('input', { id: 'user', name: 'username', autocomplete: 'username', required: true });
  const pass = el('input', { id: 'password', name: 'password', type: 'password', autocomplete: 'current-password', required: true });
  const msg = el('p', { role: 'alert', class: 'status' });
  const form = el('form', { class: 'login', novalidate: true },
    el('label', { for: 'user' }, 'User'), user,
    el('label', { for: 'password' }, 'Password'), pass,
    el('button', { type: 'submit' }, 'Log in'), msg,
    el('p', { class: 'muted' }, 'The login is kept for this browser tab only.'));
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const bytes8 = new TextEncoder().encode(`${user.value}:${pass.value}`);
    sessionStorage.setItem(AUTH_KEY, btoa(String.fromCharCode(...bytes8)));
    tokens.clear();
    await loadMe();
    if (!me.user) {
      sessionStorage.removeItem(AUTH_KEY);
      msg.textContent = 'The user name or password is wrong.';
      pass.value = '';
      pass.focus();
      return;
    }
    location.hash = '#/';
  });
  show(el('h1', {}, 'Log in'), form);
  user.focus();
}

async function figuresView() {
  show(el('h1', {}, 'Figures'), el('p', { class: 'muted' }, 'Loading…'));
  try {
    const f = await json('/v2/_stats');
    show(el('h1', {}, 'Figures'), kv([['Repositories', String(f.repositories)], ['Tags', String(f.tags)],
      ['Manifests', String(f.manifests)], ['Blobs', String(f.blobs)], ['Blob bytes', bytes(f.blob_bytes)],
      ['Uploads in progress', String(f.active_uploads)]]));
  } catch (err) {
    show(el('h1', {}, 'Figures'), problem(err));
  }
}

// ---- routing -----------------------------------------------------------------

async function route() {
  const h = decodeURIComponent(location.hash.replace(/^#/, '')) || '/';
  let m;
  if (h === '/login') return loginView();
  if (h === '/figures') return figuresView();
  if ((m = h.match(/^\/repo\/(.+)\/ref\/([^/]+)$/))) return refView(m[1], m[2]);
  if ((m = h.match(/^\/repo\/(.+)$/))) return repoView(m[1]);
  if ((m = h.match(/^\/ns\/(.+\/)$/))) return catalogView(m[1]);
  return catalogView('');
}

window.addEventListener('hashchange', () => { route().then(() => main.focus({ preventScroll: true })); });
document.addEventListener('keydown', (ev) => {
  const t = ev.target;
  const typing = t instanceof HTMLInputElement || t instanceof HTMLSelectElement || t instanceof HTMLTextAreaElement;
  if (ev.key === '/' && !typing) {
    const f = document.getElementById('filter') || document.getElementById('tag-filter');
    if (f) { ev.preventDefault(); f.focus(); }
  }
});

// Who the user is and the first view load side by side: only the API's own
// routes wait for the former (they need to know how the API takes logins).
const meLoaded = loadMe();
Promise.all([meLoaded, route()]).then(() => { document.body.dataset.ready = '1'; });
