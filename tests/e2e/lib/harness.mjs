// Processes and clients for the end-to-end suite: the workspace stand-in in a
// temporary HOME, corvan-mcp over stdio or HTTP/SSE driven by the official MCP
// client, and a small local HTTP target for send_request.
import {Client} from '@modelcontextprotocol/sdk/client/index.js';
import {SSEClientTransport} from '@modelcontextprotocol/sdk/client/sse.js';
import {StdioClientTransport} from '@modelcontextprotocol/sdk/client/stdio.js';
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import {once} from 'node:events';
import {accessSync, constants} from 'node:fs';
import {mkdtemp, readFile, rm, writeFile} from 'node:fs/promises';
import http from 'node:http';
import net from 'node:net';
import {tmpdir} from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');

export const MCP_BIN = process.env.CORVAN_MCP_BIN || path.join(ROOT, 'build/src/corvan-mcp');
export const SIM_BIN =
    process.env.CORVAN_SIM_BIN || path.join(ROOT, 'build/tools/workspace_sim/corvan-workspace-sim');
export const DEMO_SEED = path.join(ROOT, 'tools/workspace_sim/demo-seed.json');

const START_TIMEOUT_MS = 10_000;

// Sanitizer settings pass on to corvan-mcp, so the suite can run against
// the sanitizer builds (scripts/test.sh does).
const SANITIZER_ENV = Object.fromEntries(
    Object.entries(process.env).filter(([name]) => /^(ASAN|UBSAN|LSAN)_OPTIONS$/.test(name)));

// The path of a built program, or a clear error naming the way to build it.
function program(file, variable) {
  try {
    accessSync(file, constants.X_OK);
  } catch {
    throw new Error(`${file} is missing: build it (scripts/build.sh) or set ${variable}`);
  }
  return file;
}

// Every child started here, so none outlives the test process even when a
// test fails before its cleanup runs.
const children = new Set();
process.on('exit', () => {
  for (const child of children) child.kill('SIGKILL');
});

function track(child) {
  children.add(child);
  child.once('exit', () => children.delete(child));
  return child;
}

async function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = once(child, 'exit');
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 3000);
  await exited;
  clearTimeout(timer);
}

// Resolves with the first match of `pattern` in the text of `stream`; rejects
// when the child exits first or nothing matches in time.
function waitForLine(child, stream, pattern, what) {
  return new Promise((resolve, reject) => {
    let seen = '';
    const onData = (chunk) => {
      seen += chunk;
      const m = seen.match(pattern);
      if (m) finish(null, m);
    };
    const onExit = (code, signal) =>
        finish(new Error(`${what} exited (${code ?? signal}) before it was ready:\n${seen}`));
    const timer = setTimeout(
        () => finish(new Error(`${what} was not ready after ${START_TIMEOUT_MS} ms:\n${seen}`)),
        START_TIMEOUT_MS,
    );
    function finish(err, m) {
      clearTimeout(timer);
      stream.off('data', onData);
      child.off('exit', onExit);
      if (err)
        reject(err);
      else
        resolve(m);
    }
    stream.setEncoding('utf8');
    stream.on('data', onData);
    child.once('exit', onExit);
  });
}

export async function makeHome(prefix = 'corvan-e2e-') {
  return mkdtemp(path.join(tmpdir(), prefix));
}

export async function removeHome(home) {
  await rm(home, {recursive: true, force: true});
}

// A free loopback port (the kernel's pick; released again before use).
export async function freePort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const {port} = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

// The workspace stand-in, serving `seed` (an object, or a path to a seed
// file) with HOME/.corvan/config and api.token written under `home`.
export async function startWorkspace({home, seed, args = []}) {
  const simArgs = ['--home', home, ...args];
  if (seed !== undefined) {
    let seedPath = seed;
    if (typeof seed !== 'string') {
      seedPath = path.join(home, 'seed.json');
      await writeFile(seedPath, JSON.stringify(seed));
    }
    simArgs.push('--seed', seedPath);
  }
  const child = track(
      spawn(program(SIM_BIN, 'CORVAN_SIM_BIN'), simArgs, {stdio: ['ignore', 'pipe', 'pipe']}));
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (d) => (stderr += d));
  let match;
  try {
    match = await waitForLine(child, child.stdout, /listening on 127\.0\.0\.1:(\d+)/, 'stand-in');
  } catch (err) {
    throw new Error(`${err.message}\n${stderr}`);
  }
  child.stdout.resume();
  const port = Number(match[1]);
  const token = (await readFile(path.join(home, '.corvan', 'api.token'), 'utf8')).trim();
  return new Workspace(child, home, port, token);
}

export class Workspace {
  constructor(child, home, port, token) {
    this.child = child;
    this.home = home;
    this.port = port;
    this.token = token;
    this.baseUrl = `http://127.0.0.1:${port}`;
  }

  // One call to the stand-in's API with its token; returns status and JSON.
  async api(method, urlPath, body) {
    const init = {method, headers: {Authorization: `Bearer ${this.token}`}};
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const res = await fetch(this.baseUrl + urlPath, init);
    const text = await res.text();
    return {status: res.status, json: text ? JSON.parse(text) : undefined};
  }

  // The whole workspace in the seed format, with the permissions.
  async state() {
    const {status, json} = await this.api('GET', '/_sim/state');
    assert.equal(status, 200, 'GET /_sim/state');
    return json;
  }

  async setPermissions(switches) {
    const {status, json} = await this.api('POST', '/_sim/permissions', switches);
    assert.equal(status, 200, 'POST /_sim/permissions');
    return json;
  }

