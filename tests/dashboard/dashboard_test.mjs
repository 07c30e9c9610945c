// The dashboard page in Debian's Chromium, driven by playwright-core,
// against the real run_api_server on temporary projects with a temporary
// HOME and no outside service: one project with metrics, token usage,
// learned patterns in quarantine and references; one empty project behind
// an API token. Screenshots go to the build directory.
// Usage: node dashboard_test.mjs <build dir> <source dir> <chromium>
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { startServer } from './start_server.mjs';

const build = path.resolve(process.argv[2] ?? 'build');
const source = path.resolve(process.argv[3] ?? '.');
const browserPath = process.argv[4] ?? 'chromium';

const pad = (n) => String(n).padStart(2, '0');
function localDate(daysBack) {
  const d = new Date();
  d.setDate(d.getDate() - daysBack);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}
const write = (file, content) => {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, typeof content === 'string' ? content : JSON.stringify(content, null, 2));
};

function project() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'brivet-dash-project-'));
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'brivet-dash-home-'));
  const env = { ...process.env, HOME: home, BRIVET_HOME: source, OPENROUTER_BASE_URL: 'http://127.0.0.1:9', HF_ENDPOINT: 'http://127.0.0.1:9' };
  for (const name of ['OPENROUTER_API_KEY', 'GROK_API_KEY', 'ANTHROPIC_API_KEY', 'OPENAI_API_KEY', 'HF_TOKEN', 'FIREBASE_CREDENTIALS',
    'FIRESTORE_EMULATOR_HOST', 'BRIVET_API_URL', 'BRIVET_PROJECT_ROOT', 'BRIVET_API_TOKEN', 'BRIVET_ALLOWED_ORIGINS',
    'RENDER', 'RENDER_SERVICE_ID', 'RENDER_INSTANCE_ID', 'RENDER_EXTERNAL_HOSTNAME']) {
    delete env[name];
  }
  return { root, env, cleanup: () => [root, home].forEach((d) => fs.rmSync(d, { recursive: true, force: true })) };
}

const now = Date.now() / 1000;
const entry = (n, cost, model) => ({
  timestamp: new Date((now - 3600 * n) * 1000).toISOString().slice(0, 19), trace_id: `t${n}`, generation_id: `g${n}`,
  provider_name: 'OpenRouter', model, tokens_prompt: 120, tokens_completion: 30, native_tokens_prompt: 118,
  native_tokens_completion: 25, completion_gap: 5, total_tokens: 150, total_native_tokens: 143, optimization_verified: true,
  external_model_used: null, context_size: 0, optimization_result: null, model_pricing: { input: 0, output: 0 },
  actual_cost: cost, cost_saved: 0,
});

// Three days of metrics: one kept before outcomes were recorded (counted by
// its counter groups), two with outcomes; three small-model calls.
function metricsFixture() {
  return {
    created_at: '2026-01-01T00:00:00', last_updated: '2026-01-01T00:00:00', sessions: [],
    lifetime: { total_queries: 12, mini_rag_hits: 6, smart_context_hits: 2, fallback_to_llm: 2, total_tokens_estimated: 50600, tokens_saved: 50000 },
    daily: {
      [localDate(3)]: { total_queries: 4, mini_rag_hits: 2, smart_context_hits: 1, fallback_to_llm: 1, tokens_saved: 1800, total_response_time_ms: 400, query_types: { search: 4 } },
      [localDate(1)]: { total_queries: 5, mini_rag_hits: 3, smart_context_hits: 1, fallback_to_llm: 0, tokens_saved: 2500, total_response_time_ms: 250, query_types: { explanation: 5 },
        outcomes: { MINI_RAG_ANSWER: 2, MINI_RAG_CTA: 1, SMART_CONTEXT: 1, CTA_DIRECT: 1 } },
      [localDate(0)]: { total_queries: 3, mini_rag_hits: 1, smart_context_hits: 0, fallback_to_llm: 1, tokens_saved: 700, total_response_time_ms: 150, query_types: { general: 3 },
        outcomes: { MINI_RAG_ANSWER: 1, EXTERNAL_ESCALATION: 1, CTA_DIRECT: 1 } },
    },
    weekly: {}, query_types: { search: 4, explanation: 5, general: 3 },
    performance: { avg_response_time_ms: 66.7, cache_hit_rate: 0.6667, token_savings_rate: 0.9881 },
    token_usage: {
      created_at: '2026-01-01T00:00:00', last_updated: '2026-01-01T00:00:00',
      providers: { OpenRouter: { total_calls: 3, total_tokens: 450, total_native_tokens: 429, total_completion_gap: 15,
        models: { 'google/gemma-3-4b-it': { calls: 2, tokens: 300, completion_gap: 10 }, 'qwen/qwen-2.5-72b-instruct': { calls: 1, tokens: 150, completion_gap: 5 } } } },
      daily_usage: {}, models: {},
      total_tokens: { prompt_tokens: 360, completion_tokens: 90, native_prompt_tokens: 354, native_completion_tokens: 75, total_native_tokens: 429, total_completion_gap: 15 },
      performance: { avg_completion_gap: 5, completion_gap_rate: 1, provider_efficiency: {} },
      entries: [entry(3, 0, 'google/gemma-3-4b-it'), entry(2, 0, 'google/gemma-3-4b-it'), entry(1, 0.0003, 'qwen/qwen-2.5-72b-instruct')],
    },
  };
}

