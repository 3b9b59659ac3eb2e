// A user's collection journey over stdio: build a folder tree, create and
// modify requests (form fields, auth with Secret Access on and off), then
// move, rename and delete. Each step checks the tool's answer and what the
// stand-in holds afterwards.
import assert from 'node:assert/strict';
import {after, before, describe, it} from 'node:test';

import {fails, index, ok, okJson, stdioSession} from './lib/harness.mjs';

const FORBIDDEN = 'server error 403: Forbidden';

describe('collections over stdio', () => {
  let session, client, workspace;
  const ids = {};

  const state = async () => index(await workspace.state());
  const folderOf = async (requestId) => (await state()).requests.get(requestId)?.folderId;

  before(async () => {
    session = await stdioSession({seed: {}});
    ({client, workspace} = session);
  });
  after(() => session?.close());

  describe('folder tree', () => {
    it('creates a root folder with the default icon', async () => {
      const folder = await okJson(client, 'create_folder', {name: 'Shop API'});
      assert.deepEqual(Object.keys(folder), ['id', 'name', 'icon', 'parentId']);
      assert.equal(folder.name, 'Shop API');
      assert.equal(folder.icon, 'folder');
      assert.equal(folder.parentId, null);
      ids.shop = folder.id;
    });

    it('nests folders by parent id and by parent name', async () => {
      const orders = await okJson(client, 'create_folder', {
        name: 'Orders',
        icon: 'cart',
        parent_folder_id: ids.shop,
      });
      assert.equal(orders.parentId, ids.shop);
      assert.equal(orders.icon, 'cart');
      ids.orders = orders.id;

      // The name lookup ignores case and surrounding blanks.
      const payments = await okJson(client, 'create_folder', {
        name: 'Payments',
        parent_folder_name: '  shop api ',
      });
      assert.equal(payments.parentId, ids.shop);
      ids.payments = payments.id;

      const refunds = await okJson(client, 'create_folder', {
        name: 'Refunds',
        parent_folder_name: 'Payments',
      });
      assert.equal(refunds.parentId, ids.payments);
      ids.refunds = refunds.id;
    });

    it('lists the tree flat and the stand-in holds it nested', async () => {
      const listed = await okJson(client, 'list_folders');
      assert.deepEqual(
          listed.map((f) => [f.name, f.parentId]),
          [
            ['Shop API', null],
            ['Orders', ids.shop],
            ['Payments', ids.shop],
            ['Refunds', ids.payments],
          ],
      );
      const raw = await workspace.state();
      assert.deepEqual(
          raw.folders.map(
              (f) => [f.name, f.folders.map((g) => [g.name, g.folders.map((h) => h.name)])]),
          [['Shop API', [['Orders', []], ['Payments', ['Refunds']]]]],
      );
    });

    it('refuses an ambiguous or unknown parent name and creates nothing', async () => {
      ids.rootOrders = (await okJson(client, 'create_folder', {name: 'orders'})).id;
      const before = (await state()).folders.size;
      assert.equal(
          await fails(client, 'create_folder', {name: 'Archive', parent_folder_name: 'ORDERS'}),
          'multiple folders found with name "ORDERS" — provide parent_folder_id instead',
      );
      assert.equal(
          await fails(client, 'create_folder', {name: 'Archive', parent_folder_name: 'Nope'}),
          'no folder found with name "Nope"',
      );
      assert.equal(
          await fails(client, 'create_folder', {name: 'Archive', parent_folder_id: 'no-such-id'}),
          'failed to create folder: server error 404: Not Found',
      );
      assert.equal((await state()).folders.size, before);
    });
  });

  describe('requests', () => {
    it('creates a request with GET by default and lists it in its folder', async () => {
      const endpoint = await okJson(client, 'create_request', {
        folder_id: ids.orders,
        name: 'ListOrders',
        url: 'http://127.0.0.1:9/orders',
      });
      assert.equal(endpoint.name, 'ListOrders');
      assert.equal(endpoint.httpMethod, 'GET');
      assert.equal(endpoint.url, 'http://127.0.0.1:9/orders');
      assert.equal(endpoint.endpointModel, 'http');
      ids.list = endpoint.id;

      const inFolder = await okJson(client, 'read_folder', {folder_id: ids.orders});
      assert.deepEqual(inFolder, [endpoint]);
      assert.equal(await folderOf(ids.list), ids.orders);
    });

    it('stores URL Encoded requests with their form fields', async () => {
      const endpoint = await okJson(client, 'create_request', {
        folder_id: ids.orders,
        name: 'SearchOrders',
        http_method: 'POST',
        url: 'http://127.0.0.1:9/orders/search',
        content_type: 'URL Encoded',
        form_fields: [
          {key: 'status', value: 'open'},
          {key: 'q', value: 'a b&c'},
        ],
      });
      ids.search = endpoint.id;
      const stored = (await state()).requests.get(ids.search);
      assert.equal(stored.httpMethod, 'POST');
      assert.equal(stored.contentType, 'x-www-form-urlencoded');
      assert.deepEqual(stored.formFields, [
        {key: 'status', value: 'open'},
        {key: 'q', value: 'a b&c'},
      ]);
    });

    it('stores auth fields while Secret Access is on', async () => {
      const endpoint = await okJson(client, 'create_request', {
        folder_id: ids.payments,
        name: 'ChargeCard',
        http_method: 'POST',
        url: 'http://127.0.0.1:9/charges',
        content_type: 'JSON',
        body: '{"amount":5}',
        auth_method: 'Bearer Token',
        auth_bearer_token: 'tok-1',
      });
      ids.charge = endpoint.id;
      const stored = (await state()).requests.get(ids.charge);
      assert.equal(stored.body, '{"amount":5}');
      assert.equal(stored.contentType, 'JSON');
      assert.equal(stored.authMethod, 'Bearer Token');
      assert.equal(stored.authBearerToken, 'tok-1');
      assert.equal(stored.authPassword, null);
    });

    it('refuses auth fields while Secret Access is off, and keeps what was stored', async () => {
      await workspace.setPermissions({secretAccess: false});
      try {
        const before = (await state()).requests.size;
        assert.equal(
            await fails(client, 'create_request', {
              folder_id: ids.payments,
              name: 'RefundCard',
              auth_method: 'API Key',
              auth_api_key: 'X-Api-Key',
              auth_api_value: 'secret',
            }),
            `failed to create request: ${FORBIDDEN}`,
        );
        assert.equal((await state()).requests.size, before);

        assert.equal(
            await fails(
                client, 'modify_request', {request_id: ids.charge, auth_bearer_token: 'tok-2'}),
            FORBIDDEN,
        );
        assert.equal((await state()).requests.get(ids.charge).authBearerToken, 'tok-1');

        // Without auth fields the same request is created.
        const plain = await okJson(client, 'create_request', {
          folder_id: ids.payments,
          name: 'RefundCard',
        });
        assert.equal((await state()).requests.get(plain.id).name, 'RefundCard');
        ids.refund = plain.id;
      } finally {
        await workspace.setPermissions({secretAccess: true});
      }
      assert.equal(
          await ok(client, 'modify_request', {request_id: ids.charge, auth_bearer_token: 'tok-2'}),
          'request updated successfully',
      );
      assert.equal((await state()).requests.get(ids.charge).authBearerToken, 'tok-2');
    });

    it('modifies only the fields given', async () => {
      assert.equal(
          await ok(client, 'modify_request', {
            request_id: ids.list,
            http_method: ' patch ',
            url: 'http://127.0.0.1:9/v2/orders',
            body: '{}',
            content_type: 'JSON',
          }),
          'request updated successfully',
      );
      const stored = (await state()).requests.get(ids.list);
      assert.equal(stored.name, 'ListOrders');
      assert.equal(stored.httpMethod, 'PATCH');
      assert.equal(stored.url, 'http://127.0.0.1:9/v2/orders');
      assert.equal(stored.body, '{}');
      assert.equal(stored.contentType, 'JSON');
      assert.equal(stored.authMethod, null);
    });

    it('replaces the form fields as a whole', async () => {
      await ok(client, 'modify_request', {
        request_id: ids.search,
        form_fields: [{key: 'page', value: '2'}],
      });
      const stored = (await state()).requests.get(ids.search);
      assert.deepEqual(stored.formFields, [{key: 'page', value: '2'}]);
      assert.equal(stored.contentType, 'x-www-form-urlencoded');
    });

    it('refuses bad modifications and changes nothing', async () => {
      const before = await workspace.state();
      const cases = [
        [
          {request_id: ids.list, http_method: 'FETCH'},
          'invalid http_method "FETCH" — must be one of GET, POST, PUT, PATCH, DELETE, HEAD, OPTIONS',
        ],
        [{request_id: ids.list}, 'no fields provided to update'],
        [{url: 'http://x'}, 'request id is required'],
        [{request_id: 'no-such-id', url: 'http://x'}, 'server error 404: Not Found'],
      ];
      for (const [args, text] of cases) {
        assert.equal(await fails(client, 'modify_request', args), text, JSON.stringify(args));
      }
      assert.deepEqual(await workspace.state(), before);
    });
  });

  describe('move, rename and delete', () => {
    it('moves a request to another folder', async () => {
      assert.equal(
          await ok(client, 'move_items', {
            request_id: ids.search,
            folder_id: ids.orders,
            target_folder_id: ids.refunds,
          }),
          '{"message":"request moved successfully"}',
      );
      assert.equal(await folderOf(ids.search), ids.refunds);
      const left = await okJson(client, 'read_folder', {folder_id: ids.orders});
      assert.deepEqual(
          left.map((e) => e.name),
          ['ListOrders'],
      );
    });

    it('refuses a request move from a folder that does not hold it', async () => {
      assert.equal(
          await fails(client, 'move_items', {
            request_id: ids.list,
            folder_id: ids.payments,
            target_folder_id: ids.refunds,
          }),
          'failed to move request: server error 404: Not Found',
      );
      assert.equal(await folderOf(ids.list), ids.orders);
    });

    it('moves a folder to the root and back, never below itself', async () => {
      assert.equal(
          await ok(client, 'move_items', {folder_id: ids.payments}),
          '{"message":"folder moved successfully"}',
      );
      let folders = (await state()).folders;
      assert.equal(folders.get(ids.payments).parentId, null);
      assert.equal(folders.get(ids.refunds).parentId, ids.payments);

      assert.equal(
          await fails(
              client, 'move_items', {folder_id: ids.payments, target_folder_id: ids.refunds}),
          'failed to move folder: server error 409: Conflict',
      );
      assert.equal((await state()).folders.get(ids.payments).parentId, null);

      await ok(client, 'move_items', {folder_id: ids.payments, target_folder_id: ids.shop});
      folders = (await state()).folders;
      assert.equal(folders.get(ids.payments).parentId, ids.shop);
    });

    it('renames requests and folders', async () => {
      assert.equal(
          await ok(client, 'rename_item', {request_id: ids.list, name: 'ListAllOrders'}),
          'request renamed successfully',
      );
      assert.equal(
          await ok(client, 'rename_item', {folder_id: ids.orders, name: 'Order Book'}),
          'folder renamed successfully',
      );
      const s = await state();
      assert.equal(s.requests.get(ids.list).name, 'ListAllOrders');
      assert.equal(s.folders.get(ids.orders).name, 'Order Book');

      const cases = [
        [
          {request_id: ids.list, folder_id: ids.orders, name: 'X'},
          'provide either request_id or folder_id, not both'
        ],
        [{request_id: ids.list, name: '  '}, 'name is required'],
        [{name: 'X'}, 'either request_id or folder_id is required'],
        [
          {folder_id: 'no-such-id', name: 'X'},
          'failed to rename folder: server error 404: Not Found'
        ],
      ];
      for (const [args, text] of cases) {
        assert.equal(await fails(client, 'rename_item', args), text, JSON.stringify(args));
      }
      assert.equal((await state()).requests.get(ids.list).name, 'ListAllOrders');
    });

    it('deletes a request, once', async () => {
      assert.equal(
          await ok(client, 'delete_request', {request_id: ids.refund}),
          '{"message":"request deleted successfully"}',
      );
      assert.equal((await state()).requests.has(ids.refund), false);
      assert.equal(
          await fails(client, 'delete_request', {request_id: ids.refund}),
          'failed to delete request: not found',
      );
    });

    it('deletes a folder with its subfolders and their requests', async () => {
      // Payments holds ChargeCard and the subfolder Refunds with SearchOrders.
      assert.equal(
          await ok(client, 'delete_folder', {folder_id: ids.payments}),
          '{"message":"folder deleted successfully"}',
      );
      const s = await state();
      assert.deepEqual([...s.folders.keys()].sort(), [ids.shop, ids.orders, ids.rootOrders].sort());
      assert.deepEqual([...s.requests.keys()], [ids.list]);
      assert.equal(
          await fails(client, 'read_folder', {folder_id: ids.refunds}),
          'failed to read folder: not found',
      );
      assert.equal(await fails(client, 'delete_folder', {}), 'folder_id is required');
    });
  });
});
