// The MCP endpoint driven by the protocol's reference client
// (@modelcontextprotocol/sdk, Streamable HTTP transport) against a running
// service with two tenants. tests/e2e/test_mcp.py starts the service and runs
// this file; by hand:
//   MCP_BASE=http://127.0.0.1:8080 MCP_KEY_ONE=... MCP_KEY_TWO=... MCP_KEY_INACTIVE=... \
//     node --test tests/mcp/tools.test.mjs

import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
// The SDK lives in the project's own npm folder (scripts/install-deps).
const require = createRequire(path.join(ROOT, '.tools', 'npm', 'node_modules', 'noop.js'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = require('@modelcontextprotocol/sdk/client/streamableHttp.js');

const BASE = (process.env.MCP_BASE || '').replace(/\/$/, '');
const ONE = process.env.MCP_KEY_ONE;
const TWO = process.env.MCP_KEY_TWO;
const INACTIVE = process.env.MCP_KEY_INACTIVE;

const TOOLS = ['add_memory', 'delete_memory', 'get_memory', 'ingest_conversation', 'list_memories',
  'search_memories', 'update_memory'];

// A connected client: by key header, bearer token or tenant in the path.
async function connect({ key, bearer, pathTenant }) {
  const url = pathTenant ? `${BASE}/v1alpha1/nimbs/${pathTenant}/mcp` : `${BASE}/v1alpha2/nimbs/mcp`;
  const headers = {};
  if (key) headers['X-API-Key'] = key;
  if (bearer) headers.Authorization = `Bearer ${bearer}`;
  const client = new Client({ name: 'ovrin-test', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers } }));
  return client;
}

async function rest(method, p, key, body) {
  const res = await fetch(`${BASE}/v1alpha2/nimbs${p}`, {
    method, headers: { 'X-API-Key': key, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: res.status, doc: res.status === 204 ? null : await res.json() };
}

function text(result) {
  return result.content.map((c) => c.text).join('');
}

test('initialize announces the server and its tools', async () => {
  const client = await connect({ key: ONE });
  try {
    assert.equal(client.getServerVersion().name, 'ovrin-server');
    assert.ok(client.getServerCapabilities().tools);
    assert.match(client.getInstructions(), /search_memories/);
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name).sort(), TOOLS);
    for (const t of tools) {
      assert.equal(t.inputSchema.type, 'object', t.name);
      assert.equal(t.outputSchema.type, 'object', t.name);
      assert.ok(t.description.length > 20, t.name);
    }
    await client.ping();
  } finally {
    await client.close();
  }
});

test('every tool works on the key-named tenant, and the outcomes match the REST API', async () => {
  const client = await connect({ key: ONE });
  try {
    // The SDK checks each structuredContent against the tool's output schema.
    const added = await client.callTool({ name: 'add_memory',
      arguments: { content: 'The user drinks green tea every morning', tags: ['drink'], metadata: { n: 1 } } });
    assert.equal(added.isError, undefined, text(added));
    assert.equal(added.structuredContent.status, 'stored');
    const id = added.structuredContent.memory.id;
    assert.deepEqual(JSON.parse(text(added)), added.structuredContent);
    // Stored before the tool answered: REST sees it at once.
    assert.equal((await rest('GET', `/memories/${id}`, ONE)).doc.content, 'The user drinks green tea every morning');

    const got = await client.callTool({ name: 'get_memory', arguments: { id } });
    assert.deepEqual(got.structuredContent, (await rest('GET', `/memories/${id}`, ONE)).doc);

    const found = await client.callTool({ name: 'search_memories', arguments: { query: 'green tea', limit: 5 } });
    const viaRest = (await rest('GET', '/memories?q=green%20tea&limit=5', ONE)).doc;
    assert.deepEqual(found.structuredContent.memories.map((m) => m.id), viaRest.memories.map((m) => m.id));
    assert.equal(found.structuredContent.memories[0].id, id);
    assert.equal(typeof found.structuredContent.memories[0].score, 'number');
    assert.equal(typeof found.structuredContent.memories[0].relative_age, 'string');

    const listed = await client.callTool({ name: 'list_memories', arguments: { tags: ['drink'], limit: 10 } });
    assert.deepEqual(listed.structuredContent.memories.map((m) => m.id), [id]);
    assert.equal(listed.structuredContent.limit, 10);

    const updated = await client.callTool({ name: 'update_memory',
      arguments: { id, content: 'The user drinks oolong tea every morning', expected_version: 1 } });
    assert.equal(updated.structuredContent.version, 2);
    assert.deepEqual(updated.structuredContent.tags, ['drink']);

    const ingested = await client.callTool({ name: 'ingest_conversation', arguments: {
      session_id: 'mcp-session-1', mode: 'raw',
      messages: [{ role: 'user', content: 'I moved to Lisbon last spring' },
        { role: 'assistant', content: 'Noted, Lisbon it is.' }] } });
    assert.equal(ingested.isError, undefined, text(ingested));
    assert.equal(ingested.structuredContent.status, 'complete');
    assert.ok(ingested.structuredContent.memories_changed >= 1);
    const session = (await rest('GET', '/memories?session_id=mcp-session-1', ONE)).doc;
    assert.ok(session.total >= 1);

    const deleted = await client.callTool({ name: 'delete_memory', arguments: { id } });
    assert.deepEqual(deleted.structuredContent, { status: 'deleted', id });
    assert.equal((await rest('GET', `/memories/${id}`, ONE)).status, 404);
  } finally {
    await client.close();
  }
});

