#pragma once

#include "mcp/tool.h"
#include "outbound/outgoing_http.h"

namespace api {
class Client;
}

namespace mcp::tools {

// The send_request tool with the given limits for its outgoing exchange;
// SendRequest(client) uses the standard ones.
Tool SendRequest(api::Client& client, const outbound::OutgoingOptions& options);

}  // namespace mcp::tools
