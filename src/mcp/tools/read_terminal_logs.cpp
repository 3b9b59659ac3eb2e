#include "api/client.h"
#include "mcp/tools/common.h"
#include "mcp/tools/logs.h"
#include "mcp/tools/register.h"

namespace mcp::tools {
namespace {

ToolResult readTerminalLogsHandler(api::Client& client, const ToolRequest& req) {
  return logsResult(client.GetTerminalLogs(logLineCount(req)),
                    {"Terminal logs",
                     "No terminal logs available. Make sure a terminal session is running in "
                     "Corvan."});
}

}  // namespace

Tool ReadTerminalLogs(api::Client& client) {
  return {{"read_terminal_logs",
           "Read the most recent logs from the terminal session running in Corvan. Use this "
           "when the user is running their backend directly from the terminal. Log access must "
           "be enabled in Corvan settings.",
           {stringParam("lines", kLinesDescription)}},
          withClient(client, readTerminalLogsHandler)};
}

}  // namespace mcp::tools
