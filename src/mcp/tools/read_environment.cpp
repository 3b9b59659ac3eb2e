#include "api/client.h"
#include "mcp/tools/common.h"
#include "mcp/tools/register.h"

namespace mcp::tools {
namespace {

ToolResult readEnvironmentHandler(api::Client& client, const ToolRequest& req) {
  auto environment = client.GetEnvironment(stringArg(req, "environment_id"));
  if (!environment) return failure("read environment", environment.error());
  return jsonResult(*environment, "environment");
}

}  // namespace

Tool ReadEnvironment(api::Client& client) {
  return {{"read_environment",
           "Get the full details of a specific environment including all keys and values. Call "
           "list_environments first to get the environment ID. Requires Environment Access to "
           "be enabled in Corvan Settings → AI Permissions.",
           {stringParam("environment_id",
                        "The UUID of the environment. Use list_environments to obtain the ID.",
                        Required::yes)}},
          withClient(client, readEnvironmentHandler)};
}

}  // namespace mcp::tools
