#include "api/client.h"
#include "mcp/tools/common.h"
#include "mcp/tools/register.h"

namespace mcp::tools {
namespace {

ToolResult listEnvironmentsHandler(const CallContext& ctx, const ToolRequest&) {
  auto environments = ctx.client.ListEnvironments();
  if (!environments) return failure("list environments", environments.error());
  return jsonResult(*environments, "environments");
}

}  // namespace

Tool ListEnvironments() {
  return {{"list_environments",
           "List all environments in Corvan. Returns id and name for each. Requires Environment "
           "Access to be enabled in Corvan Settings → AI Permissions.",
           {}},
          listEnvironmentsHandler};
}

}  // namespace mcp::tools