  async stop() {
    await stopChild(this.child);
  }
}

// corvan-mcp over stdio with the given HOME, connected with the official client.
export async function connectStdio(home, {clientName = 'corvan-e2e'} = {}) {
  const transport = new StdioClientTransport({
    command: program(MCP_BIN, 'CORVAN_MCP_BIN'),
    args: ['-mode', 'stdio'],
    env: {HOME: home, ...SANITIZER_ENV},
    // The server's diagnostics show up beside the test output.
    stderr: 'inherit',
  });
  const client = new Client({name: clientName, version: '1.0.0'});
  await client.connect(transport);
  return client;
}

// corvan-mcp in HTTP mode with the given HOME on a free port; without a
// `token` it generates one and leaves it in HOME/.corvan/mcp.token.
export async function startHttpServer(home, {token} = {}) {
  for (let attempt = 1;; attempt++) {
    const port = await freePort();
    const args = ['-mode', 'http', '-port', String(port)];
    if (token !== undefined) args.push('-token', token);
    const child = track(
        spawn(program(MCP_BIN, 'CORVAN_MCP_BIN'), args, {
          env: {HOME: home, PATH: process.env.PATH ?? '/usr/bin:/bin', ...SANITIZER_ENV},
          stdio: ['ignore', 'ignore', 'pipe'],
        }),
    );
    let stderr = '';
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (d) => (stderr += d));
    try {
      const m = await waitForLine(
          child,
          child.stderr,
          /corvan-core MCP server listening on (http:\/\/127\.0\.0\.1:\d+)\n/,
          'corvan-mcp -mode http',
      );
      const base = m[1];
      const tokenFile = path.join(home, '.corvan', 'mcp.token');
      const used = token ?? (await readFile(tokenFile, 'utf8'));
      return {
        child,
        port,
        base,
        sseUrl: `${base}/sse`,
        token: used,
        tokenFile,
        stderr: () => stderr,
        stop: () => stopChild(child),
      };
    } catch (err) {
      // Another process may have taken the port between pick and bind.
      if (attempt < 5 && /failed to bind port/.test(err.message)) continue;
      throw err;
    }
  }
}

// The official SSE client transport with the bearer token on the stream
// request and on every posted message.
export function sseTransport(sseUrl, token) {
  const authorization = `Bearer ${token}`;
  return new SSEClientTransport(new URL(sseUrl), {
    requestInit: {headers: {Authorization: authorization}},
    eventSourceInit: {
      fetch: (url, init) => {
        const headers = new Headers(init?.headers);
        headers.set('Authorization', authorization);
        return fetch(url, {...init, headers});
      },
    },
  });
}

export async function connectSse(sseUrl, token, {clientName = 'corvan-e2e-sse'} = {}) {
  const client = new Client({name: clientName, version: '1.0.0'});
  await client.connect(sseTransport(sseUrl, token));
  return client;
}

// A local HTTP target that records each request and answers with `respond`
// (req, body) => {status, headers, body}; the default echoes a small JSON.
export async function startTarget(respond) {
  const requests = [];
  const server = http.createServer(async (req, res) => {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const body = Buffer.concat(chunks).toString('utf8');
    requests.push({method: req.method, url: req.url, headers: req.headers, body});
    const answer = respond ?
        respond(req, body) :
        {status: 200, headers: {'Content-Type': 'application/json'}, body: '{"ok":true}'};
    res.writeHead(answer.status, answer.headers ?? {});
    res.end(answer.body ?? '');
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const {port} = server.address();
  return {
    port,
    url: `http://127.0.0.1:${port}`,
    requests,
    close: async () => {
      server.closeAllConnections();
      server.close();
      await once(server, 'close');
    },
  };
}

// Calls a tool and checks the result's shape: one text item, and an error
// flag only on failure.
export async function callTool(client, name, args = {}) {
  const result = await client.callTool({name, arguments: args});
  assert.equal(result.content.length, 1, `${name}: one content item`);
  assert.equal(result.content[0].type, 'text', `${name}: a text item`);
  return {text: result.content[0].text, isError: result.isError === true};
}

// The text of a successful call.
export async function ok(client, name, args = {}) {
  const {text, isError} = await callTool(client, name, args);
  assert.equal(isError, false, `${name} failed: ${text}`);
  return text;
}

// The parsed JSON text of a successful call.
export async function okJson(client, name, args = {}) {
  return JSON.parse(await ok(client, name, args));
}

// The text of a call that must fail.
export async function fails(client, name, args = {}) {
  const {text, isError} = await callTool(client, name, args);
  assert.equal(isError, true, `${name} should have failed but answered: ${text}`);
  return text;
}

// Looks up folders and requests in a /_sim/state answer by id.
export function index(state) {
  const folders = new Map();
  const requests = new Map();
  const walk = (list, parentId) => {
    for (const f of list ?? []) {
      folders.set(f.id, {...f, parentId});
      for (const r of f.requests ?? []) requests.set(r.id, {...r, folderId: f.id});
      walk(f.folders, f.id);
    }
  };
  walk(state.folders, null);
  return {folders, requests};
}

export function environmentById(state, id) {
  return state.environments.find((e) => e.id === id);
}

// A stand-in and a stdio client with a fresh HOME, torn down by `close`.
export async function stdioSession({seed, simArgs} = {}) {
  const home = await makeHome();
  const workspace = await startWorkspace({home, seed, args: simArgs});
  const client = await connectStdio(home);
  return {
    home,
    workspace,
    client,
    close: async () => {
      await client.close().catch(() => {});
      await workspace.stop();
      await removeHome(home);
    },
  };
}
