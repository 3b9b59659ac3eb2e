// What the agent is told when the Corvan app is not there or not ready, and
// that the server finds the app again after it restarts on another port.
import assert from 'node:assert/strict';
import {writeFile} from 'node:fs/promises';
import path from 'node:path';
import {after, before, describe, it} from 'node:test';

import {connectStdio, fails, makeHome, okJson, removeHome, startWorkspace} from './lib/harness.mjs';

const UNREACHABLE = 'corvan app not reachable — is it running?';
const UNAUTHORIZED = 'unauthorized — start the Agentic AI server in Corvan first';

describe('troubleshooting messages over stdio', () => {
  let home, client, workspace;
  before(async () => {
    home = await makeHome();
    client = await connectStdio(home);
  });
  after(async () => {
    await client?.close();
    await workspace?.stop();
    await removeHome(home);
  });

  it('says the app is not reachable before it ever ran', async () => {
    assert.equal(await fails(client, 'list_folders'), `failed to list folders: ${UNREACHABLE}`);
    assert.equal(await fails(client, 'read_docker_logs'), UNREACHABLE);
  });

  it('works once the app runs, without restarting the server', async () => {
    workspace = await startWorkspace({home, seed: {folders: [{name: 'First'}]}});
    assert.deepEqual(
        (await okJson(client, 'list_folders')).map((f) => f.name),
        ['First'],
    );
  });

  it('says unauthorized when the token is stale', async () => {
    await writeFile(path.join(home, '.corvan', 'api.token'), 'stale-token');
    assert.equal(await fails(client, 'list_folders'), `failed to list folders: ${UNAUTHORIZED}`);
    assert.equal(await fails(client, 'read_terminal_logs'), UNAUTHORIZED);
  });

  it('finds the app again after it restarts on another port', async () => {
    // The new one starts while the old one still holds its port, so the port
    // changes for sure; it also writes a new token.
    const old = workspace;
    workspace = await startWorkspace({home, seed: {folders: [{name: 'Second'}]}});
    await old.stop();
    assert.notEqual(workspace.port, old.port);
    assert.deepEqual(
        (await okJson(client, 'list_folders')).map((f) => f.name),
        ['Second'],
    );
  });

  it('says the app is not reachable once it stops', async () => {
    await workspace.stop();
    assert.equal(
        await fails(client, 'create_folder', {name: 'X'}),
        `failed to create folder: ${UNREACHABLE}`,
    );
  });
});
