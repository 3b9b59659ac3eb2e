#pragma once

#include <string>
#include <string_view>

#include "api/client.h"
#include "api/records.h"
#include "mcp/tool.h"
#include "util/result.h"

namespace mcp::tools {

// A handler that needs the workspace client and its arguments only.
using ClientHandler = ToolResult (*)(api::Client&, const ToolRequest&);

// The tool's handler, bound to the client the application created.
inline Handler withClient(api::Client& client, ClientHandler handler) {
  return [&client, handler](const CallContext&, const ToolRequest& req) {
    return handler(client, req);
  };
}

// "failed to <action>: <client message>" as an error result.
inline ToolResult failure(std::string_view action, const util::Error& err) {
  return errorResult("failed to " + std::string(action) + ": " + err.message);
}

// The JSON of a record or list as a text result, or "failed to encode <noun>: ...".
template <class T>
ToolResult jsonResult(const T& value, std::string_view noun) {
  auto json = api::toJson(value);
  if (!json)
    return errorResult("failed to encode " + std::string(noun) + ": " + json.error().message);
  return textResult(std::move(*json));
}

}  // namespace mcp::tools
