#include "api/client.h"
#include "mcp/tools/logs.h"
#include "mcp/tools/register.h"

namespace mcp::tools {
namespace {

ToolResult readTerminalLogsHandler(const CallContext& ctx, const ToolRequest& req) {
  return logsResult(ctx.client.GetTerminalLogs(logLineCount(req)),
                    {"Terminal logs",
                     "No terminal logs available. Make sure a terminal session is running in "
                     "Corvan."});
}

}  // namespace

Tool ReadTerminalLogs() {
  return {{"read_terminal_logs",
           "Read the most recent logs from the terminal session running in Corvan. Use this "
           "when the user is running their backend directly from the terminal. Log access must "
           "be enabled in Corvan settings.",
           {stringParam("lines", kLinesDescription)}},
          readTerminalLogsHandler};
}

}  // namespace mcp::tools
