// Environments and their variables over stdio, with Environment Access on
// and off; each step checks the answer and the stand-in's environments.
import assert from 'node:assert/strict';
import {after, before, describe, it} from 'node:test';

import {environmentById, fails, ok, okJson, stdioSession} from './lib/harness.mjs';

const LOCAL = 'e0000000-0000-4000-8000-000000000001';
const STAGING = 'e0000000-0000-4000-8000-000000000002';

const SEED = {
  environments: [
    {
      id: LOCAL,
      name: 'Local',
      isActive: true,
      variables: {baseUrl: 'http://127.0.0.1:8080', apiKey: 'local-key'},
    },
    {id: STAGING, name: 'Staging', isSavedToGit: true, variables: {baseUrl: 'https://staging'}},
  ],
};

describe('environment and variable tools over stdio', () => {
  let session, client, workspace, qa;
  const env = async (id) => environmentById(await workspace.state(), id);
  const vars = async (id) => (await env(id))?.variables;

  before(async () => {
    session = await stdioSession({seed: SEED});
    ({client, workspace} = session);
  });
  after(() => session?.close());

  it('lists environments by id and name', async () => {
    assert.deepEqual(await okJson(client, 'list_environments'), [
      {id: LOCAL, name: 'Local'},
      {id: STAGING, name: 'Staging'},
    ]);
  });

  it('reads an environment with all its variables', async () => {
    const text = await ok(client, 'read_environment', {environment_id: LOCAL});
    assert.equal(
        text,
        `{"id":"${LOCAL}","name":"Local","isActive":true,"isSavedToGit":false,` +
            '"variables":{"apiKey":"local-key","baseUrl":"http://127.0.0.1:8080"}}',
    );
    assert.equal(
        await fails(client, 'read_environment', {environment_id: 'no-such-id'}),
        'failed to read environment: not found',
    );
  });

  it('creates an empty environment', async () => {
    const created = await okJson(client, 'create_environment', {name: 'QA'});
    assert.deepEqual(Object.keys(created), ['id', 'isActive', 'isSavedToGit', 'name', 'variables']);
    assert.equal(created.name, 'QA');
    assert.deepEqual(created.variables, {});
    qa = created.id;
    assert.deepEqual(await env(qa), {
      id: qa,
      name: 'QA',
      isActive: false,
      isSavedToGit: false,
      variables: {},
    });
  });

  it('creates variables, an empty value included, but no duplicate key', async () => {
    assert.equal(
        await ok(client, 'create_variable', {environment_id: qa, key: 'token', value: 'abc'}),
        '{"message":"variable created successfully"}',
    );
    await ok(client, 'create_variable', {environment_id: qa, key: 'debug', value: ''});
    assert.deepEqual(await vars(qa), {debug: '', token: 'abc'});

    assert.equal(
        await fails(client, 'create_variable', {environment_id: qa, key: 'token', value: 'zzz'}),
        'failed to create variable: server error 409: Conflict',
    );
    assert.equal(
        await fails(client, 'create_variable', {environment_id: qa, value: 'zzz'}),
        'environment_id and key are required',
    );
    assert.deepEqual(await vars(qa), {debug: '', token: 'abc'});
  });

  it('modifies a value, a key, or both', async () => {
    const modify = (args) => ok(client, 'modify_variable', {environment_id: qa, ...args});
    assert.equal(
        await modify({key: 'token', new_value: 'def'}),
        '{"message":"variable updated successfully"}',
    );
    assert.deepEqual(await vars(qa), {debug: '', token: 'def'});
    await modify({key: 'token', new_key: 'authToken'});
    assert.deepEqual(await vars(qa), {authToken: 'def', debug: ''});
    await modify({key: 'debug', new_key: 'verbose', new_value: 'true'});
    assert.deepEqual(await vars(qa), {authToken: 'def', verbose: 'true'});
    // An empty new value is a value; an empty new key is no rename.
    await modify({key: 'verbose', new_key: '', new_value: ''});
    assert.deepEqual(await vars(qa), {authToken: 'def', verbose: ''});
  });

  it('refuses bad variable changes and keeps the variables', async () => {
    const cases = [
      [{key: 'authToken'}, 'at least one of new_key or new_value must be provided'],
      [
        {key: 'authToken', new_key: 'verbose'},
        'failed to modify variable: server error 409: Conflict'
      ],
      [{key: 'nope', new_value: 'x'}, 'failed to modify variable: server error 404: Not Found'],
    ];
    for (const [args, text] of cases) {
      assert.equal(
          await fails(client, 'modify_variable', {environment_id: qa, ...args}),
          text,
          JSON.stringify(args),
      );
    }
    assert.deepEqual(await vars(qa), {authToken: 'def', verbose: ''});
  });

  it('moves a variable from one environment to another', async () => {
    assert.equal(
        await ok(
            client, 'move_variable', {environment_id: LOCAL, key: 'apiKey', to_environment_id: qa}),
        '{"message":"variable moved successfully"}',
    );
    assert.deepEqual(await vars(LOCAL), {baseUrl: 'http://127.0.0.1:8080'});
    assert.deepEqual(await vars(qa), {apiKey: 'local-key', authToken: 'def', verbose: ''});

    const cases = [
      [
        {environment_id: LOCAL, key: 'baseUrl', to_environment_id: LOCAL},
        'server error 400: Bad Request'
      ],
      [
        {environment_id: LOCAL, key: 'baseUrl', to_environment_id: STAGING},
        'server error 409: Conflict'
      ],
      [
        {environment_id: LOCAL, key: 'baseUrl', to_environment_id: 'no-such-id'},
        'server error 404: Not Found'
      ],
    ];
    for (const [args, status] of cases) {
      assert.equal(
          await fails(client, 'move_variable', args), `failed to move variable: ${status}`);
    }
    assert.deepEqual(await vars(LOCAL), {baseUrl: 'http://127.0.0.1:8080'});
    assert.deepEqual(await vars(STAGING), {baseUrl: 'https://staging'});
  });

  it('renames an environment', async () => {
    assert.equal(
        await ok(client, 'rename_environment', {environment_id: qa, name: 'Quality'}),
        '{"message":"environment renamed successfully"}',
    );
    assert.equal((await env(qa)).name, 'Quality');
    assert.equal(
        await fails(client, 'rename_environment', {environment_id: qa}),
        'environment_id and name are required',
    );
  });

  it('deletes a variable, then the environment', async () => {
    assert.equal(
        await ok(client, 'delete_variable', {environment_id: qa, key: 'verbose'}),
        '{"message":"variable deleted successfully"}',
    );
    assert.deepEqual(await vars(qa), {apiKey: 'local-key', authToken: 'def'});
    assert.equal(
        await fails(client, 'delete_variable', {environment_id: qa, key: 'verbose'}),
        'failed to delete variable: not found',
    );

    assert.equal(
        await ok(client, 'delete_environment', {environment_id: qa}),
        '{"message":"environment deleted successfully"}',
    );
    assert.equal(await env(qa), undefined);
    assert.deepEqual(
        (await okJson(client, 'list_environments')).map((e) => e.name),
        ['Local', 'Staging'],
    );
  });

  it('answers 403 texts for every environment tool while Environment Access is off', async () => {
    const before = await workspace.state();
    const cases = [
      ['list_environments', {}, 'list environments'],
      ['read_environment', {environment_id: LOCAL}, 'read environment'],
      ['create_environment', {name: 'Prod'}, 'create environment'],
      ['rename_environment', {environment_id: LOCAL, name: 'Dev'}, 'rename environment'],
      ['delete_environment', {environment_id: STAGING}, 'delete environment'],
      ['create_variable', {environment_id: LOCAL, key: 'k', value: 'v'}, 'create variable'],
      [
        'modify_variable', {environment_id: LOCAL, key: 'baseUrl', new_value: 'x'},
        'modify variable'
      ],
      [
        'move_variable', {environment_id: LOCAL, key: 'baseUrl', to_environment_id: STAGING},
        'move variable'
      ],
      ['delete_variable', {environment_id: LOCAL, key: 'baseUrl'}, 'delete variable'],
    ];
    await workspace.setPermissions({environmentAccess: false});
    try {
      for (const [tool, args, action] of cases) {
        assert.equal(
            await fails(client, tool, args),
            `failed to ${action}: server error 403: Forbidden`,
            tool,
        );
      }
    } finally {
      await workspace.setPermissions({environmentAccess: true});
    }
    const after = await workspace.state();
    assert.deepEqual(after.environments, before.environments);
  });
});
