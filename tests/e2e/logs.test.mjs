// Reading the backend's log lines over stdio, with log access on and off.
import assert from 'node:assert/strict';
import {after, before, describe, it} from 'node:test';

import {fails, ok, stdioSession} from './lib/harness.mjs';

const DOCKER = Array.from({length: 600}, (_, i) => `api-1  | line ${i + 1}`);
const DISABLED = 'log access is disabled — enable it in Corvan settings';

const dockerText = (n) =>
    `Docker logs (last ${n} lines):\n\n${DOCKER.slice(DOCKER.length - n).join('\n')}`;

describe('log tools over stdio', () => {
  let session, client, workspace;
  before(async () => {
    session = await stdioSession({seed: {logs: {docker: DOCKER, terminal: []}}});
    ({client, workspace} = session);
  });
  after(() => session?.close());

  it('reads the latest docker lines: 100 by default, as many as asked, at most 500', async () => {
    const cases = [
      [{}, 100],
      [{lines: '3'}, 3],
      [{lines: '12 lines'}, 12],
      [{lines: '1000'}, 500],
      [{lines: '0'}, 100],
      // A number is not a string argument, so it counts as not given.
      [{lines: 3}, 100],
    ];
    for (const [args, n] of cases) {
      assert.equal(await ok(client, 'read_docker_logs', args), dockerText(n), JSON.stringify(args));
    }
  });

  it('says when a source has no lines', async () => {
    assert.equal(
        await ok(client, 'read_terminal_logs', {}),
        'No terminal logs available. Make sure a terminal session is running in Corvan.',
    );
  });

  it('tells the agent to enable log access when it is off', async () => {
    await workspace.setPermissions({logAccess: false});
    try {
      assert.equal(await fails(client, 'read_docker_logs', {lines: '5'}), DISABLED);
      assert.equal(await fails(client, 'read_terminal_logs', {}), DISABLED);
    } finally {
      await workspace.setPermissions({logAccess: true});
    }
    assert.equal(await ok(client, 'read_docker_logs', {lines: '1'}), dockerText(1));
  });
});
