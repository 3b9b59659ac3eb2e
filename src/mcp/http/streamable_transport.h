#pragma once

// Streamable HTTP (POST /mcp): one message in, its answer as the response,
// inside a session that the initialize answer opens and DELETE ends.
#include <string>

#include "mcp/http/exchange.h"
#include "mcp/http/streamable.h"

namespace mcp::http {

class HttpCalls;

class StreamableTransport {
 public:
  explicit StreamableTransport(HttpCalls& calls);

  net::awaitable<void> handle(Exchange& ex);

 private:
  net::awaitable<void> post(Exchange& ex);
  net::awaitable<void> end(Exchange& ex);
  net::awaitable<bool> admitToSession(Exchange& ex, const std::string& session, bool checkVersion);

  HttpCalls& calls_;
  StreamableSessions sessions_;
};

}  // namespace mcp::http
