// Forwards every request to corvan-mcp with the bearer token added, for a
// client that cannot send headers of its own (the conformance runner). Host,
// Origin and everything else pass unchanged, so the server's own checks see
// what the client sent.
//
// Usage: CORVAN_MCP_TOKEN=... node token_proxy.mjs http://127.0.0.1:PORT
// Prints "listening on http://127.0.0.1:PORT" once it accepts connections.
import http from 'node:http';

const target = new URL(process.argv[2]);
const token = process.env.CORVAN_MCP_TOKEN;
if (!token) {
  console.error('CORVAN_MCP_TOKEN is not set');
  process.exit(2);
}

const proxy = http.createServer((req, res) => {
  const upstream = http.request(
    {
      host: target.hostname,
      port: target.port,
      method: req.method,
      path: req.url,
      headers: { ...req.headers, authorization: `Bearer ${token}` },
    },
    (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
    },
  );
  upstream.on('error', (err) => {
    if (!res.headersSent) res.writeHead(502, { 'content-type': 'text/plain' });
    res.end(`proxy: ${err.message}\n`);
  });
  req.pipe(upstream);
});

proxy.listen(0, '127.0.0.1', () => {
  console.log(`listening on http://127.0.0.1:${proxy.address().port}`);
});
