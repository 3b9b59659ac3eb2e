#include "api/client.h"
#include "mcp/tools/common.h"
#include "mcp/tools/register.h"

namespace mcp::tools {
namespace {

ToolResult createVariableHandler(api::Client& client, const ToolRequest& req) {
  std::string environmentId = stringArg(req, "environment_id");
  std::string key = stringArg(req, "key");
  std::string value = stringArg(req, "value");  // may be empty
  if (environmentId.empty() || key.empty()) {
    return errorResult("environment_id and key are required");
  }
  if (auto st = client.CreateVariable(environmentId, key, value); !st) {
    return failure("create variable", st.error());
  }
  return textResult(R"({"message":"variable created successfully"})");
}

}  // namespace

Tool CreateVariable(api::Client& client) {
  return {{"create_variable",
           "Add a new key-value variable to an existing environment. Requires Environment Access "
           "to be enabled in Corvan Settings → AI Permissions.",
           {stringParam("environment_id",
                        "The UUID of the environment to add the variable to. Use "
                        "list_environments to obtain the ID.",
                        Required::yes),
            stringParam("key", "The variable key (e.g. 'baseUrl', 'apiKey').", Required::yes),
            stringParam("value", "The variable value.", Required::yes)}},
          withClient(client, createVariableHandler)};
}

}  // namespace mcp::tools
