#include "api/client.h"
#include "mcp/tools/common.h"
#include "mcp/tools/register.h"

namespace mcp::tools {
namespace {

ToolResult modifyVariableHandler(api::Client& client, const ToolRequest& req) {
  std::string environmentId = stringArg(req, "environment_id");
  std::string key = stringArg(req, "key");
  if (environmentId.empty() || key.empty()) {
    return errorResult("environment_id and key are required");
  }
  // A key is never renamed to the empty key, but a value may be emptied.
  std::optional<std::string> newKey;
  if (std::string k = stringArg(req, "new_key"); !k.empty()) newKey = std::move(k);
  std::optional<std::string> newValue = optionalStringArg(req, "new_value");
  if (!newKey && !newValue) {
    return errorResult("at least one of new_key or new_value must be provided");
  }
  if (auto st = client.ModifyVariable(environmentId, key, newKey, newValue); !st) {
    return failure("modify variable", st.error());
  }
  return textResult(R"({"message":"variable updated successfully"})");
}

}  // namespace

Tool ModifyVariable(api::Client& client) {
  return {
      {"modify_variable",
       "Update the key and/or value of an existing variable in an environment. At least one "
       "of new_key or new_value must be provided. Requires Environment Access to be enabled "
       "in Corvan Settings → AI Permissions.",
       {stringParam("environment_id",
                    "The UUID of the environment containing the variable. Use "
                    "list_environments to obtain the ID.",
                    Required::yes),
        stringParam("key", "The current key of the variable to modify.", Required::yes),
        stringParam("new_key", "New key name for the variable. Omit to keep the current key."),
        stringParam("new_value", "New value for the variable. Omit to keep the current value.")}},
      withClient(client, modifyVariableHandler)};
}

}  // namespace mcp::tools
