#include "api/client.h"
#include "mcp/tools/common.h"
#include "mcp/tools/register.h"

namespace mcp::tools {
namespace {

ToolResult deleteVariableHandler(api::Client& client, const ToolRequest& req) {
  std::string environmentId = stringArg(req, "environment_id");
  std::string key = stringArg(req, "key");
  if (environmentId.empty() || key.empty()) {
    return errorResult("environment_id and key are required");
  }
  if (auto st = client.DeleteVariable(environmentId, key); !st) {
    return failure("delete variable", st.error());
  }
  return textResult(R"({"message":"variable deleted successfully"})");
}

}  // namespace

Tool DeleteVariable(api::Client& client) {
  return {{"delete_variable",
           "Delete a variable from an environment permanently. ONLY call this after the user has "
           "explicitly confirmed deletion by typing DELETE in their message. Requires Environment "
           "Access to be enabled in Corvan Settings → AI Permissions.",
           {stringParam("environment_id",
                        "The UUID of the environment containing the variable. Use "
                        "list_environments to obtain the ID.",
                        Required::yes),
            stringParam("key", "The key of the variable to delete.", Required::yes)}},
          withClient(client, deleteVariableHandler)};
}

}  // namespace mcp::tools
