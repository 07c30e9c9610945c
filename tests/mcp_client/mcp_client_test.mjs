// Drives Brivet's MCP server with the official MCP client library over both
// transports: brivet-mcp on standard input/output, and POST /mcp of the API
// server. Each runs on a temporary project with a temporary HOME and no
// model service. Usage: node mcp_client_test.mjs <build dir>
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { McpError } from '@modelcontextprotocol/sdk/types.js';
import { startServer } from './start_server.mjs';

const build = path.resolve(process.argv[2] ?? 'build');

function project() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'brivet-mcp-project-'));
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'brivet-mcp-home-'));
  fs.writeFileSync(path.join(root, 'config_parser.py'),
    '"""Parses configuration files."""\n\ndef load_config(path):\n    """Reads one file."""\n    return open(path).read()\n');
  fs.writeFileSync(path.join(root, 'README.md'), '# Demo\n');
  fs.writeFileSync(path.join(root, 'app.py'),
    'from config_parser import load_config\n\nclass Settings:\n    def reload(self):\n        # read the settings file again\n'
    + '        return load_config("settings.ini")\n');
  const env = { ...process.env, HOME: home, OPENROUTER_BASE_URL: 'http://127.0.0.1:9' };
  delete env.OPENROUTER_API_KEY;
  delete env.BRIVET_PROJECT_ROOT;
  delete env.BRIVET_API_TOKEN;
  return { root, home, env, cleanup: () => [root, home].forEach((d) => fs.rmSync(d, { recursive: true, force: true })) };
}

function text(result) {
  return result.content.filter((c) => c.type === 'text').map((c) => c.text).join('\n');
}

async function exercise(client, root, label) {
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name).sort(),
    ['brivet_describe', 'brivet_metrics', 'brivet_outline', 'brivet_query', 'brivet_read', 'brivet_references',
      'brivet_search', 'brivet_search_symbols', 'brivet_smart_context'], label);
  for (const t of tools) {
    assert.equal(t.inputSchema.type, 'object', `${label} ${t.name}`);
    assert.ok(t.description.length > 20, `${label} ${t.name}`);
  }
  const query = tools.find((t) => t.name === 'brivet_query');
  assert.deepEqual(query.inputSchema.required, ['instruction']);
  assert.equal(query.outputSchema.type, 'object');
  assert.equal(query.annotations.readOnlyHint, false);
  assert.equal(tools.find((t) => t.name === 'brivet_search_symbols').annotations.readOnlyHint, true);

  // A question a pattern answers.
  let r = await client.callTool({ name: 'brivet_query', arguments: { instruction: 'what is brivet' } });
  assert.equal(r.isError, false, `${label}: ${text(r)}`);
  assert.equal(r.structuredContent.service, 'MINI_RAG_ANSWER', label);
  assert.match(text(r), /^Brivet is a local code manager/, label);

  r = await client.callTool({ name: 'brivet_search_symbols', arguments: { symbol: 'load_config' } });
  assert.match(text(r), /load_config\(\) \[function\] in config_parser\.py:3/, label);

  r = await client.callTool({ name: 'brivet_smart_context', arguments: { query: 'where is load_config defined' } });
  assert.equal(r.structuredContent.type, 'symbol_match', label);
  assert.equal(r.structuredContent.file, 'config_parser.py', label);

  // Answers from the code index: search, references, reading, outline.
  r = await client.callTool({ name: 'brivet_search', arguments: { query: 'read the settings file again', limit: 3 } });
  assert.equal(r.isError, false, label);
  assert.equal(r.structuredContent.results[0].symbol, 'Settings.reload', `${label}: ${text(r)}`);
  assert.equal(r.structuredContent.results[0].kind, 'method', label);
  r = await client.callTool({ name: 'brivet_references', arguments: { symbol: 'load_config' } });
  assert.deepEqual(r.structuredContent.references.map((x) => `${x.path}:${x.line}:${x.kind}`),
    ['app.py:1:use', 'app.py:6:call'], `${label}: ${text(r)}`);
  r = await client.callTool({ name: 'brivet_read', arguments: { path: 'app.py', start: 3, end: 4 } });
  assert.match(text(r), /^app\.py:3-4:\n    3  class Settings:\n    4      def reload\(self\):$/, label);
  r = await client.callTool({ name: 'brivet_read', arguments: { symbol: 'Settings.reload', max_tokens: 12 } });
  assert.ok(r.structuredContent.omitted > 0, `${label}: ${text(r)}`);
  r = await client.callTool({ name: 'brivet_outline', arguments: { path: 'app.py' } });
  assert.deepEqual(r.structuredContent.symbols.map((s) => s.symbol), ['Settings', 'Settings.reload'], label);
  r = await client.callTool({ name: 'brivet_read', arguments: { path: '../../etc/passwd' } });
  assert.equal(r.isError, true, label);
  // With no model, a question with nothing relevant is an error that says why.
  r = await client.callTool({ name: 'brivet_query', arguments: { instruction: 'zebra quantum marmalade' } });
  assert.equal(r.isError, true, label);
  assert.match(text(r), /No model is configured/, label);

  r = await client.callTool({ name: 'brivet_describe', arguments: {} });
  assert.ok(r.structuredContent.codebase_summary, label);

  r = await client.callTool({ name: 'brivet_metrics', arguments: {} });
  assert.ok(r.structuredContent.lifetime.total_queries >= 1, label);

  // An unknown tool is a protocol error; bad arguments are a tool error.
  await assert.rejects(client.callTool({ name: 'brivet_nothing', arguments: {} }),
    (e) => e instanceof McpError && e.code === -32602, label);
  r = await client.callTool({ name: 'brivet_query', arguments: { instruction: 5 } });
  assert.equal(r.isError, true, label);
  assert.match(text(r), /must be of type string/, label);

  // A file changed between two calls: the second sees it.
  fs.writeFileSync(path.join(root, 'fresh.py'), 'def freshly_added_helper():\n    return 1\n');
  r = await client.callTool({ name: 'brivet_query', arguments: { instruction: 'search_symbols freshly_added_helper' } });
  assert.match(text(r), /freshly_added_helper\(\) \[function\] in fresh\.py:1/, `${label}: ${text(r)}`);
}

async function overStdio() {
  const p = project();
  try {
    const transport = new StdioClientTransport({ command: path.join(build, 'brivet-mcp'), args: ['--project', p.root], env: p.env, stderr: 'ignore' });
    const client = new Client({ name: 'brivet-test', version: '1.0.0' });
    await client.connect(transport);
    await client.ping();
    await exercise(client, p.root, 'stdio');
    await client.close();
  } finally {
    p.cleanup();
  }
}

async function overHttp() {
  const p = project();
  const { child, port } = await startServer(build, p.root, p.env);
  try {
    const url = new URL(`http://127.0.0.1:${port}/mcp`);
    const client = new Client({ name: 'brivet-test', version: '1.0.0' });
    await client.connect(new StreamableHTTPClientTransport(url));
    await exercise(client, p.root, 'http');
    await client.close();
    // No event stream is offered.
    const get = await fetch(url, { headers: { Accept: 'text/event-stream' } });
    assert.equal(get.status, 405);
  } finally {
    child.kill('SIGTERM');
    p.cleanup();
  }
}

await overStdio();
await overHttp();
console.log('MCP client test passed over stdio and HTTP');
