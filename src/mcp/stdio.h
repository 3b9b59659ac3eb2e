#pragma once

#include <cstddef>
#include <stop_token>

#include "util/result.h"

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
util::Status runStdio(std::stop_token ctx, Server& server, const StdioOptions& options);

}  // namespace mcp
