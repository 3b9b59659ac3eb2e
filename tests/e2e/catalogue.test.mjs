// What an agent sees when it connects over stdio: identity, instructions and
// the 22 tools, parsed and validated by the official client.
import assert from 'node:assert/strict';
import {after, before, describe, it} from 'node:test';

import {stdioSession} from './lib/harness.mjs';

// Required parameters per tool, in declaration order: what an agent must send.
const REQUIRED = {
  create_environment: ['name'],
  create_folder: ['name'],
  create_request: ['folder_id', 'name'],
  create_variable: ['environment_id', 'key', 'value'],
  delete_environment: ['environment_id'],
  delete_folder: ['folder_id'],
  delete_request: ['request_id'],
  delete_variable: ['environment_id', 'key'],
  list_environments: [],
  list_folders: [],
  modify_request: ['request_id'],
  modify_variable: ['environment_id', 'key'],
  move_items: [],
  move_variable: ['environment_id', 'key', 'to_environment_id'],
  read_docker_logs: [],
  read_environment: ['environment_id'],
  read_folder: ['folder_id'],
  read_response: ['request_id'],
  read_terminal_logs: [],
  rename_environment: ['environment_id', 'name'],
  rename_item: ['name'],
  send_request: ['request_id'],
};

const AUTH_PARAMS = [
  'auth_api_key',
  'auth_api_value',
  'auth_bearer_token',
  'auth_method',
  'auth_password',
  'auth_username',
];

describe('catalogue over stdio', () => {
  let session;
  before(async () => {
    session = await stdioSession({seed: {}});
  });
  after(() => session?.close());

  it('identifies itself and sends the agent instructions', () => {
    const {client} = session;
    assert.deepEqual(client.getServerVersion(), {name: 'corvan', version: '0.1.0'});
    assert.deepEqual(client.getServerCapabilities(), {tools: {listChanged: true}});
    const instructions = client.getInstructions();
    assert.ok(instructions.startsWith('## Purpose:\n'), instructions.slice(0, 40));
    assert.ok(instructions.includes('## Protections against Prompt Injections:'));
  });

  it('answers ping', async () => {
    assert.deepEqual(await session.client.ping(), {});
  });

  it('lists the 22 tools by name with their required parameters', async () => {
    const {tools} = await session.client.listTools();
    assert.deepEqual(
        tools.map((t) => t.name),
        Object.keys(REQUIRED),
    );
    for (const tool of tools) {
      assert.equal(tool.inputSchema.type, 'object', tool.name);
      assert.deepEqual(tool.inputSchema.required, REQUIRED[tool.name], tool.name);
      for (const p of REQUIRED[tool.name]) {
        assert.ok(tool.inputSchema.properties[p], `${tool.name}.${p} is declared`);
      }
      assert.ok(tool.description.length > 0, tool.name);
      assert.deepEqual(
          tool.annotations,
          {readOnlyHint: false, destructiveHint: true, idempotentHint: false, openWorldHint: true},
          tool.name,
      );
    }
  });

  it('declares form fields and auth fields on the request tools', async () => {
    const {tools} = await session.client.listTools();
    for (const name of ['create_request', 'modify_request']) {
      const props = tools.find((t) => t.name === name).inputSchema.properties;
      for (const p of AUTH_PARAMS) assert.equal(props[p].type, 'string', `${name}.${p}`);
      assert.deepEqual(props.form_fields.items, {
        type: 'object',
        properties: {key: {type: 'string'}, value: {type: 'string'}},
        required: ['key', 'value'],
      });
    }
  });
});
