#pragma once

#include "mcp/tool.h"
#include "mcp/tools/outgoing_http.h"

namespace mcp::tools {

// The send_request tool with the given limits for its outgoing exchange;
// SendRequest() uses the standard ones.
Tool SendRequest(const OutgoingOptions& options);

}  // namespace mcp::tools
