#pragma once

#include <string>
#include <string_view>

#include "api/records.h"
#include "mcp/tool.h"
#include "util/result.h"

namespace mcp::tools {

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
