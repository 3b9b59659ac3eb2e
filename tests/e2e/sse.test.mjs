// corvan-mcp in HTTP mode, driven by the official SSE client transport with
// the bearer token: the token file, refused connections, and a representative
// journey through the tools, checked against the stand-in.
import {Client} from '@modelcontextprotocol/sdk/client/index.js';
import {SSEClientTransport} from '@modelcontextprotocol/sdk/client/sse.js';
import assert from 'node:assert/strict';
import {existsSync} from 'node:fs';
import {readFile, stat} from 'node:fs/promises';
import path from 'node:path';
import {after, before, describe, it} from 'node:test';

import {
  connectSse,
  DEMO_SEED,
  fails,
  index,
  makeHome,
  ok,
  okJson,
  removeHome,
  sseTransport,
  startHttpServer,
  startTarget,
  startWorkspace
} from './lib/harness.mjs';

// Ids from tools/workspace_sim/demo-seed.json.
const PETSTORE = '9b2f6c1e-3d4a-4f5b-8c6d-7e8f9a0b1c2d';
const ADMIN = '4c3d5e6f-7a8b-4c9d-8e1f-2a3b4c5d6e7f';
const LIST_PETS = '1f0e2d3c-4b5a-4697-8876-a5b4c3d2e1f0';
const LOCAL = '8a7b9c0d-1e2f-4a3b-8c5d-6e7f80910213';

