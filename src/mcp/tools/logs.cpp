#include "mcp/tools/logs.h"

#include "util/scan.h"

namespace mcp::tools {

std::int64_t logLineCount(const ToolRequest& req) {
  constexpr std::int64_t kDefaultLines = 100;
  std::string lines = stringArg(req, "lines");
  if (lines.empty()) return kDefaultLines;
  auto n = util::scanLeadingDecimal(lines);
  return n && *n > 0 ? *n : kDefaultLines;
}

ToolResult logsResult(const util::Result<std::optional<std::vector<std::string>>>& lines,
                      const LogTexts& texts) {
  if (!lines) return errorResult(lines.error().message);
  if (!*lines || (*lines)->empty()) return textResult(std::string(texts.empty));
  const auto& list = **lines;
  std::string text(texts.heading);
  text += " (last " + std::to_string(list.size()) + " lines):\n\n";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) text += '\n';
    text += list[i];
  }
  return textResult(std::move(text));
}

}  // namespace mcp::tools
