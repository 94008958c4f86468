// The Zandle page: talks to the local server's JSON API with the token
// taken from the address's fragment. Every text from the server is put in
// with textContent, never as HTML.
'use strict';

(function () {
  const PAGE = 50;
  const $ = (id) => document.getElementById(id);

  // The token: from #token=..., then kept for this tab only and taken out
  // of the address bar, so it is not left in the history or shown around.
  let token = '';
  const m = /(?:^#|&)token=([0-9a-f]{32})(?:&|$)/.exec(location.hash);
  if (m) {
    token = m[1];
    sessionStorage.setItem('zandle-token', token);
    history.replaceState(null, '', location.pathname);
  } else {
    token = sessionStorage.getItem('zandle-token') || '';
  }

  function el(tag, attrs, ...kids) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (k === 'class') e.className = v;
      else if (k === 'text') e.textContent = v;
      else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
      else if (v === true) e.setAttribute(k, '');
      else if (v !== false && v != null) e.setAttribute(k, v);
    }
    for (const c of kids) if (c != null) e.append(c);
    return e;
  }

  // JSON, or a Blob with the answer's headers beside it (`.headers`).
  async function api(method, path, body, cache) {
    const init = { method, headers: { 'X-Zandle-Token': token }, cache: cache || 'no-store' };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const res = await fetch(path, init);
    const type = res.headers.get('Content-Type') || '';
    if (!res.ok) {
      let msg = res.status + ' ' + res.statusText;
      if (type.startsWith('application/json')) msg = (await res.json()).error || msg;
      const e = new Error(msg);
      e.status = res.status;
      throw e;
    }
    if (type.startsWith('application/json')) return res.json();
    const blob = await res.blob();
    blob.headers = res.headers;
    return blob;
  }

  function human(n) {
    const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'];
    let i = 0, v = n;
    while (v >= 1024 && i < units.length - 1) { v /= 1024; i++; }
    return (i === 0 ? String(v) : v.toFixed(v < 10 ? 2 : v < 100 ? 1 : 0)) + ' ' + units[i];
  }
  const plural = (n, one, many) => n + ' ' + (n === 1 ? one : many || one + 's');
  const two = (n) => String(n).padStart(2, '0');
  const stamp = (d) => d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()) + ' ' + two(d.getHours()) + ':' + two(d.getMinutes());
  const q = encodeURIComponent;

  // "4K" (powers of 1024), "4KB" (powers of 1000), or bytes.
  function parseSize(text, what) {
    const t = text.trim();
    if (!t) return null;
    const mm = /^(\d+)\s*(?:([KMGT])(B?)|B)?$/i.exec(t);
    if (!mm) throw new Error(what + ': "' + t + '" is not a size (like 4096, 4K, 10M or 1GB)');
    let n = Number(mm[1]);
    if (mm[2]) {
      const p = 'KMGT'.indexOf(mm[2].toUpperCase()) + 1;
      n *= Math.pow(mm[3] ? 1000 : 1024, p);
    }
    if (!Number.isSafeInteger(n)) throw new Error(what + ': "' + t + '" is too large');
    return n;
  }
  // One entry per line, as typed: a comma or a leading space is part of a name.
  const lines = (text) => text.split('\n').map((s) => s.replace(/\r$/, '')).filter((s) => s.trim());

  function showFatal(msg) {
    const f = $('fatal');
    f.textContent = msg;
    f.hidden = false;
  }

  // ---- state and polling ----
  let st = null;
  let generation = -1;
  let viewGen = -1;
  let under = '';
  let underEscaped = false;
  let groupOffset = 0;
  let planId = 0;
  let planOffset = 0;
  let skippedOffset = 0;
  let polling = null;
  let failures = 0;
  let handDecision = null;
  let groupsShown = [];

  function setStatus(text, kind) {
    const s = $('status');
    s.textContent = text;
    s.className = 'status ' + (kind || '');
  }

  async function poll() {
    let s;
    try {
      s = await api('GET', '/api/state');
    } catch (e) {
      setStatus('not connected', 'bad');
      if (e.status === 403) {
        showFatal('This page was opened without its token. Open the address that "zandle ui" printed, with the #token=… part.');
        return;
      }
      // The server may be busy or gone for a moment: ask again, less often.
      failures = Math.min(failures + 1, 5);
      schedule(400 * failures);
      return;
    }
    failures = 0;
    st = s;
    renderScan(s);
    try {
      if (s.results && s.results.generation !== generation) {
        generation = s.results.generation;
        viewGen = s.results.view;
        skippedOffset = 0;
        under = '';
        underEscaped = false;
        groupOffset = 0;
        hidePlan();
        $('acting').hidden = true;
        await loadResults();
      } else if (s.results && s.results.view !== viewGen) {
        viewGen = s.results.view;
        await refreshResults();
      }
      await renderAction(s);
    } catch (e) {
      schedule(1000);
      return;
    }
    const busy = s.scan.state === 'running' || s.action.state === 'running';
    schedule(busy ? 200 : 2000);
  }

  function schedule(ms) {
    clearTimeout(polling);
    polling = setTimeout(poll, ms);
  }

  function renderScan(s) {
    const sc = s.scan;
    const running = sc.state === 'running';
    $('start').disabled = running || s.action.state === 'running';
    $('cancel').hidden = !running;
    $('progress').hidden = sc.state === 'idle';
    const stages = { collecting: 'collecting files', grouping: 'grouping', writing: 'writing the results', reading: 'checking the results' };
    let text;
    if (running && sc.status) text = statusText(sc.status) + ' · ' + sc.elapsed.toFixed(1) + ' s';
    else if (running) text = stages[sc.stage] + ' · ' + sc.progress + '% · ' + sc.elapsed.toFixed(1) + ' s';
    else if (sc.state === 'done' && sc.loaded) text = 'done: loaded from ' + sc.loaded;
    else if (sc.state === 'done') text = 'done in ' + sc.elapsed.toFixed(1) + ' s';
    else if (sc.state === 'cancelled') text = 'cancelled';
    else if (sc.state === 'failed') text = 'failed';
    else text = '';
    $('progress-text').textContent = text;
    const times = sc.state === 'done' && sc.stage_ns ? sc.stage_ns : null;
    $('stage-times').hidden = !times;
    if (times) {
      $('stage-times').textContent = 'Where the time went: ' + Object.entries(stageWords)
        .map(([k, w]) => w + ' ' + ((times[k] || 0) / 1e9).toFixed(2) + ' s').join(' · ');
    }
    $('progress-bar').style.width = (sc.state === 'done' ? 100 : Math.max(0, sc.progress)) + '%';
    $('progress').className = 'progress ' + sc.state;
    const err = $('scan-error');
    if (sc.state === 'failed') {
      err.hidden = false;
      err.textContent = 'The scan failed: ' + sc.error;
    } else if (!err.dataset.local) {
      err.hidden = true;
    }
    const probs = $('scan-problems');
    probs.replaceChildren(...(sc.state === 'failed' ? [] : sc.problems).map((p) => el('li', { text: p + ' — skipped' })));
    probs.hidden = !probs.childElementCount;
    if (running) setStatus('scanning', 'busy');
    else if (s.action.state === 'running') setStatus('acting', 'busy');
    else setStatus('ready', 'good');
  }

  const stageWords = { walk: 'walking the directories', partial: 'first bytes', contents: 'reading whole', confirm: 'comparing', results: 'the results' };

  // Files and bytes of the stage, and the time left where the bytes to come
  // are known.
  function statusText(t) {
    const words = { walk: 'collecting files', partial: 'reading the first bytes', contents: 'reading same-size files', confirm: 'comparing', results: 'writing the results' };
    const parts = [words[t.stage] || t.stage];
    parts.push(t.files_done + (t.files_total != null ? ' of ' + t.files_total : '') + ' files');
    if (t.stage !== 'walk' && t.stage !== 'results') {
      parts.push(human(t.bytes_done) + (t.bytes_total != null ? ' of ' + human(t.bytes_total) : ''));
    }
    const ns = t.stage_ns && t.stage_ns[t.stage];
    if (t.bytes_total && t.bytes_done > 0 && ns > 5e8) {
      const left = (t.bytes_total - t.bytes_done) / (t.bytes_done / (ns / 1e9));
      parts.push(left < 1 ? 'a moment left' : 'about ' + (left < 90 ? Math.ceil(left) + ' s' : Math.ceil(left / 60) + ' min') + ' left');
    }
    return parts.join(' · ');
  }

  function scanError(msg) {
    const err = $('scan-error');
    err.textContent = msg;
    err.hidden = !msg;
    if (msg) err.dataset.local = '1';
    else delete err.dataset.local;
  }

  // ---- scan ----
  async function startScan() {
    const body = {};
    try {
      body.roots = lines($('roots').value);
      if (!body.roots.length) throw new Error('Name at least one directory to scan.');
      const min = parseSize($('min-size').value, 'Smallest size');
      const max = parseSize($('max-size').value, 'Largest size');
      if (min !== null) body.min_size = min;
      if (max !== null) body.max_size = max;
      const th = $('threads').value.trim();
      if (th) {
        if (!/^\d+$/.test(th) || Number(th) > 64) throw new Error('Threads: a number from 0 to 64');
        body.threads = Number(th);
      }
      const ex = lines($('exclude').value);
      if (ex.length) body.exclude = ex;
      const inc = lines($('include').value);
      if (inc.length) body.include = inc;
      body.follow_symlinks = $('follow').checked;
      if ($('one-fs').checked) body.one_file_system = true;
      if ($('cache').checked) body.cache = true;
      await api('POST', '/api/scan', body);
    } catch (e) {
      scanError(e.message);
      return;
    }
    scanError('');
    schedule(50);
  }

  async function loadSaved() {
    const path = $('saved').value.trim();
    if (!path) return;
    try {
      await api('POST', '/api/load', { path });
    } catch (e) {
      scanError(e.message);
      return;
    }
    scanError('');
    schedule(50);
  }

  // ---- results ----
  let filledChoice = false;
  async function loadResults() {
    $('results').hidden = false;
    // The boxes keep what was typed in them; filled from the server once.
    if (!filledChoice) {
      filledChoice = true;
      $('keep').value = st.choice.keep;
      if (!$('prefer').value) $('prefer').value = st.choice.prefer.join('\n');
      if (!$('protect').value) $('protect').value = st.choice.protect.join('\n');
    }
    await Promise.all([refreshResults(), loadSkipped()]);
  }

  async function refreshResults() {
    renderTiles();
    await Promise.all([loadChart(), loadGroups()]);
  }

  function renderTiles() {
    const r = st.results;
    $('changed').hidden = !r.changed;
    const tile = (label, value, sub, cls) =>
      el('div', { class: 'tile ' + (cls || '') }, el('div', { class: 'label', text: label }),
        el('div', { class: 'value', text: value }), sub ? el('div', { class: 'sub', text: sub }) : null);
    $('tiles').replaceChildren(
      tile('Wasted', human(r.wasted), r.wasted + ' bytes', 'accent'),
      tile('Duplicates', plural(r.duplicates, 'file'), 'in ' + plural(r.groups, 'group')),
      tile('The current choice frees', human(r.frees), plural(r.acts, 'copy', 'copies') + ' to go'),
      tile('Scanned', plural(r.scanned, 'file'), r.roots.join(', ')),
      tile('Skipped', String(r.skipped), r.skipped ? 'see the list below' : 'nothing'));
    // One definition of the figures: paths of one file count once.
    const notes = [];
    if (r.paths !== r.files) {
      notes.push('The groups hold ' + plural(r.paths, 'path') + ' of ' + plural(r.files, 'file') + ': ' +
        plural(r.paths - r.files, 'path is a hard link', 'paths are hard links') + ' of a file counted already, and ' +
        (r.paths - r.files === 1 ? 'frees' : 'free') + ' nothing.');
    }
    if (r.link_groups) {
      notes.push(plural(r.link_groups, 'more group is', 'more groups are') + ' only hard links of one file, with nothing to free: not listed.');
    }
    $('figures-note').textContent = notes.join(' ');
    $('figures-note').hidden = !notes.length;
    const c = st.choice;
    const hand = [];
    if (c.overrides) hand.push(plural(c.overrides, 'group') + ' chosen by hand');
    if (c.spared) hand.push(plural(c.spared, 'copy', 'copies') + ' left by hand');
    $('choice-note').textContent = hand.join(', ');
  }

  async function loadChart() {
    const c = await api('GET', '/api/chart?under=' + q(under) + (underEscaped ? '&escaped=1' : ''));
    const crumbs = $('crumbs');
    crumbs.replaceChildren();
    if (c.up !== null) {
      crumbs.append(el('button', { class: 'link', text: '↑ up', onclick: () => drill(c.up, false) }));
    }
    crumbs.append(el('span', { class: 'where', text: c.under || 'all directories' }));
    crumbs.append(el('span', { class: 'muted', text: ' · ' + human(c.total) }));
    if (under) crumbs.append(el('button', { class: 'link', text: 'show all groups', onclick: () => drill('', false) }));
    // select by the directory looked at
    $('dir-actions').hidden = !c.under || c.up === null;
    $('dir-actions-where').textContent = c.under ? 'In ' + c.under + ':' : '';
    $('dir-actions').dataset.dir = c.under;
    $('dir-actions').dataset.escaped = c.escaped ? '1' : '';
    const chart = $('chart');
    chart.replaceChildren();
    const max = c.bars.length ? c.bars[0].bytes : 1;
    for (const b of c.bars) {
      const pct = Math.max(1, Math.round((b.bytes / max) * 100));
      chart.append(el('button', {
        class: 'barrow' + (b.dir ? '' : ' file'), title: b.path, 'data-path': b.path,
        onclick: b.dir ? () => drill(b.path, !!b.escaped) : null, disabled: !b.dir,
      },
      el('span', { class: 'name', text: b.name + (b.dir ? '/' : '') }),
      el('span', { class: 'track' }, fillOf(pct)),
      el('span', { class: 'bytes', text: human(b.bytes) })));
    }
    if (c.rest_count) chart.append(el('div', { class: 'muted small', text: '… and ' + plural(c.rest_count, 'more entry', 'more entries') + ', ' + human(c.rest) }));
    if (!c.bars.length) chart.append(el('div', { class: 'muted', text: 'Nothing to free here.' }));
  }

  // A width set through the style object: a style attribute would be
  // refused by the page's content security policy.
  function fillOf(pct) {
    const f = el('span', { class: 'fill' });
    f.style.width = pct + '%';
    return f;
  }

  async function drill(path, escaped) {
    under = path;
    underEscaped = escaped;
    groupOffset = 0;
    await Promise.all([loadChart(), loadGroups()]);
  }

  function pager(box, total, offset, step, go, what) {
    box.replaceChildren();
    if (total <= step) {
      box.append(el('span', { class: 'muted', text: total ? plural(total, what || 'group') : '' }));
      return;
    }
    const last = Math.floor((total - 1) / step) * step;
    const pages = last / step + 1;
    const jump = el('input', {
      type: 'text', class: 'jump', value: String(offset / step + 1), 'aria-label': 'page', title: 'go to page',
      onkeydown: (e) => {
        if (e.key !== 'Enter') return;
        const n = Math.min(pages, Math.max(1, parseInt(jump.value, 10) || 1));
        go((n - 1) * step);
      },
    });
    box.append(
      el('button', { text: '«', title: 'first', disabled: offset === 0, onclick: () => go(0) }),
      el('button', { text: '‹', title: 'previous', disabled: offset === 0, onclick: () => go(Math.max(0, offset - step)) }),
      el('span', { class: 'muted', text: (offset + 1) + '–' + Math.min(total, offset + step) + ' of ' + total + ' · page' }),
      jump,
      el('span', { class: 'muted', text: 'of ' + pages }),
      el('button', { text: '›', title: 'next', disabled: offset >= last, onclick: () => go(offset + step) }),
      el('button', { text: '»', title: 'last', disabled: offset >= last, onclick: () => go(last) }));
  }

  const stepText = { keep: 'stays', act: 'goes', same: 'same file', protect: 'protected', skip: 'skipped' };
  const doneText = { removed: 'gone', hard: 'now a hard link', symbolic: 'now a symbolic link', shared: 'blocks shared' };

  function groupQuery() {
    return '&under=' + q(under) + (underEscaped ? '&escaped=1' : '') + '&search=' + q($('search').value.trim()) +
      '&type=' + q($('type').value) + '&sort=' + q($('sort').value);
  }

  // Which control had the focus, to give it back after a redraw.
  function focusKey() {
    const a = document.activeElement;
    return a && a.dataset && a.dataset.key ? a.dataset.key : null;
  }
  function restoreFocus(key) {
    if (!key) return;
    const e = document.querySelector('[data-key="' + CSS.escape(key) + '"]');
    if (e) e.focus({ preventScroll: true });
  }

  let groupsLoad = 0;
  async function loadGroups() {
    const mine = ++groupsLoad;
    const d = await api('GET', '/api/groups?offset=' + groupOffset + '&limit=' + PAGE + groupQuery());
    if (mine !== groupsLoad) return;  // a newer request is on its way
    const f = $('groups-filter');
    f.hidden = !under;
    f.textContent = under ? 'under ' + under : '';
    const go = (o) => { groupOffset = o; loadGroups(); $('groups-card').scrollIntoView(); };
    pager($('pager-top'), d.total, d.offset, PAGE, go);
    pager($('pager-bottom'), d.total, d.offset, PAGE, go);
    const key = focusKey();
    const box = $('groups');
    box.replaceChildren();
    groupsShown = d.groups;
    if (!d.groups.length) box.append(el('p', { class: 'muted', text: st && st.results && st.results.groups ? 'No group matches.' : 'No duplicates here.' }));
    for (const g of d.groups) box.append(renderGroup(g));
    restoreFocus(key);
  }

  // A path shown whole: the directory is cut in its middle when the row is
  // short, the file's name never.
  function pathView(mb) {
    const dir = mb.dir === '/' ? '' : mb.dir;
    const cut = dir.lastIndexOf('/');
    const head = cut > 0 ? dir.slice(0, cut) : '';
    const tail = (cut > 0 ? dir.slice(cut) : dir) + '/';
    return el('span', { class: 'mname', title: mb.path },
      el('span', { class: 'dhead', text: head }), el('span', { class: 'dtail', text: tail }),
      el('b', { class: 'fname', text: mb.name }));
  }

  function renderGroup(g) {
    const n = g.members.length;
    const acting = st && st.action.state === 'running';
    const head = el('div', { class: 'ghead' },
      el('span', { class: 'gsize', text: n + ' × ' + human(g.size) }),
      g.files !== g.paths ? el('span', { class: 'gfiles', text: plural(g.files, 'file') + ' in ' + plural(g.paths, 'path') }) : null,
      el('span', { class: 'gwaste', text: human(g.wasted) + ' wasted' }),
      g.why_alone ? el('span', { class: 'badge warn', text: 'left alone: ' + g.why_alone }) : null,
      g.override ? el('span', { class: 'badge', text: 'chosen by hand' }) : null,
      g.spared ? el('span', { class: 'badge', text: plural(g.spared, 'copy', 'copies') + ' left by hand' }) : null,
      el('span', { class: 'spacer' }),
      el('button', { class: 'link small', text: 'compare', title: 'look at the copies larger, side by side', onclick: () => openViewer(g) }),
      g.spared ? el('button', { class: 'link small', text: 'all but one', title: 'every copy but the one that stays goes', disabled: acting, onclick: () => spare(g.index, null, false) }) : null);
    const rows = el('div', { class: 'members' });
    // which members are links of one file: a number per file
    const fileNo = {};
    let files = 0;
    for (const mb of g.members) if (mb.links > 1 && !(mb.inode_of in fileNo)) fileNo[mb.inode_of] = ++files;
    g.members.forEach((mb, i) => {
      const key = g.index + ':' + i;
      const gone = mb.done === 'removed' || mb.done === 'symbolic';
      const radio = el('input', {
        type: 'radio', name: 'keep-' + g.index, class: 'keep', value: String(i), 'data-group': String(g.index),
        'data-path': mb.path, 'data-key': key, checked: g.keep === i,
        disabled: mb.step === 'skip' || gone || acting,
        title: 'keep this one', onchange: () => choose(g.index, i),
      });
      const when = mb.mtime == null ? '' : stamp(new Date(mb.mtime * 1000));
      let badge = stepText[mb.step] + (mb.why ? ': ' + mb.why : '');
      if (mb.step === 'protect' && mb.why === 'left by hand') badge = 'left by hand';
      if (mb.done) badge = doneText[mb.done];
      const canSpare = mb.step === 'act' || (mb.step === 'protect' && mb.why === 'left by hand');
      rows.append(el('label', { class: 'member step-' + mb.step + (mb.done ? ' done-' + mb.done : ''), 'data-path': mb.path },
        radio,
        pathView(mb),
        mb.escaped ? el('span', { class: 'badge warn', text: 'not UTF-8', title: 'This name is not valid UTF-8; bytes that are not are shown as \\xHH.' }) : null,
        mb.links > 1 ? el('span', { class: 'badge link', text: 'link ' + fileNo[mb.inode_of], title: plural(mb.links, 'path') + ' of one file (hard links): it counts once' }) : null,
        el('span', { class: 'mtime', text: when }),
        el('span', { class: 'badge step', text: badge, title: mb.why || '' }),
        canSpare ? el('button', {
          class: 'spare', 'data-key': key + ':spare', disabled: acting,
          text: mb.step === 'act' ? 'leave' : 'let go',
          title: mb.step === 'act' ? 'leave this copy as it is (x)' : 'let this copy go again (x)',
          onclick: (e) => { e.preventDefault(); spare(g.index, i, mb.step === 'act'); },
        }) : el('span', { class: 'spare-slot' })));
    });
    const pv = el('button', { class: 'preview', title: 'look at it larger (v)', onclick: () => openViewer(g) },
      el('span', { class: 'ext', text: extOf(g.members[0].name) }));
    const card = el('div', { class: 'group', 'data-index': String(g.index) }, pv, el('div', { class: 'gbody' }, head, rows));
    const shown = g.keep == null ? 0 : g.keep;
    if (g.preview) loadPreview(pv, g.index, shown, g.preview);
    return card;
  }

  function extOf(name) {
    const i = name.lastIndexOf('.');
    return i > 0 && name.length - i <= 6 ? name.slice(i + 1).toUpperCase() : 'FILE';
  }

  // Pictures kept for this page, so that paging back asks for nothing.
  const pictures = new Map();
  async function picture(group, member, size) {
    const key = generation + ':' + group + ':' + member + ':' + size;
    if (pictures.has(key)) return pictures.get(key);
    const r = await api('GET', '/api/preview?group=' + group + '&member=' + member + '&size=' + size, undefined, 'default');
    let item;
    if (r instanceof Blob) {
      item = { url: URL.createObjectURL(r), width: r.headers.get('X-Image-Width'), height: r.headers.get('X-Image-Height') };
    } else {
      item = r;
    }
    pictures.set(key, item);
    while (pictures.size > 400) {
      const [k, v] = pictures.entries().next().value;
      if (v.url) URL.revokeObjectURL(v.url);
      pictures.delete(k);
    }
    return item;
  }

  async function loadPreview(box, group, member) {
    try {
      const r = await picture(group, member, 'thumb');
      if (r.url) {
        box.replaceChildren(el('img', { src: r.url, alt: 'preview', class: 'thumb' }));
      } else if (r.kind === 'text') {
        box.classList.add('text');
        box.replaceChildren(el('pre', { text: r.text + (r.more ? '…' : '') }));
      }
    } catch (e) {
      // no preview: the file type stays shown
    }
  }

  // ---- the larger view: two copies side by side ----
  let viewing = null;
  function openViewer(g) {
    viewing = g;
    const standing = g.members.map((mb, i) => i).filter((i) => !g.members[i].done || g.members[i].done === 'hard' || g.members[i].done === 'shared');
    const a = g.keep != null ? g.keep : standing[0] || 0;
    const b = standing.find((i) => i !== a);
    $('viewer-title').textContent = g.members.length + ' × ' + human(g.size);
    fillPane($('pane-a'), g, a);
    fillPane($('pane-b'), g, b == null ? a : b);
    const v = $('viewer');
    if (!v.open) v.showModal();
  }

  function fillPane(pane, g, i) {
    const select = el('select', { 'aria-label': 'which copy', onchange: () => fillPane(pane, g, Number(select.value)) },
      ...g.members.map((mb, k) => el('option', { value: String(k), text: mb.path, selected: k === i })));
    const pic = el('div', { class: 'picture' }, el('span', { class: 'muted', text: 'no preview' }));
    const mb = g.members[i];
    const facts = el('div', { class: 'facts' },
      el('span', { class: 'p', text: mb.path }),
      el('span', { class: 'dims', text: '' }),
      el('span', { text: human(g.size) + (mb.mtime == null ? '' : ' · modified ' + stamp(new Date(mb.mtime * 1000))) + ' · ' + (mb.done ? doneText[mb.done] : stepText[mb.step]) }));
    pane.replaceChildren(select, pic, facts);
    if (!g.preview || (mb.done && mb.done !== 'hard' && mb.done !== 'shared')) return;
    picture(g.index, i, 'large').then((r) => {
      if (r.url) {
        pic.replaceChildren(el('img', { src: r.url, alt: mb.name }));
        if (r.width) facts.querySelector('.dims').textContent = r.width + ' × ' + r.height + ' pixels';
      } else if (r.kind === 'text') {
        pic.replaceChildren(el('pre', { text: r.text + (r.more ? '…' : '') }));
      }
    }).catch(() => {});
  }

  // ---- the choice of what stays ----
  async function change(path, body, note) {
    try {
      const r = await api('POST', path, body);
      hidePlan();
      await syncChoice();
      return r;
    } catch (e) {
      (note || $('choice-note')).textContent = e.message;
      return null;
    }
  }

  const choose = (group, member) => change('/api/keep', { group, member });
  const spare = (group, member, on) => change('/api/spare', member == null ? { group } : { group, member, spare: on });

  async function syncChoice() {
    st = await api('GET', '/api/state');
    viewGen = st.results ? st.results.view : viewGen;
    await refreshResults();
  }

  // Hand choices are kept, or replaced only once the user said so.
  async function applyPolicy() {
    const c = st.choice;
    const hand = c.overrides + c.spared;
    if (hand && !handDecision) {
      $('hand-warning-text').textContent = 'You chose by hand in ' + plural(c.overrides, 'group') +
        (c.spared ? ' and left ' + plural(c.spared, 'copy', 'copies') : '') + '. Keep those choices, or replace them with this rule too?';
      $('hand-warning').hidden = false;
      return;
    }
    $('hand-warning').hidden = true;
    const body = { keep: $('keep').value, prefer: lines($('prefer').value), protect: lines($('protect').value), hand: handDecision || 'drop' };
    handDecision = null;
    if (await change('/api/policy', body)) $('choice-note').textContent = '';
  }

  async function selectDir(dir, escaped, how, note) {
    if (!dir) return;
    const r = await change('/api/select', { dir, escaped, how }, note);
    if (r) {
      note.textContent = plural(r.chosen, 'group') + ' chosen' + (r.unable ? '; in ' + plural(r.unable, 'group') + ' every copy is ' + (how === 'remove' ? 'there' : 'elsewhere') + ', left as they were' : '');
    }
  }

  async function loadSkipped() {
    const step = 200;
    const d = await api('GET', '/api/skipped?offset=' + skippedOffset + '&limit=' + step);
    $('skipped-count').textContent = '(' + d.total + ')';
    $('skipped-card').hidden = d.total === 0;
    const r = $('skipped-reasons');
    r.replaceChildren();
    for (const [why, n] of Object.entries(d.reasons)) r.append(el('span', { class: 'badge', text: why + ': ' + n }));
    const box = $('skipped');
    box.replaceChildren();
    for (const s of d.items) box.append(el('div', { class: 'skip' }, el('span', { class: 'reason', text: s.reason }), el('span', { text: s.path })));
    pager($('skipped-pager'), d.total, skippedOffset, step, (o) => { skippedOffset = o; loadSkipped(); }, 'path');
  }

  // ---- plan and action ----
  const verbs = { trash: 'move to the Trash', remove: 'remove', hard: 'replace by hard links', symbolic: 'replace by symbolic links', reflink: 'share the blocks of' };
  // What the plan will do: nothing has happened yet.
  const willDo = { trash: 'will go to the Trash', remove: 'will be removed', hard: 'will be a hard link', symbolic: 'will be a symbolic link', reflink: 'will share blocks' };
  const planStep = { keep: 'will stay', same: 'same file, stays as it is', protect: 'protected, stays', skip: 'will be left alone' };
  const actWord = { trash: 'moved to the Trash', remove: 'removed', hard: 'hard-linked', symbolic: 'symlinked', reflink: 'blocks shared', undo: 'put back' };

  function hidePlan() {
    $('plan').hidden = true;
    planId = 0;
  }

  async function showPlan() {
    let p;
    try {
      const action = $('action').value;
      p = await api('POST', '/api/plan', { action, relative: $('relative').checked, remove_empty_dirs: $('tidy').checked && (action === 'trash' || action === 'remove') });
    } catch (e) {
      $('plan').hidden = false;
      $('plan-summary').textContent = e.message;
      $('confirm').disabled = true;
      return;
    }
    planId = p.plan;
    planOffset = 0;
    const what = verbs[p.action];
    $('plan-summary').replaceChildren(...[
      el('b', { text: p.acts ? 'The plan: ' + what + ' ' + plural(p.acts, 'file') + ' in ' + plural(p.groups, 'group') + ', freeing ' + human(p.frees) + ' (' + p.frees + ' bytes)' + (p.action === 'trash' ? ' once the Trash is emptied' : '') + '.' : 'Nothing to do with this choice.' }),
      p.action === 'remove' && p.acts ? el('span', { class: 'why', text: ' A removal cannot be undone; the Trash can.' }) : null,
      p.alone ? el('span', { class: 'muted', text: ' ' + plural(p.alone, 'group') + ' will be left alone.' }) : null,
    ].filter((x) => x));
    $('confirm').textContent = 'Confirm: ' + what + ' ' + plural(p.acts, 'file') + (p.remove_empty_dirs ? ', then the directories left empty' : '');
    $('confirm').disabled = !p.acts;
    $('confirm').dataset.action = p.action;
    $('plan').hidden = false;
    $('acting').hidden = true;
    await loadPlanPage();
  }

  async function loadPlanPage() {
    const d = await api('GET', '/api/plan?offset=' + planOffset + '&limit=' + PAGE);
    const box = $('plan-list');
    box.replaceChildren();
    const action = $('confirm').dataset.action || 'remove';
    for (const g of d.groups) {
      const ul = el('ul', {});
      for (const mb of g.members) {
        let word = mb.step === 'act' ? willDo[action] : planStep[mb.step];
        if (mb.step === 'protect' && mb.why === 'left by hand') word = 'left by hand, stays';
        else if (mb.why) word += ': ' + mb.why;
        ul.append(el('li', { class: 'step-' + mb.step }, el('span', { class: 'badge step', text: word }), el('span', { text: mb.path })));
      }
      box.append(el('div', { class: 'pgroup' },
        el('div', { class: 'muted small', text: human(g.size) + ' each' + (g.frees ? ' · will free ' + human(g.frees) : '') + (g.why_alone ? ' · will be left alone: ' + g.why_alone : '') }), ul));
    }
    pager($('plan-pager'), d.total, planOffset, PAGE, (o) => { planOffset = o; loadPlanPage(); });
  }

  async function confirmPlan() {
    // Once: a second click while the first is on its way is not a second action.
    const button = $('confirm');
    if (button.disabled) return;
    button.disabled = true;
    try {
      const r = await api('POST', '/api/act', { plan: planId });
      outcomeAction = r.action;
    } catch (e) {
      $('plan-summary').textContent = e.message + ' — show the plan again.';
      return;
    }
    $('plan').hidden = true;
    $('acting').hidden = false;
    $('outcomes').replaceChildren();
    outcomeOffset = 0;
    lastOutcomes = '';
    schedule(50);
  }

  let lastOutcomes = '';
  let outcomeOffset = 0;
  let outcomeAction = 0;
  async function renderAction(s) {
    const a = s.action;
    if (a.state === 'idle') return;
    $('acting').hidden = false;
    const pct = a.total ? Math.round((a.steps / a.total) * 100) : 100;
    $('act-bar').style.width = pct + '%';
    $('act-text').textContent = a.steps + ' of ' + a.total + (a.state === 'running' ? '' : a.state === 'stopped' ? ' · stopped' : ' · finished');
    $('stop').hidden = a.state !== 'running';
    $('act-summary').textContent = (actWord[a.name] || a.name) + ': ' + a.done + ', left alone: ' + a.left_alone + (a.name === 'undo' ? '' : ', freed ' + human(a.freed) + ' (' + a.freed + ' bytes)');
    $('act-summary').className = 'plan-summary ' + (a.state === 'running' ? '' : 'final');
    $('act-summary').dataset.state = a.state;
    const shown = outcomeAction || a.id;
    const key = shown + ':' + a.id + ':' + a.steps + ':' + outcomeOffset;
    if (key !== lastOutcomes) {
      lastOutcomes = key;
      await loadOutcomes(shown);
      await loadActions();
    }
  }

  // The files left alone come first, with their reasons.
  async function loadOutcomes(id) {
    const d = await api('GET', '/api/outcomes?action=' + id + '&offset=' + outcomeOffset + '&limit=' + PAGE);
    const rec = (await api('GET', '/api/actions')).actions.find((x) => x.id === d.action);
    const name = rec ? (rec.undo_of ? 'undo' : rec.name) : 'remove';
    const box = $('outcomes');
    box.replaceChildren();
    for (const o of d.items) {
      box.append(el('div', { class: 'outcome ' + (o.done ? 'done' : 'alone'), 'data-path': o.path },
        el('span', { class: 'badge', text: o.done ? actWord[name] || 'done' : 'left alone' }),
        el('span', { class: 'opath', text: o.path }),
        o.done ? null : el('span', { class: 'why', text: o.reason + (o.moved_to ? ' (now at ' + o.moved_to + ')' : '') })));
    }
    if (d.unlisted) box.append(el('div', { class: 'muted', text: plural(d.unlisted, 'change') + ' of an earlier scan, not listed' }));
    pager($('outcome-pager'), d.total, outcomeOffset, PAGE, (o) => { outcomeOffset = o; lastOutcomes = ''; renderAction(st); }, 'outcome');
  }

  // Every action of this session, the latest first.
  async function loadActions() {
    const d = await api('GET', '/api/actions');
    const box = $('actions-list');
    box.replaceChildren();
    $('actions-card').hidden = !d.actions.length;
    for (const a of d.actions) {
      const word = a.undo_of ? 'undo of action ' + a.undo_of + ', put back' : actWord[a.name] || a.name;
      box.append(el('div', { class: 'action-row', 'data-action': String(a.id) },
        el('span', { class: 'muted', text: stamp(new Date(a.started * 1000)) }),
        el('span', { text: word + ': ' + a.done + ' of ' + a.total }),
        el('span', { class: a.left_alone ? 'why' : 'muted', text: 'left alone: ' + a.left_alone }),
        a.undo_of ? null : el('span', { class: 'muted', text: 'freed ' + human(a.freed) }),
        el('span', { class: 'muted', text: a.state === 'running' ? 'running' : a.state === 'stopped' ? 'stopped' : a.undone ? 'undone' : '' }),
        a.dirs_removed.length ? el('span', { class: 'muted', text: plural(a.dirs_removed.length, 'empty directory', 'empty directories') + ' removed', title: a.dirs_removed.join('\n') }) : null,
        el('button', { class: 'link small', text: 'outcomes', onclick: () => { outcomeAction = a.id; outcomeOffset = 0; lastOutcomes = ''; renderAction(st); $('act-card').scrollIntoView(); } }),
        a.can_undo ? el('button', { class: 'small-button undo', text: 'Undo', title: 'put back what this action changed', onclick: (e) => undo(a.id, e.target) }) : null));
      for (const n of a.notes) box.append(el('div', { class: 'why small', text: n }));
    }
  }

  async function undo(id, button) {
    button.disabled = true;
    try {
      const r = await api('POST', '/api/undo', { action: id });
      outcomeAction = r.action;
      outcomeOffset = 0;
      lastOutcomes = '';
    } catch (e) {
      button.replaceWith(el('span', { class: 'why small', text: e.message }));
      return;
    }
    schedule(50);
  }

  // ---- the keyboard ----
  function focusedMember() {
    const a = document.activeElement;
    if (!a || !a.dataset || !a.dataset.key) return null;
    const [g, i] = a.dataset.key.split(':').map(Number);
    return { g, i, el: a };
  }

  function radios() { return Array.from(document.querySelectorAll('#groups input.keep')); }

  function moveFocus(by, wholeGroup) {
    const all = radios();
    if (!all.length) return;
    const f = focusedMember();
    let at = f ? all.findIndex((r) => r.dataset.key === f.g + ':' + f.i) : -1;
    if (at < 0) { all[0].focus(); return; }
    if (!wholeGroup) {
      at = Math.min(all.length - 1, Math.max(0, at + by));
    } else {
      const g = all[at].dataset.group;
      let k = at;
      if (by > 0) {
        while (k < all.length && all[k].dataset.group === g) k++;
        if (k >= all.length) return;
      } else {
        while (k > 0 && all[k - 1].dataset.group === g) k--;
        if (k === 0) return;
        const prev = all[k - 1].dataset.group;
        k--;
        while (k > 0 && all[k - 1].dataset.group === prev) k--;
      }
      at = k;
    }
    all[at].focus();
    all[at].scrollIntoView({ block: 'nearest' });
  }

  function onKey(e) {
    if (e.key === 'Escape' && $('viewer').open) { $('viewer').close(); return; }
    const t = e.target;
    const typing = (t.tagName === 'INPUT' && t.type !== 'radio' && t.type !== 'checkbox') || t.tagName === 'TEXTAREA' || t.tagName === 'SELECT';
    if (typing || e.altKey || e.ctrlKey || e.metaKey || $('viewer').open) return;
    const f = focusedMember();
    const inGroups = f && t.closest('#groups');
    switch (e.key) {
      case 'ArrowDown': case 'ArrowUp':
        if (!inGroups) return;
        e.preventDefault();  // a radio would choose the next copy: here it only moves
        moveFocus(e.key === 'ArrowDown' ? 1 : -1, false);
        return;
      case 'j': case 'k':
        e.preventDefault();
        moveFocus(e.key === 'j' ? 1 : -1, true);
        return;
      case ' ': case 'Enter':
        if (!inGroups || t.tagName !== 'INPUT') return;
        e.preventDefault();
        if (!t.disabled) choose(f.g, f.i);
        return;
      case 'x': {
        if (!inGroups) return;
        const g = groupsShown.find((x) => x.index === f.g);
        const mb = g && g.members[f.i];
        if (!mb) return;
        if (mb.step === 'act') spare(f.g, f.i, true);
        else if (mb.step === 'protect' && mb.why === 'left by hand') spare(f.g, f.i, false);
        return;
      }
      case 'v': {
        const g = f ? groupsShown.find((x) => x.index === f.g) : groupsShown[0];
        if (g) openViewer(g);
        return;
      }
      case 'n': case 'p': {
        const next = $('pager-top').querySelector(e.key === 'n' ? 'button[title=next]' : 'button[title=previous]');
        if (next && !next.disabled) next.click();
        return;
      }
      case '/':
        e.preventDefault();
        $('search').focus();
        return;
      default:
    }
  }

  // ---- wiring ----
  let searchTimer = null;
  document.addEventListener('DOMContentLoaded', async () => {
    if (!token) {
      showFatal('This page needs the address that "zandle ui" printed, with its #token=… part.');
      setStatus('no token', 'bad');
      return;
    }
    $('start').addEventListener('click', startScan);
    $('load').addEventListener('click', loadSaved);
    $('cancel').addEventListener('click', () => api('POST', '/api/cancel', {}).then(() => schedule(50)).catch(() => {}));
    $('apply-policy').addEventListener('click', applyPolicy);
    $('hand-keep').addEventListener('click', () => { handDecision = 'keep'; applyPolicy(); });
    $('hand-drop').addEventListener('click', () => { handDecision = 'drop'; applyPolicy(); });
    $('select-keep').addEventListener('click', () => selectDir($('select-dir').value.trim(), false, 'keep', $('select-note')));
    $('select-remove').addEventListener('click', () => selectDir($('select-dir').value.trim(), false, 'remove', $('select-note')));
    const dirAct = (how) => selectDir($('dir-actions').dataset.dir, !!$('dir-actions').dataset.escaped, how, $('dir-actions-where'));
    $('dir-keep').addEventListener('click', () => dirAct('keep'));
    $('dir-remove').addEventListener('click', () => dirAct('remove'));
    $('all-but-one').addEventListener('click', () => spare(null, null, false).then(() => {}));
    $('rescan').addEventListener('click', () => { window.scrollTo(0, 0); startScan(); });
    $('show-plan').addEventListener('click', showPlan);
    $('confirm').addEventListener('click', confirmPlan);
    $('discard').addEventListener('click', hidePlan);
    $('stop').addEventListener('click', () => api('POST', '/api/stop', {}).catch(() => {}));
    $('action').addEventListener('change', () => {
      const a = $('action').value;
      $('relative-label').hidden = a !== 'symbolic';
      $('tidy-label').hidden = a !== 'trash' && a !== 'remove';
      hidePlan();
    });
    const regroup = () => { groupOffset = 0; loadGroups(); };
    $('search').addEventListener('input', () => { clearTimeout(searchTimer); searchTimer = setTimeout(regroup, 250); });
    $('type').addEventListener('change', regroup);
    $('sort').addEventListener('change', regroup);
    $('viewer-close').addEventListener('click', () => $('viewer').close());
    document.addEventListener('keydown', onKey);
    try {
      const s = await api('GET', '/api/state');
      if (s.roots.length) $('roots').value = s.roots.join('\n');
    } catch (e) { /* poll() says what is wrong */ }
    poll();
  });
})();
