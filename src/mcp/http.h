#pragma once

#include <stop_token>

#include "util/result.h"

namespace mcp {

class Server;
struct Config;

// Serves MCP over HTTP with Server-Sent Events on 127.0.0.1:cfg.Port.
util::Status startHTTP(std::stop_token ctx, Server& server, const Config& cfg);

}  // namespace mcp