const ROTATE_ANSWER = 'Run scripts/rotate_keys.sh; it re-signs the release keys.';
function storeFixture() {
  return {
    learned_1000_1: { pattern: { type: 'keywords', any: ['rotate', 'signing', 'keys'], all: ['rotate', 'signing'] }, answer: ROTATE_ANSWER, cta: null,
      meta: { source: 'gemma_decision_learning', original_query: 'how do we rotate the signing keys', ts: now - 7200 }, status: 'quarantine' },
    learned_1000_2: { pattern: { type: 'keywords', any: ['flaky', 'login', 'test'], all: ['flaky', 'login'] }, answer: null,
      cta: { name: 'search_symbols', args: { symbol: 'login' } },
      meta: { source: 'gemma_decision_learning', original_query: 'find the flaky login test', ts: now - 600 }, status: 'quarantine' },
    learned_1000_3: { pattern: { type: 'keywords', any: ['markup'], all: [] }, answer: '<img src=x onerror="window.__injected=1">', cta: null,
      meta: { source: 'ai_fallback', original_query: '<script>window.__injected=2</script> markup question', ts: now - 60 }, status: 'quarantine' },
    learned_999_4: { pattern: { type: 'keywords', any: ['deploy', 'staging'], all: ['deploy', 'staging'] }, answer: 'Use make deploy-staging.', cta: null,
      meta: { source: 'gemma_recommendation', original_query: 'how to deploy to staging', ts: now - 2 * 86400, auto_approved: true,
        approval_reason: 'high_confidence', approved_confidence: 0.95, approved_at: now - 2 * 86400 }, status: 'active' },
    // Malformed: a keyword list that is text (the engine skips it, so the
    // server does not list it), and an approval reason that is a number.
    learned_1000_5: { pattern: { type: 'keywords', any: 'rotate signing keys' }, answer: 'never shown', cta: null,
      meta: { source: 'gemma_decision_learning', original_query: 'rotate keys again', ts: now - 300 }, status: 'quarantine' },
    learned_999_6: { pattern: { type: 'keywords', any: ['cache', 'clear'], all: ['cache', 'clear'] }, answer: 'Run make clean.', cta: null,
      meta: { source: 'gemma_recommendation', original_query: 'how to clear the cache', ts: now - 3 * 86400, auto_approved: true,
        approval_reason: 3, approved_confidence: 0.9 }, status: 'active' },
  };
}

