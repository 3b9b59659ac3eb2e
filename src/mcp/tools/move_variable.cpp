#include "api/client.h"
#include "mcp/tools/common.h"
#include "mcp/tools/register.h"

namespace mcp::tools {
namespace {

ToolResult moveVariableHandler(api::Client& client, const ToolRequest& req) {
  std::string fromId = stringArg(req, "environment_id");
  std::string key = stringArg(req, "key");
  std::string toId = stringArg(req, "to_environment_id");
  if (fromId.empty() || key.empty() || toId.empty()) {
    return errorResult("environment_id, key, and to_environment_id are required");
  }
  // One call: the service removes and adds in a single step.
  if (auto st = client.MoveVariable(fromId, key, toId); !st) {
    return failure("move variable", st.error());
  }
  return textResult(R"({"message":"variable moved successfully"})");
}

}  // namespace

Tool MoveVariable(api::Client& client) {
  return {{"move_variable",
           "Move a variable from one environment to another. The variable is removed from the "
           "source and added to the destination. Requires Environment Access to be enabled in "
           "Corvan Settings → AI Permissions.",
           {stringParam("environment_id",
                        "The UUID of the source environment. Use list_environments to obtain the "
                        "ID.",
                        Required::yes),
            stringParam("key", "The key of the variable to move.", Required::yes),
            stringParam("to_environment_id",
                        "The UUID of the destination environment. Use list_environments to "
                        "obtain the ID.",
                        Required::yes)}},
          withClient(client, moveVariableHandler)};
}

}  // namespace mcp::tools
