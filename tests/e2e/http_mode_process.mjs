// Starts the workspace stand-in and corvan-mcp in HTTP mode for a test, each
// in a fresh home folder, and stops both when the test is done.
import { spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { mkdtemp, rm } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const ROOT = path.resolve(import.meta.dirname, '..', '..');
const BUILD_DIR = process.env.BUILD_DIR ?? path.join(ROOT, 'build');
export const MCP_BINARY = process.env.CORVAN_MCP_BIN ?? path.join(BUILD_DIR, 'src', 'corvan-mcp');
export const SIM_BINARY =
  process.env.CORVAN_SIM_BIN ?? path.join(BUILD_DIR, 'tools', 'workspace_sim', 'corvan-workspace-sim');

// A loopback port that nothing listens on right now.
export async function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// Resolves with the first match of `pattern` in what `stream` prints; rejects
// when the process ends first or nothing matches in time.
function waitForLine(child, stream, pattern, what) {
  return new Promise((resolve, reject) => {
    let seen = '';
    const timer = setTimeout(() => finish(new Error(`${what}: no start line in 10 s:\n${seen}`)), 10_000);
    const onData = (chunk) => {
      seen += chunk;
      const match = seen.match(pattern);
      if (match) finish(null, match);
    };
    const onExit = (code) => finish(new Error(`${what} ended with ${code} before it listened:\n${seen}`));
    function finish(err, match) {
      clearTimeout(timer);
      stream.off('data', onData);
      child.off('exit', onExit);
      if (err) reject(err);
      else resolve(match);
    }
    stream.setEncoding('utf8');
    stream.on('data', onData);
    child.on('exit', onExit);
  });
}

function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    child.once('exit', () => resolve());
    child.kill('SIGTERM');
  });
}

// The stand-in and corvan-mcp -mode http with a token of its own. Gives the
// MCP endpoint URL, the token, and stop().
export async function startHttpMode() {
  const home = await mkdtemp(path.join(os.tmpdir(), 'corvan-e2e-'));
  const env = { ...process.env, HOME: home };
  const children = [];
  const stop = async () => {
    await Promise.all(children.map(stopChild));
    await rm(home, { recursive: true, force: true });
  };
  try {
    const sim = spawn(SIM_BINARY, ['--home', home], { env, stdio: ['ignore', 'pipe', 'inherit'] });
    children.push(sim);
    await waitForLine(sim, sim.stdout, /listening on 127\.0\.0\.1:(\d+)/, 'workspace stand-in');

    const port = await freePort();
    const token = randomUUID();
    const mcp = spawn(MCP_BINARY, ['-mode', 'http', '-port', String(port), '-token', token], {
      env,
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    children.push(mcp);
    await waitForLine(mcp, mcp.stderr, /listening on (http:\/\/127\.0\.0\.1:\d+)/, 'corvan-mcp');
    mcp.stderr.resume();
    return { url: new URL(`http://127.0.0.1:${port}/mcp`), token, stop };
  } catch (err) {
    await stop();
    throw err;
  }
}
