// The official TypeScript client over Streamable HTTP (/mcp), configured as a
// user would configure it: the URL and the bearer token.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import {
  StreamableHTTPClientTransport,
  StreamableHTTPError,
} from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { startHttpMode } from './http_mode_process.mjs';

let server;

before(async () => {
  server = await startHttpMode();
});

after(async () => {
  await server?.stop();
});

function connectWith(token) {
  const transport = new StreamableHTTPClientTransport(server.url, {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name: 'corvan-e2e', version: '1.0.0' });
  return { client, transport, connected: client.connect(transport) };
}

function textOf(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
}

test('initializes, lists the tools and calls them over /mcp', async () => {
  const { client, transport, connected } = connectWith(server.token);
  await connected;
  try {
    assert.deepEqual(client.getServerVersion(), { name: 'corvan', version: '0.1.0' });
    assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: true } });
    assert.match(client.getInstructions(), /^## Purpose:/);
    assert.match(transport.sessionId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);

    const { tools } = await client.listTools();
    assert.equal(tools.length, 22);
    assert.equal(tools[0].name, 'create_environment');
    assert.equal(tools.at(-1).name, 'send_request');

    const created = JSON.parse(textOf(await client.callTool({ name: 'create_folder', arguments: { name: 'E2E folder' } })));
    assert.equal(created.name, 'E2E folder');
    const listed = JSON.parse(textOf(await client.callTool({ name: 'list_folders', arguments: {} })));
    assert.ok(listed.some((f) => f.id === created.id));

    const missing = await client.callTool({ name: 'delete_folder', arguments: {} });
    assert.equal(missing.isError, true);
    assert.equal(textOf(missing), 'folder_id is required');

    await client.ping();
  } finally {
    await transport.terminateSession();
    await client.close();
  }
});

test('a terminated session is gone', async () => {
  const { client, transport, connected } = connectWith(server.token);
  await connected;
  const session = transport.sessionId;
  await transport.terminateSession();
  await client.close();
  const res = await fetch(server.url, {
    method: 'POST',
    headers: {
      Authorization: `Bearer ${server.token}`,
      'Mcp-Session-Id': session,
      'Content-Type': 'application/json',
      Accept: 'application/json, text/event-stream',
    },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' }),
  });
  assert.equal(res.status, 404);
});

test('a wrong token is refused with 401', async () => {
  const { client, connected } = connectWith('not-the-token');
  await assert.rejects(connected, (err) => err instanceof StreamableHTTPError && err.code === 401);
  await client.close();
});
