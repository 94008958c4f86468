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

  async function api(method, path, body) {
    const init = { method, headers: { 'X-Zandle-Token': token }, cache: 'no-store' };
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
    return res.blob();
  }

  function human(n) {
    const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'];
    let i = 0, v = n;
    while (v >= 1024 && i < units.length - 1) { v /= 1024; i++; }
    return (i === 0 ? String(v) : v.toFixed(v < 10 ? 2 : v < 100 ? 1 : 0)) + ' ' + units[i];
  }
  const plural = (n, one, many) => n + ' ' + (n === 1 ? one : many || one + 's');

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
  const list = (text) => text.split(/[,\n]/).map((s) => s.trim()).filter((s) => s);

  function showFatal(msg) {
    const f = $('fatal');
    f.textContent = msg;
    f.hidden = false;
  }

  // ---- state and polling ----
  let st = null;
  let generation = -1;
  let choiceGen = -1;
  let under = '';
  let groupOffset = 0;
  let planId = 0;
  let planOffset = 0;
  let skippedOffset = 0;
  let polling = null;
  let failures = 0;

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
      // The server may be busy or restarting: ask again, less often.
      failures = Math.min(failures + 1, 5);
      schedule(500 * failures);
      return;
    }
    failures = 0;
    st = s;
    renderScan(s);
    if (s.results && s.results.generation !== generation) {
      generation = s.results.generation;
      choiceGen = s.choice.generation;
      skippedOffset = 0;
      under = '';
      groupOffset = 0;
      hidePlan();
      $('acting').hidden = true;
      await loadResults();
    } else if (s.results && s.choice.generation !== choiceGen) {
      choiceGen = s.choice.generation;
      await refreshResults();
    }
    renderAction(s);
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
    if (running) text = stages[sc.stage] + ' · ' + sc.progress + '% · ' + sc.elapsed.toFixed(1) + ' s';
    else if (sc.state === 'done') text = 'done in ' + sc.elapsed.toFixed(1) + ' s';
    else if (sc.state === 'cancelled') text = 'cancelled';
    else if (sc.state === 'failed') text = 'failed';
    else text = '';
    $('progress-text').textContent = text;
    $('progress-bar').style.width = (sc.state === 'done' ? 100 : Math.max(0, sc.progress)) + '%';
    $('progress').className = 'progress ' + sc.state;
    const err = $('scan-error');
    err.hidden = sc.state !== 'failed';
    err.textContent = sc.state === 'failed' ? 'The scan failed: ' + sc.error : '';
    if (running) setStatus('scanning', 'busy');
    else if (s.action.state === 'running') setStatus('acting', 'busy');
    else setStatus('ready', 'good');
  }

  // ---- scan ----
  async function startScan() {
    const body = {};
    try {
      body.roots = list($('roots').value.replace(/,/g, '\n'));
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
      const ex = list($('exclude').value);
      if (ex.length) body.exclude = ex;
      const inc = list($('include').value);
      if (inc.length) body.include = inc;
      body.follow_symlinks = $('follow').checked;
      if ($('one-fs').checked) body.one_file_system = true;
      await api('POST', '/api/scan', body);
    } catch (e) {
      const err = $('scan-error');
      err.textContent = e.message;
      err.hidden = false;
      return;
    }
    $('scan-error').hidden = true;
    schedule(50);
  }

  // ---- results ----
  async function loadResults() {
    const r = st.results;
    $('results').hidden = false;
    $('keep').value = st.choice.keep;
    $('prefer').value = st.choice.prefer.join(', ');
    $('protect').value = st.choice.protect.join(', ');
    await Promise.all([refreshResults(), loadSkipped()]);
    return r;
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
    const t = $('tiles');
    t.replaceChildren(
      tile('Wasted', human(r.wasted), r.wasted + ' bytes', 'accent'),
      tile('Duplicate groups', String(r.groups), plural(r.files, 'file') + ' in them'),
      tile('The current choice frees', human(r.frees), plural(r.acts, 'copy', 'copies') + ' to go'),
      tile('Scanned', plural(r.scanned, 'file'), r.roots.join(', ')),
      tile('Skipped', String(r.skipped), r.skipped ? 'see the list below' : 'nothing'));
    const c = st.choice;
    $('choice-note').textContent = c.overrides ? plural(c.overrides, 'group') + ' chosen by hand' : '';
  }

  async function loadChart() {
    const c = await api('GET', '/api/chart?under=' + encodeURIComponent(under));
    const crumbs = $('crumbs');
    crumbs.replaceChildren();
    if (c.up !== null) {
      crumbs.append(el('button', { class: 'link', text: '↑ up', onclick: () => drill(c.up) }));
    }
    crumbs.append(el('span', { class: 'where', text: c.under || 'all directories' }));
    crumbs.append(el('span', { class: 'muted', text: ' · ' + human(c.total) }));
    if (under) crumbs.append(el('button', { class: 'link', text: 'show all groups', onclick: () => drill('') }));
    const chart = $('chart');
    chart.replaceChildren();
    const max = c.bars.length ? c.bars[0].bytes : 1;
    for (const b of c.bars) {
      const pct = Math.max(1, Math.round((b.bytes / max) * 100));
      const row = el('button', {
        class: 'barrow' + (b.dir ? '' : ' file'), title: b.path, 'data-path': b.path,
        onclick: b.dir ? () => drill(b.path) : null, disabled: !b.dir,
      },
      el('span', { class: 'name', text: b.name + (b.dir ? '/' : '') }),
      el('span', { class: 'track' }, fillOf(pct)),
      el('span', { class: 'bytes', text: human(b.bytes) }));
      chart.append(row);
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

  async function drill(path) {
    under = path;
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
    box.append(
      el('button', { text: '«', title: 'first', disabled: offset === 0, onclick: () => go(0) }),
      el('button', { text: '‹', title: 'previous', disabled: offset === 0, onclick: () => go(Math.max(0, offset - step)) }),
      el('span', { class: 'muted', text: (offset + 1) + '–' + Math.min(total, offset + step) + ' of ' + total }),
      el('button', { text: '›', title: 'next', disabled: offset >= last, onclick: () => go(offset + step) }),
      el('button', { text: '»', title: 'last', disabled: offset >= last, onclick: () => go(last) }));
  }

  const stepText = {
    keep: 'stays', act: 'goes', same: 'same file', protect: 'protected', skip: 'skipped',
  };

  async function loadGroups() {
    const d = await api('GET', '/api/groups?offset=' + groupOffset + '&limit=' + PAGE + '&under=' + encodeURIComponent(under));
    const f = $('groups-filter');
    f.hidden = !under;
    f.textContent = under ? 'under ' + under : '';
    const go = (o) => { groupOffset = o; loadGroups(); $('groups-card').scrollIntoView(); };
    pager($('pager-top'), d.total, d.offset, PAGE, go);
    pager($('pager-bottom'), d.total, d.offset, PAGE, go);
    const box = $('groups');
    box.replaceChildren();
    if (!d.groups.length) box.append(el('p', { class: 'muted', text: 'No duplicates here.' }));
    for (const g of d.groups) box.append(renderGroup(g));
  }

  function renderGroup(g) {
    const n = g.members.length;
    const head = el('div', { class: 'ghead' },
      el('span', { class: 'gsize', text: n + ' × ' + human(g.size) }),
      el('span', { class: 'gwaste', text: human(g.wasted) + ' wasted' }),
      g.why_alone ? el('span', { class: 'badge warn', text: 'left alone: ' + g.why_alone }) : null,
      g.override ? el('span', { class: 'badge', text: 'chosen by hand' }) : null);
    const rows = el('div', { class: 'members' });
    const name = 'keep-' + g.index;
    g.members.forEach((mb, i) => {
      const radio = el('input', {
        type: 'radio', name, class: 'keep', value: String(i), 'data-group': String(g.index),
        'data-path': mb.path, checked: g.keep === i,
        disabled: mb.step === 'skip' || (st && st.action.state === 'running'),
        title: 'keep this one', onchange: () => choose(g.index, i),
      });
      const when = mb.mtime == null ? '' : stamp(new Date(mb.mtime * 1000));
      rows.append(el('label', { class: 'member step-' + mb.step, 'data-path': mb.path },
        radio,
        el('span', { class: 'mname', title: mb.path }, el('span', { class: 'mdir', text: mb.dir + '/' }), el('b', { text: mb.name })),
        el('span', { class: 'mtime', text: when }),
        el('span', { class: 'badge step', text: stepText[mb.step] + (mb.why ? ': ' + mb.why : ''), title: mb.why || '' })));
    });
    const pv = el('div', { class: 'preview' }, el('span', { class: 'ext', text: extOf(g.members[0].name) }));
    const card = el('div', { class: 'group', 'data-index': String(g.index) }, pv, el('div', { class: 'gbody' }, head, rows));
    if (g.preview) loadPreview(pv, g.members[g.keep == null ? 0 : g.keep].path);
    return card;
  }

  const two = (n) => String(n).padStart(2, '0');
  const stamp = (d) => d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()) + ' ' + two(d.getHours()) + ':' + two(d.getMinutes());
  function extOf(name) {
    const i = name.lastIndexOf('.');
    return i > 0 && name.length - i <= 6 ? name.slice(i + 1).toUpperCase() : 'FILE';
  }

  const previewUrls = [];
  async function loadPreview(box, path) {
    try {
      const r = await api('GET', '/api/preview?path=' + encodeURIComponent(path));
      if (r instanceof Blob) {
        const url = URL.createObjectURL(r);
        previewUrls.push(url);
        while (previewUrls.length > 3 * PAGE) URL.revokeObjectURL(previewUrls.shift());
        box.replaceChildren(el('img', { src: url, alt: 'preview', class: 'thumb' }));
      } else if (r.kind === 'text') {
        box.classList.add('text');
        box.replaceChildren(el('pre', { text: r.text + (r.more ? '…' : '') }));
      }
    } catch (e) {
      // no preview: the file type stays shown
    }
  }

  async function choose(group, member) {
    try {
      await api('POST', '/api/keep', { group, member });
    } catch (e) {
      showFatal(e.message);
    }
    hidePlan();
    await syncChoice();
  }

  async function syncChoice() {
    st = await api('GET', '/api/state');
    choiceGen = st.choice.generation;
    await refreshResults();
  }

  async function applyPolicy() {
    try {
      await api('POST', '/api/policy', { keep: $('keep').value, prefer: list($('prefer').value), protect: list($('protect').value) });
    } catch (e) {
      $('choice-note').textContent = e.message;
      return;
    }
    hidePlan();
    await syncChoice();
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
  const verbs = { remove: 'remove', hard: 'replace by hard links', symbolic: 'replace by symbolic links', reflink: 'share the blocks of' };

  function hidePlan() {
    $('plan').hidden = true;
    planId = 0;
  }

  async function showPlan() {
    let p;
    try {
      p = await api('POST', '/api/plan', { action: $('action').value, relative: $('relative').checked });
    } catch (e) {
      $('plan').hidden = false;
      $('plan-summary').textContent = e.message;
      return;
    }
    planId = p.plan;
    planOffset = 0;
    const what = verbs[p.action];
    $('plan-summary').replaceChildren(...[
      el('b', { text: p.acts ? 'The plan: ' + what + ' ' + plural(p.acts, 'file') + ' in ' + plural(p.groups, 'group') + ', freeing ' + human(p.frees) + ' (' + p.frees + ' bytes).' : 'Nothing to do with this choice.' }),
      p.alone ? el('span', { class: 'muted', text: ' ' + plural(p.alone, 'group') + ' left alone.' }) : null,
    ].filter((x) => x));
    $('confirm').textContent = 'Confirm: ' + what + ' ' + plural(p.acts, 'file');
    $('confirm').disabled = !p.acts;
    $('plan').hidden = false;
    $('acting').hidden = true;
    await loadPlanPage();
  }

  const planStep = { keep: 'stays', act: 'goes', same: 'same file, left as it is', protect: 'protected', skip: 'left alone' };
  const actWord = { remove: 'removed', hard: 'hard-linked', symbolic: 'symlinked', reflink: 'blocks shared' };

  async function loadPlanPage() {
    const d = await api('GET', '/api/plan?offset=' + planOffset + '&limit=' + PAGE);
    const box = $('plan-list');
    box.replaceChildren();
    const act = st ? st.action.name : 'remove';
    for (const g of d.groups) {
      const ul = el('ul', {});
      for (const mb of g.members) {
        const word = mb.step === 'act' ? actWord[$('action').value] || act : planStep[mb.step];
        ul.append(el('li', { class: 'step-' + mb.step }, el('span', { class: 'badge step', text: word + (mb.why ? ': ' + mb.why : '') }), el('span', { text: mb.path })));
      }
      box.append(el('div', { class: 'pgroup' },
        el('div', { class: 'muted small', text: human(g.size) + ' each' + (g.frees ? ' · frees ' + human(g.frees) : '') + (g.why_alone ? ' · left alone: ' + g.why_alone : '') }), ul));
    }
    pager($('plan-pager'), d.total, planOffset, PAGE, (o) => { planOffset = o; loadPlanPage(); });
  }

  async function confirmPlan() {
    // Once: a second click while the first is on its way is not a second action.
    const button = $('confirm');
    if (button.disabled) return;
    button.disabled = true;
    try {
      await api('POST', '/api/act', { plan: planId });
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
  async function renderAction(s) {
    const a = s.action;
    if (a.state === 'idle') return;
    $('acting').hidden = false;
    const pct = a.total ? Math.round((a.steps / a.total) * 100) : 100;
    $('act-bar').style.width = pct + '%';
    $('act-text').textContent = a.steps + ' of ' + a.total + (a.state === 'running' ? '' : a.state === 'stopped' ? ' · stopped' : ' · finished');
    $('stop').hidden = a.state !== 'running';
    $('act-summary').textContent = (actWord[a.name] || a.name) + ': ' + a.done + ', left alone: ' + a.left_alone + ', freed ' + human(a.freed) + ' (' + a.freed + ' bytes)';
    $('act-summary').className = 'plan-summary ' + (a.state === 'running' ? '' : 'final');
    $('act-summary').dataset.state = a.state;
    const key = a.id + ':' + a.steps + ':' + outcomeOffset;
    if (key !== lastOutcomes) {
      lastOutcomes = key;
      await loadOutcomes(a);
      await loadActions();
    }
    if (a.state !== 'running' && st.results && !st.results.changed) return;
    if (a.state !== 'running') renderTiles();
  }

  // The files left alone come first, with their reasons.
  async function loadOutcomes(a) {
    const d = await api('GET', '/api/outcomes?action=' + a.id + '&offset=' + outcomeOffset + '&limit=' + PAGE);
    const box = $('outcomes');
    box.replaceChildren();
    for (const o of d.items) {
      box.append(el('div', { class: 'outcome ' + (o.done ? 'done' : 'alone'), 'data-path': o.path },
        el('span', { class: 'badge', text: o.done ? actWord[a.name] || 'done' : 'left alone' }),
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
      const when = stamp(new Date(a.started * 1000));
      box.append(el('div', { class: 'action-row', 'data-action': String(a.id) },
        el('span', { class: 'muted', text: when }),
        el('span', { text: (actWord[a.name] || a.name) + ': ' + a.done + ' of ' + a.total }),
        el('span', { class: a.left_alone ? 'why' : 'muted', text: 'left alone: ' + a.left_alone }),
        el('span', { class: 'muted', text: 'freed ' + human(a.freed) + (a.state === 'running' ? ' · running' : a.state === 'stopped' ? ' · stopped' : '') })));
    }
  }

  // ---- wiring ----
  document.addEventListener('DOMContentLoaded', async () => {
    if (!token) {
      showFatal('This page needs the address that "zandle ui" printed, with its #token=… part.');
      setStatus('no token', 'bad');
      return;
    }
    $('start').addEventListener('click', startScan);
    $('cancel').addEventListener('click', () => api('POST', '/api/cancel', {}).then(() => schedule(50)));
    $('apply-policy').addEventListener('click', applyPolicy);
    $('rescan').addEventListener('click', () => { window.scrollTo(0, 0); startScan(); });
    $('show-plan').addEventListener('click', showPlan);
    $('confirm').addEventListener('click', confirmPlan);
    $('discard').addEventListener('click', hidePlan);
    $('stop').addEventListener('click', () => api('POST', '/api/stop', {}));
    $('action').addEventListener('change', () => {
      $('relative-label').hidden = $('action').value !== 'symbolic';
      hidePlan();
    });
    try {
      const s = await api('GET', '/api/state');
      if (s.roots.length) $('roots').value = s.roots.join('\n');
    } catch (e) { /* poll() says what is wrong */ }
    poll();
  });
})();
