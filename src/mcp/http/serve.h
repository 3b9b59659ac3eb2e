#pragma once

// HTTP mode: MCP over HTTP on 127.0.0.1, with Server-Sent Events (/sse and
// /message) and Streamable HTTP (/mcp), behind a bearer token.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "util/result.h"
#include "util/stop.h"

namespace mcp {
class Server;
}

namespace mcp::http {

struct HttpOptions {
  // Port on 127.0.0.1: decimal digits or a TCP service name.
  std::string port = "7878";
  // Access token; when empty one is generated and left in ~/.corvan/mcp.token.
  std::string token;
  // Largest request body read; a tool call with a big stored body must fit.
  std::size_t bodyLimit = std::size_t{8} << 20;
  // Threads that run tool calls: handlers block on the network, so they never
  // run on the thread that serves the sockets.
  std::size_t workers = 16;
  // Tool calls waiting for a worker; past this, the posting connection waits.
  std::size_t callQueue = 256;
  // How long a graceful shutdown waits for open connections to finish.
  std::chrono::milliseconds shutdownLimit{5000};
  // Called once the listener is bound and the listening line is written.
  std::function<void(const std::string& baseURL)> onListening;
};

// Serves until a listener failure, or until `ctx` is stopped (then shuts
// down gracefully).
util::Status startHTTP(util::StopToken ctx, Server& core, const HttpOptions& options);

}  // namespace mcp::http
