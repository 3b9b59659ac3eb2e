#include "api/client.h"
#include "mcp/tools/common.h"
#include "mcp/tools/register.h"

namespace mcp::tools {
namespace {

ToolResult listEnvironmentsHandler(api::Client& client, const ToolRequest&) {
  auto environments = client.ListEnvironments();
  if (!environments) return failure("list environments", environments.error());
  return jsonResult(*environments, "environments");
}

}  // namespace

Tool ListEnvironments(api::Client& client) {
  return {{"list_environments",
           "List all environments in Corvan. Returns id and name for each. Requires Environment "
           "Access to be enabled in Corvan Settings → AI Permissions.",
           {}},
          withClient(client, listEnvironmentsHandler)};
}

}  // namespace mcp::tools
