// A short scripted agent session against a running corvan-mcp in HTTP mode,
// with the official MCP client: each tool call is printed with an excerpt of
// its result. scripts/run.sh starts the stand-in and the server, then this.
//
//   node demo.mjs --url http://127.0.0.1:7878/sse --token-file ~/.corvan/mcp.token
import {readFile} from 'node:fs/promises';
import {parseArgs} from 'node:util';

import {connectSse, startTarget} from './lib/harness.mjs';

const {values: opts} = parseArgs({
  options: {
    url: {type: 'string', default: 'http://127.0.0.1:7878/sse'},
    'token-file': {type: 'string'},
  },
});
if (!opts['token-file']) {
  console.error('usage: node demo.mjs --url URL --token-file FILE');
  process.exit(2);
}

const EXCERPT = 160;
let stepNo = 0;

const shortId = (v) =>
    typeof v === 'string' && /^[0-9a-f]{8}-[0-9a-f-]{27}$/.test(v) ? `${v.slice(0, 8)}…` : v;

function showArgs(args) {
  const parts = Object.entries(args).map(([k, v]) => `${k}=${JSON.stringify(shortId(v))}`);
  return parts.join(' ');
}

function cut(text, limit = EXCERPT) {
  const flat = text.replace(/\s*\n\s*/g, ' ⏎ ');
  return flat.length > limit ? `${flat.slice(0, limit)}…` : flat;
}

// Calls one tool, prints the call and `describe(result)` (lines of text), and
// returns the result text; an error result ends the demo.
async function step(client, name, args, describe = (text) => [cut(text)]) {
  stepNo += 1;
  console.log(`\n[${stepNo}] ${name} ${showArgs(args)}`.trimEnd());
  const result = await client.callTool({name, arguments: args});
  const text = result.content[0]?.text ?? '';
  if (result.isError) {
    console.log(`    error: ${text}`);
    throw new Error(`${name} failed: ${text}`);
  }
  for (const line of describe(text)) console.log(`    ${line}`);
  return text;
}

function folderTree(text) {
  const folders = JSON.parse(text);
  const depth = (f) => (f.parentId ? 1 + depth(folders.find((p) => p.id === f.parentId)) : 0);
  return folders.map((f) => `${'  '.repeat(depth(f))}📁 ${f.name}`);
}

const endpointLines = (text) =>
    JSON.parse(text).map((e) => `${e.httpMethod.padEnd(6)} ${e.name}  ${e.url}`);

function sendSummary(text) {
  const r = JSON.parse(text);
  return [
    `${r.status} · ${r.response_time_ms.toFixed(1)} ms · ${r.size_bytes} bytes`,
    `body: ${cut(r.body)}`
  ];
}

function pets(req) {
  const all = [
    {id: 1, name: 'Rex', tag: 'dog'},
    {id: 2, name: 'Tom', tag: 'cat'},
  ];
  const json = (status, body) => ({
    status,
    headers: {'Content-Type': 'application/json'},
    body: JSON.stringify(body),
  });
  const url = new URL(req.url, 'http://x');
  if (url.pathname === '/pets')
    return json(200, all.slice(0, Number(url.searchParams.get('limit')) || 10));
  const m = url.pathname.match(/^\/pets\/(\d+)$/);
  if (m) {
    const pet = all.find((p) => p.id === Number(m[1]));
    return pet ? json(200, pet) : json(404, {error: 'no such pet'});
  }
  return json(404, {error: 'not found'});
}

async function main() {
  const token = await readFile(opts['token-file'], 'utf8');
  const api = await startTarget(pets);
  console.log(`A tiny pet API for the requests to hit: ${api.url}`);
  console.log(`Connecting the official MCP client to ${opts.url} with the bearer token from ${
      opts['token-file']}`);
  const client = await connectSse(opts.url, token, {clientName: 'corvan-demo'});
  try {
    const info = client.getServerVersion();
    const {tools} = await client.listTools();
    console.log(`Connected to ${info.name} ${info.version}; ${tools.length} tools: ${
        tools.map((t) => t.name).join(', ')}`);

    const folders = JSON.parse(await step(client, 'list_folders', {}, folderTree));
    const petstore = folders.find((f) => f.name === 'Petstore API');
    const endpoints =
        JSON.parse(await step(client, 'read_folder', {folder_id: petstore.id}, endpointLines));
    const listPets = endpoints.find((e) => e.name === 'List pets');

    await step(
        client, 'modify_request', {request_id: listPets.id, url: `${api.url}/pets?limit=10`});
    await step(client, 'send_request', {request_id: listPets.id}, sendSummary);
    await step(client, 'read_response', {request_id: listPets.id}, (text) => {
      const r = JSON.parse(text);
      return [`saved in Corvan: ${r.responseStatus}, ${r.responseSize} bytes, headers ${
          Object.keys(r.responseHeaders).join(', ')}`];
    });
    await step(
        client, 'read_docker_logs', {lines: '3'}, (text) => text.split('\n').filter(Boolean));

    const smoke = JSON.parse(
        await step(
            client, 'create_folder', {name: 'Smoke tests', parent_folder_name: 'Petstore API'}),
    );
    const getPet = JSON.parse(
        await step(
            client, 'create_request',
            {folder_id: smoke.id, name: 'GetPet', url: `${api.url}/pets/1`}),
    );
    await step(client, 'send_request', {request_id: getPet.id}, sendSummary);
    await step(client, 'rename_item', {request_id: getPet.id, name: 'GetPetById'});

    const envs = JSON.parse(
        await step(
            client, 'list_environments', {},
            (text) => [JSON.parse(text).map((e) => e.name).join(', ')]),
    );
    const local = envs.find((e) => e.name === 'Local');
    await step(
        client, 'create_variable', {environment_id: local.id, key: 'petstoreUrl', value: api.url});
    await step(client, 'read_environment', {environment_id: local.id}, (text) => {
      const env = JSON.parse(text);
      return [`${env.name}: variables ${Object.keys(env.variables).join(', ')}`];
    });
    console.log(`\nDone: ${stepNo} tool calls, all answered.`);
  } finally {
    await client.close();
    await api.close();
  }
}

main().catch((err) => {
  console.error(`demo failed: ${err.message}`);
  process.exit(1);
});
