// Sending stored requests to a local target over stdio and reading the saved
// response back: what reaches the target (method, body, headers, auth) and
// what the stand-in keeps.
import assert from 'node:assert/strict';
import {after, before, describe, it} from 'node:test';

import {fails, freePort, index, okJson, startTarget, stdioSession} from './lib/harness.mjs';

const IDS = {
  createPet: 'a0000000-0000-4000-8000-000000000001',
  search: 'a0000000-0000-4000-8000-000000000002',
  deletePet: 'a0000000-0000-4000-8000-000000000003',
  missing: 'a0000000-0000-4000-8000-000000000004',
  noUrl: 'a0000000-0000-4000-8000-000000000005',
  deadTarget: 'a0000000-0000-4000-8000-000000000006',
};

function seedFor(targetUrl, deadUrl) {
  return {
    folders: [
      {
        name: 'Petstore',
        requests: [
          {
            id: IDS.createPet,
            name: 'Create pet',
            httpMethod: 'post',
            url: `${targetUrl}/pets`,
            contentType: 'JSON',
            body: '{"name":"Rex"}',
            headers: [{key: 'x-trace-id', value: 't-1'}],
            authMethod: 'Bearer Token',
            authBearerToken: 'tok-123',
          },
          {
            id: IDS.search,
            name: 'Search pets',
            httpMethod: 'POST',
            url: `${targetUrl}/pets/search`,
            contentType: 'x-www-form-urlencoded',
            formFields: [
              {key: 'species', value: 'cat'},
              {key: 'q', value: 'a b&c'},
            ],
            authMethod: 'API Key',
            authApiKey: 'x-api-key',
            authApiValue: 'k-9',
          },
          {
            id: IDS.deletePet,
            name: 'Delete pet',
            httpMethod: 'DELETE',
            url: `${targetUrl}/pets/42`,
            authMethod: 'Basic Auth',
            authUsername: 'admin',
            authPassword: 'hunter2',
          },
          {id: IDS.missing, name: 'Missing', url: `${targetUrl}/missing`},
          {id: IDS.noUrl, name: 'No URL', url: ''},
          {id: IDS.deadTarget, name: 'Dead target', url: `${deadUrl}/`},
        ],
      },
    ],
  };
}

function petstore(req) {
  if (req.method === 'POST' && req.url === '/pets') {
    return {
      status: 201,
      headers: {'Content-Type': 'application/json', 'X-Request-Id': 'abc'},
      body: '{"id":7}',
    };
  }
  if (req.url === '/missing') return {status: 404, body: 'no such pet'};
  return {status: 200, headers: {'Content-Type': 'application/json'}, body: '{"ok":true}'};
}

describe('send_request and read_response over stdio', () => {
  let session, client, workspace, target;
  const lastSeen = () => target.requests.at(-1);
  const storedResponse = async (id) => index(await workspace.state()).requests.get(id).response;

  before(async () => {
    target = await startTarget(petstore);
    const deadUrl = `http://127.0.0.1:${await freePort()}`;
    session = await stdioSession({seed: seedFor(target.url, deadUrl)});
    ({client, workspace} = session);
  });
  after(async () => {
    await session?.close();
    await target?.close();
  });

  it('has no response before the first send', async () => {
    assert.equal(await fails(client, 'read_response', {request_id: IDS.createPet}), 'not found');
  });

  it('sends method, body, stored headers and bearer auth, and summarises the answer', async () => {
    const result = await okJson(client, 'send_request', {request_id: IDS.createPet});
    assert.deepEqual(Object.keys(result), [
      'body',
      'response_time_ms',
      'size_bytes',
      'status',
      'status_code',
    ]);
    assert.equal(result.body, '{"id":7}');
    assert.equal(result.size_bytes, 8);
    assert.equal(result.status, '201 Created');
    assert.equal(result.status_code, 201);
    assert.equal(typeof result.response_time_ms, 'number');

    const seen = lastSeen();
    assert.equal(seen.method, 'POST');
    assert.equal(seen.url, '/pets');
    assert.equal(seen.body, '{"name":"Rex"}');
    assert.equal(seen.headers['content-type'], 'application/json');
    assert.equal(seen.headers['x-trace-id'], 't-1');
    assert.equal(seen.headers.authorization, 'Bearer tok-123');
  });

  it('reads the saved response back, as the stand-in stores it', async () => {
    const response = await okJson(client, 'read_response', {request_id: IDS.createPet});
    assert.deepEqual(Object.keys(response), [
      'id',
      'response',
      'responseStatus',
      'responseStatusCode',
      'responseTime',
      'responseSize',
      'responseHeaders',
    ]);
    assert.equal(response.response, '{"id":7}');
    assert.equal(response.responseStatus, '201 Created');
    assert.equal(response.responseStatusCode, 201);
    assert.equal(response.responseSize, 8);
    assert.equal(response.responseHeaders['X-Request-Id'], 'abc');

    const stored = await storedResponse(IDS.createPet);
    assert.equal(stored.id, response.id);
    assert.equal(stored.responseStatusCode, 201);
    assert.equal(stored.response, '{"id":7}');
  });

  it('sends URL Encoded form fields as the body, with API key auth', async () => {
    await okJson(client, 'send_request', {request_id: IDS.search});
    const seen = lastSeen();
    assert.equal(seen.method, 'POST');
    assert.equal(seen.headers['content-type'], 'application/x-www-form-urlencoded');
    assert.equal(seen.body, 'species=cat&q=a+b%26c');
    assert.equal(seen.headers['x-api-key'], 'k-9');
  });

  it('sends basic auth', async () => {
    await okJson(client, 'send_request', {request_id: IDS.deletePet});
    const seen = lastSeen();
    assert.equal(seen.method, 'DELETE');
    assert.equal(
        seen.headers.authorization,
        `Basic ${Buffer.from('admin:hunter2').toString('base64')}`,
    );
  });

  it('treats an error status from the target as a response, not a failure', async () => {
    const result = await okJson(client, 'send_request', {request_id: IDS.missing});
    assert.equal(result.status_code, 404);
    assert.equal(result.body, 'no such pet');
    const response = await okJson(client, 'read_response', {request_id: IDS.missing});
    assert.equal(response.responseStatusCode, 404);
    assert.equal(response.responseStatus, '404 Not Found');
  });

  it('refuses what cannot be sent and saves nothing', async () => {
    const cases = [
      [{request_id: IDS.noUrl}, /^cannot send request: url is empty$/],
      [{request_id: IDS.deadTarget}, /^request failed: .+/],
      [{request_id: 'no-such-id'}, /^failed to load request: not found$/],
      [{request_id: '  '}, /^request id is required$/],
    ];
    for (const [args, text] of cases) {
      assert.match(await fails(client, 'send_request', args), text, JSON.stringify(args));
    }
    assert.equal(await storedResponse(IDS.noUrl), undefined);
    assert.equal(await storedResponse(IDS.deadTarget), undefined);
  });

  it('sends without auth while Secret Access is off, since the app hides it', async () => {
    await workspace.setPermissions({secretAccess: false});
    try {
      await okJson(client, 'send_request', {request_id: IDS.createPet});
    } finally {
      await workspace.setPermissions({secretAccess: true});
    }
    const seen = lastSeen();
    assert.equal(seen.headers.authorization, undefined);
    assert.equal(seen.headers['x-trace-id'], 't-1');
  });
});
