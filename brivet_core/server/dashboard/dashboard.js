// The dashboard page: loads each section's data from the server every few
// seconds and draws it in place; the approve and reject buttons send a
// person's decision on a quarantined pattern. All text from the server is
// put into the page as text, never as markup.
'use strict';

(() => {
  const REFRESH_MS = 5000;
  const TOKEN_KEY = 'brivet-api-token';
  const OUTCOMES = [
    ['pattern_answer', 'Pattern answer', '#2f6fdf'],
    ['pattern_action', 'Pattern action', '#7a55d6'],
    ['pattern_hit', 'Pattern (answer or action)', '#93aee8'],
    ['index_answer', 'Index answer', '#1f8a4c'],
    ['routed', 'Routed action', '#d98b1c'],
    ['escalated', 'Escalated', '#c23b3b'],
    ['unanswered', 'Not answered', '#5c6578'],
    ['other', 'Other', '#9aa1ad'],
  ];
  // How a decision of the journal reads: a question no pattern took was
  // answered from the index (or routed on), not a low-confidence fallback.
  const DECISION_LABELS = { fallback: 'answered from the index' };
  const AUDIT_PAGE = 20;  // decisions shown at first, and added by "Show more"
  let auditShown = AUDIT_PAGE;
  let lastPatterns = null;

  // A token handed over in the address (#token=...) is kept for this tab
  // only and removed from the address bar.
  if (location.hash.startsWith('#token=')) {
    sessionStorage.setItem(TOKEN_KEY, decodeURIComponent(location.hash.slice(7)));
    history.replaceState(null, '', location.pathname + location.search);
  }

  // ---- requests -----------------------------------------------------------

  class AuthError extends Error {}

  async function api(path, body) {
    const headers = { Accept: 'application/json' };
    const token = sessionStorage.getItem(TOKEN_KEY);
    if (token) headers.Authorization = `Bearer ${token}`;
    const init = { method: 'GET', headers, cache: 'no-store' };
    if (body !== undefined) {
      init.method = 'POST';
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const res = await fetch(path, init);
    let data = null;
    try {
      data = await res.json();
    } catch {
      data = null;
    }
    if (res.status === 401) {
      document.getElementById('token-form').hidden = false;
      throw new AuthError('This server asks for its API token');
    }
    if (!res.ok) throw new Error((data && data.detail) || `HTTP ${res.status}`);
    return data;
  }

  // ---- formatting ---------------------------------------------------------

  const integer = new Intl.NumberFormat(undefined, { maximumFractionDigits: 0 });
  const fmtInt = (n) => integer.format(n || 0);
  const fmtUsd = (n) => {
    const v = n || 0;
    const digits = v !== 0 && Math.abs(v) < 0.01 ? 4 : 2;
    return new Intl.NumberFormat(undefined, { style: 'currency', currency: 'USD', minimumFractionDigits: digits, maximumFractionDigits: digits }).format(v);
  };
  const fmtPct = (fraction) => `${((fraction || 0) * 100).toFixed(1)} %`;
  const fmtMs = (ms) => (ms >= 1000 ? `${(ms / 1000).toFixed(2)} s` : ms >= 10 ? `${Math.round(ms)} ms` : `${(ms || 0).toFixed(1)} ms`);
  const fmtConfidence = (c) => (typeof c === 'number' ? c.toFixed(2) : '–');
  function fmtAge(seconds) {
    if (typeof seconds !== 'number') return '–';
    if (seconds < 60) return `${Math.max(0, Math.round(seconds))} s`;
    if (seconds < 3600) return `${Math.round(seconds / 60)} min`;
    if (seconds < 86400) return `${Math.round(seconds / 3600)} h`;
    return `${Math.round(seconds / 86400)} d`;
  }
  const fmtClock = (epochSeconds) => new Date(epochSeconds * 1000).toLocaleTimeString();
  const fmtWhen = (epochSeconds) => new Date(epochSeconds * 1000).toLocaleString();
  function fmtDay(date) {
    const [y, m, d] = date.split('-').map(Number);
    return new Date(y, m - 1, d).toLocaleDateString(undefined, { month: 'short', day: 'numeric' });
  }
  // The round number (1, 2, 2.5 or 5 times a power of ten) at or above n.
  function niceCeil(n) {
    if (!(n > 0)) return 1;
    const power = 10 ** Math.floor(Math.log10(n));
    const step = [1, 2, 2.5, 5, 10].find((f) => f * power >= n);
    return step * power;
  }
  const clip = (text, n) => (text.length > n ? `${text.slice(0, n - 1)}…` : text);

  // ---- building blocks ----------------------------------------------------

  function el(tag, props = {}, children = []) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(props)) {
      if (value === undefined || value === null) continue;
      if (key === 'text') node.textContent = value;
      else if (key === 'class') node.className = value;
      else if (key === 'title') node.title = value;
      else node.setAttribute(key, value);
    }
    for (const child of [].concat(children)) {
      if (child !== null && child !== undefined) node.append(child);
    }
    return node;
  }

  function kpis(container, items) {
    container.replaceChildren(...items.map(([label, value, note, key]) =>
      el('div', { class: 'kpi', 'data-kpi': key }, [
        el('span', { class: 'label', text: label }),
        el('span', { class: 'value', text: value }),
        note ? el('span', { class: 'note', text: note }) : null,
      ])));
  }

  function rows(table, items, render) {
    table.tBodies[0].replaceChildren(...items.map(render));
  }

  // Fills a table, or shows the line that says it has nothing instead. An
  // item that cannot be drawn gets the row `broken` makes of it, so that one
  // odd entry leaves the rest of the table working.
  function listTable(tableId, noneId, items, render, broken) {
    const table = document.getElementById(tableId);
    document.getElementById(noneId).hidden = items.length > 0;
    table.hidden = items.length === 0;
    rows(table, items, (item) => {
      try {
        return render(item);
      } catch {
        return broken(item, table.tHead.rows[0].cells.length);
      }
    });
  }

  // A section's state: its error line, and its empty text versus its content.
  function sectionState(id, { error = null, empty = false } = {}) {
    const section = document.getElementById(id);
    const errorLine = section.querySelector(':scope > .error');
    errorLine.hidden = !error;
    errorLine.textContent = error ? `Could not load this section: ${error}` : '';
    const emptyLine = section.querySelector(':scope > .empty');
    if (emptyLine) emptyLine.hidden = !!error || !empty;
    const content = section.querySelector(':scope > .content');
    if (content) content.hidden = !!error || empty;
    section.classList.toggle('is-empty', !error && empty);
  }

  // ---- charts -------------------------------------------------------------

  const charts = {};
  const haveCharts = typeof Chart !== 'undefined';
  if (haveCharts) {
    Chart.defaults.animation = false;
    Chart.defaults.responsive = true;
    Chart.defaults.maintainAspectRatio = false;
    Chart.defaults.color = '#5c6578';
    Chart.defaults.font.family = getComputedStyle(document.documentElement).fontFamily;
    Chart.defaults.plugins.legend.position = 'bottom';
    Chart.defaults.plugins.legend.labels.boxWidth = 12;
  }

  // Sets a chart's labels and datasets, keeping the datasets it has (and
  // which of them the legend has hidden) where their labels match.
  function draw(id, config, labels, datasets) {
    if (!haveCharts) return;
    let chart = charts[id];
    if (!chart) {
      chart = new Chart(document.getElementById(id), { ...config, data: { labels: [], datasets: [] } });
      charts[id] = chart;
    }
    const old = new Map(chart.data.datasets.map((d) => [d.label, d]));
    chart.data.labels = labels;
    chart.data.datasets = datasets.map((d) => Object.assign(old.get(d.label) || {}, d));
    chart.update('none');
  }

  // ---- sections -----------------------------------------------------------

  function renderSavings(m) {
    const t = m.totals;
    sectionState('savings', { empty: t.queries === 0 });
    kpis(document.getElementById('savings-kpis'), [
      ['Queries', fmtInt(t.queries), null, 'queries'],
      ['Tokens saved', fmtInt(t.tokens_saved), 'answered queries only', 'tokens_saved'],
      ['Dollars saved', fmtUsd(t.dollars_saved), `at ${fmtUsd(m.dollars_per_million_tokens)} per million tokens (${m.reference_model})`, 'dollars_saved'],
      ['Cache-hit rate', fmtPct(t.cache_hit_rate), null, 'cache_hit_rate'],
      ['Token-savings rate', fmtPct(t.token_savings_rate), null, 'token_savings_rate'],
      ['Avg response time', fmtMs(t.avg_response_time_ms), null, 'avg_response_time'],
    ]);
    if (t.queries === 0) return;
    const labels = m.days.map((d) => fmtDay(d.date));
    // One bar per day; the right axis reads the same bars in dollars.
    const price = m.dollars_per_million_tokens / 1e6;
    const top = niceCeil(Math.max(...m.days.map((d) => d.tokens_saved)));
    draw('saved-chart', {
      type: 'bar',
      options: {
        scales: {
          y: { min: 0, max: top, title: { display: true, text: 'tokens' } },
          y1: { min: 0, max: top * price, position: 'right', grid: { drawOnChartArea: false }, title: { display: true, text: 'US dollars' },
            ticks: { callback: (v) => fmtUsd(v) } },
        },
        plugins: {
          legend: { display: false },
          tooltip: { callbacks: { label: (c) => `${fmtInt(c.raw)} tokens saved (${fmtUsd(c.raw * price)})` } },
        },
      },
    }, labels, [{ label: 'Tokens saved', data: m.days.map((d) => d.tokens_saved), backgroundColor: '#2f6fdf', maxBarThickness: 28 }]);
    // The axis limits follow the data.
    Object.assign(charts['saved-chart'].options.scales.y, { max: top });
    Object.assign(charts['saved-chart'].options.scales.y1, { max: top * price });
    charts['saved-chart'].update('none');
    const shown = OUTCOMES.filter(([key]) => m.days.some((d) => d.outcomes[key] > 0));
    draw('outcomes-chart', {
      type: 'bar',
      options: {
        interaction: { mode: 'index', intersect: false },
        scales: { x: { stacked: true }, y: { stacked: true, beginAtZero: true, ticks: { precision: 0 }, title: { display: true, text: 'queries' } } },
      },
    }, labels, shown.map(([key, label, color]) => ({ label, data: m.days.map((d) => d.outcomes[key]), backgroundColor: color, maxBarThickness: 28 })));
  }

  function renderUsage(u) {
    sectionState('usage', { empty: u.calls === 0 });
    kpis(document.getElementById('usage-kpis'), [
      ['Calls', fmtInt(u.calls), null, 'calls'],
      ['Tokens', fmtInt(u.tokens), null, 'tokens'],
      ['Cost', fmtUsd(u.cost_usd), null, 'cost'],
    ]);
    const lines = [];
    for (const p of u.providers) {
      lines.push({ cls: 'provider', name: p.provider, calls: p.calls, tokens: p.tokens, cost: p.cost_usd });
      for (const mo of p.models) lines.push({ cls: 'model', name: mo.model, calls: mo.calls, tokens: mo.tokens, cost: mo.cost_usd });
    }
    rows(document.getElementById('usage-table'), lines, (r) => el('tr', { class: r.cls }, [
      el('td', { class: 'text', text: r.name }),
      el('td', { class: 'num', text: fmtInt(r.calls) }),
      el('td', { class: 'num', text: fmtInt(r.tokens) }),
      el('td', { class: 'num', text: fmtUsd(r.cost) }),
    ]));
  }

  function renderInsights(a) {
    document.getElementById('insights-period').textContent = `last ${a.summary.analysis_period_days} days`;
    const items = [];
    const cost = a.insights.cost_savings_opportunity;
    const gap = a.insights.gap_analysis_summary;
    if (cost.error) {
      items.push(cost.error);
    } else if (gap.status !== 'no_data') {
      items.push(`Completion gap: ${fmtInt(cost.total_completion_gap_tokens)} tokens; potential monthly savings ${fmtUsd(cost.potential_monthly_savings_usd)} (efficiency ${cost.efficiency_rating})`);
    }
    if (gap.error) items.push(gap.error);
    else if (gap.status === 'no_data') items.push('No small-model calls in this period');
    else items.push(`${gap.recommendation}: ${gap.average_gap_per_call} tokens of gap per call (${gap.gap_distribution}), ${fmtInt(gap.calls_with_gaps)} calls with a gap`);
    for (const text of a.insights.provider_recommendations) items.push(text);
    document.getElementById('insights').replaceChildren(...items.map((text) => el('li', { text })));
  }

  function renderIndex(ix) {
    document.getElementById('project').textContent = ix.project_root;
    sectionState('index', { empty: ix.files === 0 });
    kpis(document.getElementById('index-kpis'), [
      ['Files', fmtInt(ix.files), null, 'files'],
      ['Symbols', fmtInt(ix.symbols), null, 'symbols'],
      ['Watcher', ix.watcher, ix.watcher === 'watching' ? 'changes are picked up as they happen' : 'each refresh walks the tree', 'watcher'],
      ['Last refresh', ix.last_refresh_at ? `${fmtAge(Date.now() / 1000 - ix.last_refresh_at)} ago` : '–',
        ix.last_refresh_at ? `at ${fmtClock(ix.last_refresh_at)}, took ${fmtMs(ix.last_refresh_ms)}` : null, 'last_refresh'],
    ]);
    document.getElementById('index-change').textContent = ix.last_change_at
      ? `The index last changed at ${fmtClock(ix.last_change_at)}: that refresh took ${fmtMs(ix.last_change_ms)} and scanned ${fmtInt(ix.last_change_files_scanned)} files.`
      : 'The index has not changed since the server started.';
    if (ix.files === 0) return;
    const top = ix.languages.slice(0, 12);
    const canvas = document.getElementById('languages-chart');
    canvas.parentElement.style.height = `${40 + 30 * top.length}px`;
    draw('languages-chart', {
      type: 'bar',
      options: { indexAxis: 'y', plugins: { legend: { display: false } }, scales: { x: { beginAtZero: true, ticks: { precision: 0 } } } },
    }, top.map((l) => l.language), [{ label: 'Files', data: top.map((l) => l.files), backgroundColor: '#2f6fdf', maxBarThickness: 22 }]);
    rows(document.getElementById('languages-table'), ix.languages, (l) => el('tr', {}, [
      el('td', { text: l.language }),
      el('td', { class: 'num', text: fmtInt(l.files) }),
      el('td', { class: 'num', text: fmtInt(l.symbols) }),
    ]));
  }

  function patternText(p) {
    if (p.answer) return { main: clip(p.answer, 160), full: p.answer };
    if (p.cta) {
      const args = p.cta.args && Object.keys(p.cta.args).length ? ` ${JSON.stringify(p.cta.args)}` : '';
      return { main: `Action: ${p.cta.name}${args}`, full: null };
    }
    return { main: '–', full: null };
  }

  function queryCell(p) {
    const query = p.query || (p.pattern && p.pattern.any ? `keywords: ${p.pattern.any.join(', ')}` : p.id);
    return el('td', { class: 'text', 'data-label': 'Query' }, [
      document.createTextNode(query),
      el('span', { class: 'sub', text: `${p.id}${p.source ? ` · ${p.source}` : ''}` }),
    ]);
  }

  function answerCell(p) {
    const t = patternText(p);
    return el('td', { class: 'text', 'data-label': 'Answer or action', text: t.main, title: t.full });
  }

  const decisionButtons = (id) => el('td', { class: 'actions' }, [
    el('button', { type: 'button', class: 'approve', 'data-action': 'approve', 'data-id': id, 'data-key': `approve ${id}`, 'aria-label': `Approve ${id}`, text: 'Approve' }),
    el('button', { type: 'button', class: 'reject', 'data-action': 'reject', 'data-id': id, 'data-key': `reject ${id}`, 'aria-label': `Reject ${id}`, text: 'Reject' }),
  ]);

  // The row of an entry the page cannot show: its id where it has one, and
  // in quarantine still the decision buttons.
  const brokenRow = (withButtons) => (p, columns) => {
    const id = p && typeof p.id === 'string' ? p.id : null;
    const buttons = withButtons && id !== null;
    return el('tr', { class: 'malformed', 'data-id': id }, [
      el('td', { class: 'text', colspan: String(columns - (buttons ? 1 : 0)) }, [
        document.createTextNode('Malformed entry'),
        id !== null ? el('span', { class: 'sub', text: id }) : null,
      ]),
      buttons ? decisionButtons(id) : null,
    ]);
  };

  function renderPatterns(data) {
    lastPatterns = data;
    sectionState('patterns');
    kpis(document.getElementById('patterns-kpis'), [
      ['In quarantine', fmtInt(data.counts.quarantined), null, 'quarantined'],
      ['Active', fmtInt(data.counts.active), null, 'active'],
      ['Learned in all', fmtInt(data.counts.total), data.counts.malformed ? `${fmtInt(data.counts.malformed)} malformed, not listed` : null, 'total'],
    ]);
    // Keyboard focus survives the redraw.
    const focused = document.activeElement && document.activeElement.dataset.key;

    listTable('quarantine-table', 'quarantine-empty', data.quarantined, (p) => el('tr', { 'data-id': p.id }, [
      queryCell(p),
      answerCell(p),
      el('td', { class: 'num', 'data-label': 'Confidence', text: fmtConfidence(p.confidence) }),
      el('td', { 'data-label': 'Age', text: fmtAge(p.age_seconds) }),
      decisionButtons(p.id),
    ]), brokenRow(true));

    listTable('active-table', 'active-empty', data.active, (p) => el('tr', { 'data-id': p.id }, [
      queryCell(p),
      answerCell(p),
      el('td', { class: 'num', 'data-label': 'Confidence', text: fmtConfidence(p.confidence) }),
      el('td', { 'data-label': 'Age', text: fmtAge(p.age_seconds) }),
      el('td', { 'data-label': 'Approved by', text: p.approval_reason ? `automatic (${p.approval_reason.replace(/_/g, ' ')})` : 'a person' }),
    ]), brokenRow(false));

    // The newest decisions first, a page at a time.
    const audit = data.audit_log.slice(0, auditShown);
    listTable('audit-table', 'audit-empty', audit, (e) => el('tr', {}, [
      el('td', { 'data-label': 'When', text: fmtWhen(e.timestamp) }),
      el('td', { 'data-label': 'Decision' }, [el('span', { class: `tag ${e.decision}`, text: DECISION_LABELS[e.decision] || e.decision })]),
      el('td', { class: 'text', 'data-label': 'Query', text: e.query || '–' }),
      el('td', { class: 'num', 'data-label': 'Confidence', text: e.decision === 'fallback' ? '–' : fmtConfidence(e.confidence) }),
      el('td', { class: 'text', 'data-label': 'Pattern or action', text: [e.pattern_id, e.cta_name].filter(Boolean).join(' · ') || '–' }),
    ]), brokenRow(false));

    const rest = data.audit_log.length - audit.length;
    const more = document.getElementById('audit-more');
    more.hidden = rest <= 0;
    more.textContent = `Show ${Math.min(AUDIT_PAGE, rest)} more (${rest} not shown)`;

    if (focused) {
      const again = document.querySelector(`[data-key="${CSS.escape(focused)}"]`);
      if (again) again.focus();
    }
  }

  function renderReferences(r) {
    sectionState('references', { empty: r.total === 0 });
    kpis(document.getElementById('references-kpis'), [
      ['References', fmtInt(r.total), null, 'references'],
      ['Accesses', fmtInt(r.total_accesses), null, 'accesses'],
      ['Types', fmtInt(r.types.length), null, 'types'],
    ]);
    rows(document.getElementById('types-table'), r.types, (t) => el('tr', {}, [
      el('td', { class: 'text', text: t.type }),
      el('td', { class: 'num', text: fmtInt(t.count) }),
      el('td', { class: 'num', text: fmtInt(t.accesses) }),
    ]));
    rows(document.getElementById('top-references-table'), r.most_accessed, (t) => el('tr', {}, [
      el('td', { class: 'text', text: t.reference }),
      el('td', { class: 'num', text: fmtInt(t.access_count) }),
      // The store keeps UTC times as "YYYY-MM-DD HH:MM:SS".
      el('td', { text: t.last_accessed ? new Date(`${t.last_accessed.replace(' ', 'T')}Z`).toLocaleString() : '–' }),
    ]));
  }

  // ---- refreshing ---------------------------------------------------------

  // Each section's request, what draws its reply, and what shows a failure.
  const sectionError = (...ids) => (message) => ids.forEach((id) => sectionState(id, { error: message }));
  const sections = [
    { path: '/api/dashboard/metrics?days=30', render: (m) => { renderSavings(m); renderUsage(m.model_usage); }, fail: sectionError('savings', 'usage') },
    { path: '/token-analytics?days=7', render: renderInsights, fail: (message) => {
      document.getElementById('insights').replaceChildren(el('li', { class: 'error', text: `Could not load the insights: ${message}` }));
    } },
    { path: '/api/dashboard/index', render: renderIndex, fail: sectionError('index') },
    { path: '/api/learned-patterns', render: renderPatterns, fail: sectionError('patterns') },
    { path: '/api/dashboard/references', render: renderReferences, fail: sectionError('references') },
  ];

  let running = null;
  async function refresh() {
    if (running) return running;
    running = (async () => {
      const results = await Promise.allSettled(sections.map((s) => api(s.path)));
      let failed = 0;
      let locked = false;
      results.forEach((result, i) => {
        let error = result.reason;
        if (result.status === 'fulfilled') {
          try {
            sections[i].render(result.value);
            return;
          } catch (e) {
            error = e;
          }
        }
        failed += 1;
        if (error instanceof AuthError) locked = true;
        else sections[i].fail(error.message);
      });
      const status = document.getElementById('updated');
      const now = new Date().toLocaleTimeString();
      status.classList.toggle('stale', failed === results.length);
      if (locked) status.textContent = 'Waiting for the API token';
      else if (failed === results.length) status.textContent = `Could not reach the server (${now})`;
      else status.textContent = `Updated ${now} · every ${REFRESH_MS / 1000} s`;
      document.body.dataset.loaded = 'true';
    })();
    try {
      await running;
    } finally {
      running = null;
    }
  }

  let timer = null;
  function schedule() {
    clearInterval(timer);
    timer = document.hidden ? null : setInterval(refresh, REFRESH_MS);
  }
  document.addEventListener('visibilitychange', () => {
    schedule();
    if (!document.hidden) refresh();
  });

  function toast(text, bad = false) {
    const box = document.getElementById('toast');
    box.textContent = text;
    box.classList.toggle('bad', bad);
    box.hidden = false;
    clearTimeout(toast.timer);
    toast.timer = setTimeout(() => { box.hidden = true; }, 4000);
  }

  document.getElementById('patterns').addEventListener('click', async (event) => {
    const button = event.target.closest('button[data-action]');
    if (!button) return;
    const { action, id } = button.dataset;
    const row = button.closest('tr');
    row.querySelectorAll('button').forEach((b) => { b.disabled = true; });
    try {
      await api(`/api/learned-patterns/${action}`, { pattern_id: id });
      toast(`${action === 'approve' ? 'Approved' : 'Rejected'} ${id}`);
    } catch (e) {
      toast(`Could not ${action} ${id}: ${e.message}`, true);
    }
    while (running) await running;  // a refresh begun before the decision shows the old state
    await refresh();
  });

  document.getElementById('refresh-now').addEventListener('click', () => refresh());
  document.getElementById('audit-more').addEventListener('click', () => {
    auditShown += AUDIT_PAGE;
    if (lastPatterns) renderPatterns(lastPatterns);
  });
  document.getElementById('token-form').addEventListener('submit', (event) => {
    event.preventDefault();
    sessionStorage.setItem(TOKEN_KEY, document.getElementById('token-input').value);
    document.getElementById('token-form').hidden = true;
    refresh();
  });

  refresh();
  schedule();
})();