describe('HTTP mode with a generated token', () => {
  let home, workspace, server, target, client;
  const state = async () => index(await workspace.state());

  before(async () => {
    home = await makeHome();
    target = await startTarget();
    workspace = await startWorkspace({home, seed: DEMO_SEED});
    server = await startHttpServer(home);
  });
  after(async () => {
    await client?.close();
    await server?.stop();
    await workspace?.stop();
    await target?.close();
    await removeHome(home);
  });

  it('leaves the generated token in HOME/.corvan/mcp.token, readable by the user only',
     async () => {
       const text = await readFile(server.tokenFile, 'utf8');
       assert.match(text, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
       assert.equal((await stat(server.tokenFile)).mode & 0o777, 0o600);
       assert.match(server.stderr(), new RegExp(`auth token written to ${server.tokenFile}\\n`));
       assert.ok(!server.stderr().includes(text), 'the token itself is not logged');
     });

  it('refuses a client without the token or with a wrong one', async () => {
    const attempts = [
      new SSEClientTransport(new URL(server.sseUrl)),
      sseTransport(server.sseUrl, 'wrong-token'),
    ];
    for (const transport of attempts) {
      const c = new Client({name: 'intruder', version: '1.0.0'});
      await assert.rejects(c.connect(transport), /401|nauthorized/);
      await c.close().catch(() => {});
    }
  });

  it('connects with the token and lists the 22 tools', async () => {
    client = await connectSse(server.sseUrl, server.token);
    assert.deepEqual(client.getServerVersion(), {name: 'corvan', version: '0.1.0'});
    const {tools} = await client.listTools();
    assert.equal(tools.length, 22);
    assert.ok(client.getInstructions().startsWith('## Purpose:\n'));
  });

  it('browses folders and requests', async () => {
    const folders = await okJson(client, 'list_folders');
    assert.deepEqual(
        folders.map((f) => f.name),
        ['Petstore API', 'Admin', 'Health checks'],
    );
    const endpoints = await okJson(client, 'read_folder', {folder_id: PETSTORE});
    assert.deepEqual(
        endpoints.map((e) => e.name),
        ['List pets', 'Create pet', 'Search pets (form)'],
    );
  });

  it('points a request at the target, sends it and reads the response back', async () => {
    await ok(client, 'modify_request', {request_id: LIST_PETS, url: `${target.url}/pets?limit=10`});
    const sent = await okJson(client, 'send_request', {request_id: LIST_PETS});
    assert.equal(sent.status_code, 200);
    assert.equal(sent.body, '{"ok":true}');
    const seen = target.requests.at(-1);
    assert.equal(seen.url, '/pets?limit=10');
    assert.equal(seen.headers.accept, 'application/json');

    const response = await okJson(client, 'read_response', {request_id: LIST_PETS});
    assert.equal(response.responseStatusCode, 200);
    assert.equal((await state()).requests.get(LIST_PETS).response.id, response.id);
  });

  it('builds, renames, moves and deletes', async () => {
    const folder =
        await okJson(client, 'create_folder', {name: 'Pets v2', parent_folder_id: PETSTORE});
    const request = await okJson(client, 'create_request', {
      folder_id: folder.id,
      name: 'AdoptPet',
      http_method: 'POST',
      content_type: 'URL Encoded',
      form_fields: [{key: 'pet', value: '7'}],
    });
    await ok(client, 'rename_item', {request_id: request.id, name: 'AdoptOnePet'});
    await ok(
        client, 'move_items',
        {request_id: request.id, folder_id: folder.id, target_folder_id: ADMIN});
    let s = await state();
    assert.equal(s.requests.get(request.id).name, 'AdoptOnePet');
    assert.equal(s.requests.get(request.id).folderId, ADMIN);
    assert.deepEqual(s.requests.get(request.id).formFields, [{key: 'pet', value: '7'}]);

    await ok(client, 'delete_request', {request_id: request.id});
    await ok(client, 'delete_folder', {folder_id: folder.id});
    s = await state();
    assert.equal(s.requests.has(request.id), false);
    assert.equal(s.folders.has(folder.id), false);
  });

  it('reads logs, and reports log access off', async () => {
    assert.equal(
        await ok(client, 'read_terminal_logs', {lines: '1'}),
        'Terminal logs (last 1 lines):\n\nServer ready at http://127.0.0.1:8080',
    );
    await workspace.setPermissions({logAccess: false});
    try {
      assert.equal(
          await fails(client, 'read_docker_logs', {}),
          'log access is disabled — enable it in Corvan settings',
      );
    } finally {
      await workspace.setPermissions({logAccess: true});
    }
  });

  it('manages variables, and reports Environment Access off', async () => {
    await ok(client, 'create_variable', {environment_id: LOCAL, key: 'petId', value: '7'});
    const local = await okJson(client, 'read_environment', {environment_id: LOCAL});
    assert.equal(local.variables.petId, '7');
    await workspace.setPermissions({environmentAccess: false});
    try {
      assert.equal(
          await fails(client, 'list_environments'),
          'failed to list environments: server error 403: Forbidden',
      );
    } finally {
      await workspace.setPermissions({environmentAccess: true});
    }
  });

  it('serves two clients at once, each on its own stream', async () => {
    const second = await connectSse(server.sseUrl, server.token, {clientName: 'second'});
    try {
      const names = Array.from({length: 6}, (_, i) => `Parallel ${i}`);
      const created = await Promise.all(
          names.map((name, i) => okJson(i % 2 ? second : client, 'create_folder', {name})),
      );
      assert.deepEqual(
          created.map((f) => f.name),
          names,
      );
      const held = [...(await state()).folders.values()].map((f) => f.name);
      for (const name of names) assert.ok(held.includes(name), name);
    } finally {
      await second.close();
    }
  });
});

describe('HTTP mode with a token given on the command line', () => {
  let home, workspace, server;
  before(async () => {
    home = await makeHome();
    workspace = await startWorkspace({home, seed: {}});
    server = await startHttpServer(home, {token: 'e2e-secret-token'});
  });
  after(async () => {
    await server?.stop();
    await workspace?.stop();
    await removeHome(home);
  });

  it('accepts that token and writes no token file', async () => {
    const client = await connectSse(server.sseUrl, 'e2e-secret-token');
    try {
      assert.deepEqual(await okJson(client, 'list_folders'), []);
    } finally {
      await client.close();
    }
    assert.equal(existsSync(path.join(home, '.corvan', 'mcp.token')), false);
    assert.ok(!server.stderr().includes('auth token written'));
  });
});
