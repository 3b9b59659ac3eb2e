#include "api/client.h"
#include "mcp/tools/common.h"
#include "mcp/tools/register.h"

namespace mcp::tools {
namespace {

ToolResult renameEnvironmentHandler(api::Client& client, const ToolRequest& req) {
  std::string id = stringArg(req, "environment_id");
  std::string name = stringArg(req, "name");
  if (id.empty() || name.empty()) return errorResult("environment_id and name are required");
  if (auto st = client.RenameEnvironment(id, name); !st) {
    return failure("rename environment", st.error());
  }
  return textResult(R"({"message":"environment renamed successfully"})");
}

}  // namespace

Tool RenameEnvironment(api::Client& client) {
  return {{"rename_environment",
           "Rename an existing environment. Requires Environment Access to be enabled in Corvan "
           "Settings → AI Permissions.",
           {stringParam("environment_id",
                        "The UUID of the environment to rename. Use list_environments to obtain "
                        "the ID.",
                        Required::yes),
            stringParam("name", "The new name for the environment.", Required::yes)}},
          withClient(client, renameEnvironmentHandler)};
}

}  // namespace mcp::tools