async function call(base, method, route, body, headers = {}) {
  const res = await fetch(base + route, {
    method, headers: body === undefined ? headers : { 'Content-Type': 'application/json', ...headers },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: res.status, body: await res.json() };
}

// A page that records every console error, page error and failed request.
async function openPage(browser, base, viewport) {
  const context = await browser.newContext({ viewport, locale: 'en-US', timezoneId: Intl.DateTimeFormat().resolvedOptions().timeZone });
  const page = await context.newPage();
  const problems = [];
  // A request refused for want of the token is expected where a token is set.
  page.on('console', (m) => {
    if ((m.type() === 'error' || m.type() === 'warning') && !/status of 401/.test(m.text())) problems.push(`console ${m.type()}: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('requestfailed', (r) => problems.push(`request failed: ${r.url()}`));
  page.on('response', (r) => { if (r.status() >= 400 && r.status() !== 401) problems.push(`HTTP ${r.status()}: ${r.url()}`); });
  return { page, problems, close: () => context.close() };
}

const kpi = (page, key) => page.locator(`[data-kpi="${key}"] .value`).innerText();
const cells = (page, table, rows = 'tr') => page.$$eval(`#${table} tbody ${rows}`, (trs) => trs.map((tr) => [...tr.cells].map((c) => c.innerText)));
const datasets = (page, id) => page.evaluate((canvas) => Chart.getChart(canvas).data.datasets.map((d) => ({ label: d.label, data: d.data })), id);
const noHorizontalScroll = (page) => page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth);

async function loadedProject(browser) {
  const p = project();
  write(path.join(p.root, 'app.py'), '"""The app."""\n\ndef load_config(path):\n    """Reads one file."""\n    return open(path).read()\n\n\nclass Login:\n    def check(self, user):\n        return bool(user)\n');
  write(path.join(p.root, 'tools/cli.py'), 'def main():\n    pass\n');
  write(path.join(p.root, 'web/util.js'), 'export function greet(name) {\n  return `hi ${name}`;\n}\n');
  write(path.join(p.root, 'brivet/metrics.json'), metricsFixture());
  write(path.join(p.root, 'data/mini_rag_store.json'), storeFixture());
  const store = path.join(p.root, 'data/mini_rag_store.json');
  const server = await startServer(build, p.root, p.env);
  try {
    for (const [type, id, version, data, reads] of [['notes', 'daily', 'v1', { text: 'standup' }, 3], ['notes', 'weekly', 'v1', { text: 'retro' }, 0],
      ['file', 'main', '1', { path: 'app.py' }, 1]]) {
      assert.equal((await call(server.base, 'POST', '/references', { context_type: type, context_id: id, version, data })).status, 200);
      for (let i = 0; i < reads; i++) assert.equal((await call(server.base, 'GET', `/references/REF:${type}:${id}:${version}`)).status, 200);
    }

    const { page, problems, close } = await openPage(browser, server.base, { width: 1400, height: 900 });
    // A quarantined entry the page cannot draw, added to each reply as a
    // server that listed it would send it.
    await page.route('**/api/learned-patterns', async (route) => {
      const response = await route.fetch();
      const json = await response.json();
      json.quarantined.push({ id: 'learned_0_7', status: 'quarantine', query: null, pattern: { type: 'keywords', any: 'broken' }, answer: 'x',
        cta: null, confidence: 0.5, learned_at: now, age_seconds: 1, source: 'ai_fallback', approval_reason: null });
      // Older decisions: questions no pattern took, answered from the index.
      for (let i = 0; i < 25; i++) {
        json.audit_log.push({ timestamp: now - 4000 - i, query: `where is helper number ${i} of the long list`, decision: 'fallback',
          confidence: 0, pattern_id: null, reasoning: 'No pattern matched', cta_name: null, suggested_pattern: null });
      }
      await route.fulfill({ response, json });
    });
    await page.goto(`${server.base}/dashboard`);
    await page.waitForSelector('body[data-loaded="true"]');
    await page.evaluate(() => { window.__sameDocument = true; });

    // Savings: the lifetime figures, and each day's series from the file.
    assert.equal(await kpi(page, 'queries'), '12');
    assert.equal(await kpi(page, 'tokens_saved'), '50,000');
    assert.equal(await kpi(page, 'dollars_saved'), '$0.15');
    assert.equal(await kpi(page, 'cache_hit_rate'), '66.7 %');
    assert.equal(await kpi(page, 'avg_response_time'), '67 ms');
    const saved = await page.evaluate(() => {
      const chart = Chart.getChart('saved-chart');
      return { tokens: chart.data.datasets[0].data, axes: [chart.scales.y.max, chart.scales.y1.max] };
    });
    assert.deepEqual(saved.tokens.slice(-4), [1800, 0, 2500, 700]);
    assert.deepEqual(saved.axes, [2500, 2500 * 3e-6]);  // the dollar axis reads the tokens at $3 per million
    const outcomes = Object.fromEntries((await datasets(page, 'outcomes-chart')).map((d) => [d.label, d.data.slice(-4)]));
    assert.deepEqual(outcomes, {
      'Pattern answer': [0, 0, 2, 1], 'Pattern action': [0, 0, 1, 0], 'Pattern (answer or action)': [2, 0, 0, 0],
      'Index answer': [1, 0, 1, 0], 'Routed action': [0, 0, 1, 1], Escalated: [1, 0, 0, 1],
    });

    // Small-model usage per provider and model, and the analytics insights.
    assert.equal(await kpi(page, 'calls'), '3');
    assert.deepEqual(await cells(page, 'usage-table'), [
      ['OpenRouter', '3', '450', '$0.0003'], ['google/gemma-3-4b-it', '2', '300', '$0.00'], ['qwen/qwen-2.5-72b-instruct', '1', '150', '$0.0003']]);
    const insights = await page.locator('#insights').innerText();
    assert.match(insights, /Most efficient provider: OpenRouter \(avg gap: 5\.0\)/);
    assert.match(insights, /Good token efficiency: 5 tokens of gap per call \(low\), 3 calls with a gap/);

    // The index as the server holds it.
    const index = (await call(server.base, 'GET', '/api/dashboard/index')).body;
    assert.equal(index.languages.find((l) => l.language === 'python').files, 2);
    assert.equal(await kpi(page, 'files'), String(index.files));
    assert.equal(await kpi(page, 'watcher'), 'watching');
    assert.deepEqual(await cells(page, 'languages-table'), index.languages.map((l) => [l.language, String(l.files), String(l.symbols)]));

    // Learned patterns; text from the store is shown as text.
    assert.deepEqual((await cells(page, 'quarantine-table', 'tr:not(.malformed)')).map((r) => [r[0].split('\n')[0], r[1], r[2]]), [
      ['how do we rotate the signing keys', ROTATE_ANSWER, '0.70'],
      ['find the flaky login test', 'Action: search_symbols {"symbol":"login"}', '0.70'],
      ['<script>window.__injected=2</script> markup question', '<img src=x onerror="window.__injected=1">', '0.65']]);
    assert.equal(await page.locator('#patterns img, #patterns script').count(), 0);
    assert.equal(await page.evaluate(() => window.__injected), undefined);
    assert.deepEqual((await cells(page, 'active-table', 'tr:not(.malformed)')).map((r) => [r[0].split('\n')[0], r[2], r[4]]),
      [['how to deploy to staging', '0.95', 'automatic (high confidence)']]);
    // Malformed entries: the one the engine skips is only counted; a row the
    // page cannot draw says so, in quarantine with its buttons.
    assert.equal(await page.locator('[data-kpi="total"] .note').innerText(), '1 malformed, not listed');
    assert.equal(await page.locator('#patterns tr[data-id="learned_1000_5"]').count(), 0);
    assert.deepEqual((await cells(page, 'quarantine-table', 'tr.malformed')).map((r) => r[0]), ['Malformed entry\nlearned_0_7']);
    assert.equal(await page.locator('#quarantine-table tr[data-id="learned_0_7"] button').count(), 2);
    assert.deepEqual(await cells(page, 'active-table', 'tr.malformed'), [['Malformed entry\nlearned_999_6']]);

    // Decisions: the newest 20, then more on request; an index answer says so.
    const auditRows = () => page.locator('#audit-table tbody tr').count();
    assert.equal(await auditRows(), 20);
    const fallbackRow = (await cells(page, 'audit-table')).find((r) => r[2].startsWith('where is helper number 0 '));
    assert.deepEqual([fallbackRow[1], fallbackRow[3]], ['answered from the index', '–']);
    assert.equal(await page.locator('#audit-more').innerText(), 'Show 5 more (5 not shown)');

    // The context store by type, with access counts.
    assert.deepEqual(await cells(page, 'types-table'), [['notes', '2', '3'], ['file', '1', '1']]);
    assert.deepEqual((await cells(page, 'top-references-table')).map((r) => r.slice(0, 2)).slice(0, 2),
      [['REF:notes:daily:v1', '3'], ['REF:file:main:1', '1']]);

    await page.screenshot({ path: path.join(build, 'dashboard-wide.png'), fullPage: true });
    await page.setViewportSize({ width: 400, height: 900 });
    await page.waitForTimeout(300);
    assert.ok(await noHorizontalScroll(page), 'the narrow page scrolls sideways');
    // Twenty decisions stay a short list on a phone: a few lines each.
    const auditHeight = (await page.locator('#audit-table').boundingBox()).height;
    assert.ok(auditHeight < 20 * 70, `the decisions take ${auditHeight} px at 400 px wide`);
    await page.screenshot({ path: path.join(build, 'dashboard-narrow.png'), fullPage: true });
    await page.click('#audit-more');
    assert.equal(await auditRows(), 25);
    assert.equal(await page.locator('#audit-more').isVisible(), false);
    await page.setViewportSize({ width: 1400, height: 900 });

    // Approving moves the pattern to active in the store, and the next
    // query is answered by it; the decision shows in the log.
    await page.click('button[aria-label="Approve learned_1000_1"]');
    await page.locator('#active-table tr[data-id="learned_1000_1"]').waitFor();
    assert.equal(await page.locator('#quarantine-table tr[data-id="learned_1000_1"]').count(), 0);
    assert.equal(JSON.parse(fs.readFileSync(store, 'utf8')).learned_1000_1.status, 'active');
    assert.match(await page.locator('#audit-table tbody tr').first().innerText(), /approved\s+how do we rotate the signing keys\s+0\.70\s+learned_1000_1/);
    const answer = await call(server.base, 'POST', '/query', { instruction: 'how do we rotate the signing keys' });
    assert.equal(answer.body.service, 'MINI_RAG_ANSWER', JSON.stringify(answer.body));
    assert.equal(answer.body.response, ROTATE_ANSWER);

    // Rejecting removes the pattern from the store.
    await page.click('button[aria-label="Reject learned_1000_2"]');
    await page.locator('#quarantine-table tr[data-id="learned_1000_2"]').waitFor({ state: 'detached' });
    assert.equal(JSON.parse(fs.readFileSync(store, 'utf8')).learned_1000_2, undefined);
    assert.match(await page.locator('#audit-table tbody tr').first().innerText(), /rejected\s+find the flaky login test/);

    // The page refreshes itself: the query above shows without a reload.
    await page.waitForFunction(() => document.querySelector('[data-kpi="queries"] .value').textContent === '13', null, { timeout: 15000 });
    assert.equal(await page.evaluate(() => window.__sameDocument), true);
    // Approving what is no longer in quarantine is refused clearly.
    const again = await call(server.base, 'POST', '/api/learned-patterns/approve', { pattern_id: 'learned_1000_1' });
    assert.deepEqual(again, { status: 409, body: { detail: "Pattern 'learned_1000_1' is not quarantined" } });

    // With no small-model calls the usage card says so in a few lines: it
    // does not stretch to the height of the index card beside it.
    await page.route('**/api/dashboard/metrics*', async (route) => {
      const response = await route.fetch();
      const json = await response.json();
      json.model_usage = { calls: 0, tokens: 0, cost_usd: 0, providers: [] };
      await route.fulfill({ response, json });
    });
    await page.click('#refresh-now');
    await page.locator('#usage > .empty').waitFor();
    const [usageBox, indexBox] = [await page.locator('#usage').boundingBox(), await page.locator('#index').boundingBox()];
    assert.equal(usageBox.y, indexBox.y, 'the two cards share a row');
    assert.ok(usageBox.height < indexBox.height / 2, `the empty usage card is ${usageBox.height} px, the index card ${indexBox.height} px`);
    await page.screenshot({ path: path.join(build, 'dashboard-no-model-calls.png'), fullPage: true });

    assert.deepEqual(problems, []);
    await close();
  } finally {
    server.child.kill('SIGTERM');
    p.cleanup();
  }
}

async function emptyProject(browser) {
  const p = project();
  p.env.BRIVET_API_TOKEN = 'dashboard-test-token';
  const server = await startServer(build, p.root, p.env);
  try {
    assert.equal((await call(server.base, 'GET', '/api/learned-patterns')).status, 401);
    const { page, problems, close } = await openPage(browser, server.base, { width: 1280, height: 800 });
    await page.goto(`${server.base}/dashboard`);
    await page.locator('#token-form').waitFor();
    await page.fill('#token-input', 'dashboard-test-token');
    await page.click('#token-form button');
    await page.waitForFunction(() => document.getElementById('updated').textContent.startsWith('Updated'));

    for (const id of ['savings', 'usage', 'index', 'references']) {
      assert.equal(await page.locator(`#${id} > .empty`).isVisible(), true, `${id} says it is empty`);
      assert.equal(await page.locator(`#${id} > .content`).isVisible(), false, `${id} draws nothing`);
    }
    for (const id of ['quarantine-empty', 'active-empty', 'audit-empty']) assert.equal(await page.locator(`#${id}`).isVisible(), true, id);
    assert.equal(await page.locator('#token-form').isVisible(), false);
    await page.screenshot({ path: path.join(build, 'dashboard-empty.png'), fullPage: true });
    assert.deepEqual(problems, []);
    await close();
  } finally {
    server.child.kill('SIGTERM');
    p.cleanup();
  }
}

if (!fs.existsSync(browserPath) && browserPath === 'chromium') {
  console.error('Chromium is not installed: run scripts/bootstrap (Debian package chromium)');
  process.exit(1);
}
const browser = await chromium.launch({ executablePath: browserPath, args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'] });
try {
  await loadedProject(browser);
  console.log('ok - the loaded project: figures, approve, reject, refresh');
  await emptyProject(browser);
  console.log('ok - the empty project behind a token: empty states');
} finally {
  await browser.close();
}
console.log('2 passed, 0 failed');