test('service errors come back as tool results with the REST texts', async () => {
  const client = await connect({ key: ONE });
  try {
    const missing = 'no-such-memory-id';
    const restMissing = (await rest('GET', `/memories/${missing}`, ONE)).doc.error;
    const restTooLong = (await rest('PUT', `/memories/${missing}`, ONE, { content: 'x'.repeat(50001) })).doc.error;
    const cases = [
      ['get_memory', { id: missing }, restMissing],
      ['update_memory', { id: missing, content: 'x' }, restMissing],
      ['delete_memory', { id: missing }, restMissing],
      ['update_memory', { id: missing, content: 'x'.repeat(50001) }, restTooLong],
      ['add_memory', { content: '   ' }, 'content: content required'],
      ['add_memory', { content: 7 }, /^invalid arguments: /],
      ['search_memories', {}, 'query: query required'],
      ['get_memory', {}, 'id: id required'],
      ['ingest_conversation', { messages: [] }, 'messages: messages required'],
      ['ingest_conversation', { messages: [{ role: 'user', content: 'x' }], mode: 'odd' }, /unsupported mode/],
    ];
    for (const [name, args, want] of cases) {
      const result = await client.callTool({ name, arguments: args });
      assert.equal(result.isError, true, `${name} ${JSON.stringify(args).slice(0, 60)}`);
      if (want instanceof RegExp) assert.match(text(result), want, name);
      else assert.equal(text(result), want, name);
    }
    await assert.rejects(client.callTool({ name: 'no_such_tool', arguments: {} }), /Unknown tool/);
  } finally {
    await client.close();
  }
});

test('both routes and a bearer token reach the same tenant; tenants never see each other', async () => {
  const one = await connect({ key: ONE });
  const twoByBearer = await connect({ bearer: TWO });
  const twoByPath = await connect({ pathTenant: TWO });
  try {
    const mine = (await one.callTool({ name: 'add_memory', arguments: { content: 'secret of tenant one' } }))
      .structuredContent.memory.id;
    const theirs = (await twoByBearer.callTool({ name: 'add_memory',
      arguments: { content: 'secret of tenant two' } })).structuredContent.memory.id;
    for (const two of [twoByBearer, twoByPath]) {
      const found = await two.callTool({ name: 'search_memories', arguments: { query: 'secret' } });
      assert.deepEqual(found.structuredContent.memories.map((m) => m.id), [theirs]);
      const listed = await two.callTool({ name: 'list_memories', arguments: {} });
      assert.ok(!listed.structuredContent.memories.some((m) => m.id === mine));
      for (const name of ['get_memory', 'delete_memory']) {
        assert.equal((await two.callTool({ name, arguments: { id: mine } })).isError, true, name);
      }
      const changed = await two.callTool({ name: 'update_memory', arguments: { id: mine, content: 'stolen' } });
      assert.equal(changed.isError, true);
    }
    const still = await one.callTool({ name: 'get_memory', arguments: { id: mine } });
    assert.equal(still.structuredContent.content, 'secret of tenant one');
    assert.equal(still.structuredContent.version, 1);
  } finally {
    await Promise.all([one.close(), twoByBearer.close(), twoByPath.close()]);
  }
});

test('a bad or inactive key is refused as on the REST routes', async () => {
  const cases = [
    [{ key: 'no-such-key' }, 400, 'invalid API key'],
    [{}, 400, 'missing API key'],
    [{ key: INACTIVE }, 400, 'invalid API key'],
    [{ pathTenant: INACTIVE }, 403, 'tenant not active'],
    [{ pathTenant: 'no-such-tenant' }, 404, 'tenant not found'],
  ];
  for (const [how, status, message] of cases) {
    await assert.rejects(connect(how), (err) => {
      assert.equal(err.code, status, JSON.stringify(how));
      assert.ok(String(err.message).endsWith(`${JSON.stringify({ error: message })}\n`), err.message);
      return true;
    });
  }
});
