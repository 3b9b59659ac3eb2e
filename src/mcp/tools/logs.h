#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/tool.h"
#include "util/result.h"

namespace mcp::tools {

// Parameter description shared by the log tools.
inline constexpr const char* kLinesDescription =
    "Number of recent log lines to return. Defaults to 100, maximum 500.";

// The line count asked for by `lines`: its leading decimal integer when that
// reads and is positive, else 100. The client caps it at 500.
std::int64_t logLineCount(const ToolRequest& req);

// The texts that tell one log source from the other.
struct LogTexts {
  std::string_view heading;  // "<Source> logs"
  std::string_view empty;    // shown when the service returns no lines
};

// The result of a log read: the client's message alone on failure, the
// `empty` text for no lines, else the heading with the line count and the
// lines joined by line breaks.
ToolResult logsResult(const util::Result<std::optional<std::vector<std::string>>>& lines,
                      const LogTexts& texts);

}  // namespace mcp::tools
