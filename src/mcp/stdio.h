#pragma once

#include <cstddef>

#include "util/result.h"
#include "util/stop.h"

namespace mcp {

class Server;

struct StdioOptions {
  int inFd = 0;
  int outFd = 1;
  std::size_t workers = 5;
  std::size_t queueCapacity = 100;
};

// Serves one JSON-RPC message per line until the input ends. Tool calls run
// on the worker pool; everything else is answered by the reader in order.
util::Status runStdio(util::StopToken ctx, Server& server, const StdioOptions& options);

}  // namespace mcp
