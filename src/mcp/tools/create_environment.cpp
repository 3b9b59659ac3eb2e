#include "api/client.h"
#include "mcp/tools/common.h"
#include "mcp/tools/register.h"
#include "util/json.h"

namespace mcp::tools {
namespace {

ToolResult createEnvironmentHandler(api::Client& client, const ToolRequest& req) {
  auto created = client.CreateEnvironment(stringArg(req, "name"));
  if (!created) return failure("create environment", created.error());
  // The answer has no fixed shape: it is written back whole, keys sorted.
  util::JsonWriter w;
  w.value(*created);
  auto json = std::move(w).finish();
  if (!json) return errorResult("failed to encode result: " + json.error().message);
  return textResult(std::move(*json));
}

}  // namespace

Tool CreateEnvironment(api::Client& client) {
  return {
      {"create_environment",
       "Create a new environment in Corvan. Requires Environment Access to be enabled in "
       "Corvan Settings → AI Permissions.",
       {stringParam("name", "The name of the environment (e.g. 'Production', 'Staging', 'Local').",
                    Required::yes)}},
      withClient(client, createEnvironmentHandler)};
}

}  // namespace mcp::tools
