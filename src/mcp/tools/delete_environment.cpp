#include "api/client.h"
#include "mcp/tools/common.h"
#include "mcp/tools/register.h"

namespace mcp::tools {
namespace {

ToolResult deleteEnvironmentHandler(api::Client& client, const ToolRequest& req) {
  std::string id = stringArg(req, "environment_id");
  if (id.empty()) return errorResult("environment_id is required");
  if (auto st = client.DeleteEnvironment(id); !st) {
    return failure("delete environment", st.error());
  }
  return textResult(R"({"message":"environment deleted successfully"})");
}

}  // namespace

Tool DeleteEnvironment(api::Client& client) {
  return {{"delete_environment",
           "Delete an environment and all its variables permanently. ONLY call this after the "
           "user has explicitly confirmed deletion by typing DELETE in their message. Requires "
           "Environment Access to be enabled in Corvan Settings → AI Permissions.",
           {stringParam("environment_id",
                        "The UUID of the environment to delete. Use list_environments to obtain "
                        "the ID.",
                        Required::yes)}},
          withClient(client, deleteEnvironmentHandler)};
}

}  // namespace mcp::tools
