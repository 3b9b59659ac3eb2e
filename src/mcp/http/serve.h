#pragma once

// HTTP mode: MCP over HTTP on 127.0.0.1, with Server-Sent Events (/sse and
// /message) and Streamable HTTP (/mcp), behind a bearer token.
#include <chrono>
#include <cstddef>
#include <cstdint>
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

  // Bounds that hold for every local process, token or not. Open event
  // streams and requests waiting on their tool call have no deadline.
  // A request head must be whole this long after accept, or after its first
  // byte on a kept-alive connection.
  std::chrono::milliseconds headDeadline{10000};
  // A request body must be whole this long after its head.
  std::chrono::milliseconds bodyDeadline{30000};
  // A kept-alive connection waits this long for its next request.
  std::chrono::milliseconds idleLimit{120000};
  // Largest request head (request line and fields); past it, 431.
  std::uint32_t headLimit = 64 << 10;
  // Open connections; one more is closed as soon as it is accepted. 1,000
  // event streams fit with room to spare.
  std::size_t connectionLimit = 4096;
  // Answers waiting to be written on one event stream, in bytes, beside the
  // count of 100; past either the answer is dropped as from a full queue.
  std::size_t streamBacklog = std::size_t{64} << 20;
  // For tests: called after each accept; an errno value it returns fails
  // that accept as if the system had.
  std::function<int()> acceptFault;
  // Called once the listener is bound and the listening line is written.
  std::function<void(const std::string& baseURL)> onListening;
};

// Serves until `ctx` is stopped, then shuts down gracefully; fails when the
// token or the port cannot be had, or when connections are still busy at the
// shutdown limit. A failing accept is retried, never the end of serving.
util::Status startHTTP(util::StopToken ctx, Server& core, const HttpOptions& options);

}  // namespace mcp::http
