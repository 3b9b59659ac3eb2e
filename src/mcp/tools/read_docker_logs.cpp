#include "api/client.h"
#include "mcp/tools/common.h"
#include "mcp/tools/logs.h"
#include "mcp/tools/register.h"

namespace mcp::tools {
namespace {

ToolResult readDockerLogsHandler(api::Client& client, const ToolRequest& req) {
  return logsResult(client.GetDockerLogs(logLineCount(req)),
                    {"Docker logs",
                     "No Docker logs available. Make sure a container is connected and running "
                     "in Corvan."});
}

}  // namespace

Tool ReadDockerLogs(api::Client& client) {
  return {{"read_docker_logs",
           "Read the most recent logs from the Docker container connected in Corvan. Use this "
           "when the user is running their backend in Docker. Log access must be enabled in "
           "Corvan settings.",
           {stringParam("lines", kLinesDescription)}},
          withClient(client, readDockerLogsHandler)};
}

}  // namespace mcp::tools
