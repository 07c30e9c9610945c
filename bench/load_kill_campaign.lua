-- wrk script of bench/load_kill_campaign.sh: an endpoint mix (health,
-- queries answered by patterns, by an action and by routing without a key,
-- metrics, context store reads and writes, token analytics). Counts requests
-- sent, replies, replies by status and answered queries, and prints them
-- with the latency percentiles on one line.
local mix = {
  {"GET", "/health"},
  {"POST", "/query", '{"instruction": "what is brivet"}'},
  {"GET", "/metrics"},
  {"POST", "/query", '{"instruction": "give me repo stats"}'},
  {"GET", "/status"},
  {"POST", "/query", '{"instruction": "design a caching strategy for the parser"}'},
  {"POST", "/references", '{"context_type": "bench", "context_id": "c%d", "version": "1", "data": {"n": %d}}'},
  {"GET", "/references/REF:bench:c1:1"},
  {"GET", "/token-analytics?days=7"},
}
local json = {["Content-Type"] = "application/json"}
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  sent, replies, queries, failed, n = 0, 0, 0, 0, 0
end

function request()
  n = n + 1
  sent = sent + 1
  local item = mix[n % #mix + 1]
  local body = item[3]
  if body then body = string.format(body, n % 50, n) end
  return wrk.format(item[1], item[2], body and json or nil, body)
end

function response(status, headers, body)
  replies = replies + 1
  if status ~= 200 then
    failed = failed + 1
  elseif body:find('"processing_steps"', 1, true) then
    queries = queries + 1
  end
end

function done(summary, latency, requests)
  local totals = {sent = 0, replies = 0, queries = 0, failed = 0}
  for _, thread in ipairs(threads) do
    for key in pairs(totals) do totals[key] = totals[key] + thread:get(key) end
  end
  local e = summary.errors
  io.write(string.format(
    "RESULT sent=%d replies=%d queries=%d non200=%d p50_ms=%.2f p99_ms=%.2f max_ms=%.2f " ..
    "connect_errors=%d read_errors=%d write_errors=%d timeouts=%d\n",
    totals.sent, totals.replies, totals.queries, totals.failed, latency:percentile(50) / 1000,
    latency:percentile(99) / 1000, latency.max / 1000, e.connect, e.read, e.write, e.timeout))
end
