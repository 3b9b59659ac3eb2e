#include "api/client.h"
#include "mcp/tools/common.h"
#include "mcp/tools/register.h"

namespace mcp::tools {
namespace {

ToolResult deleteRequestHandler(api::Client& client, const ToolRequest& req) {
  std::string id = stringArg(req, "request_id");
  if (id.empty()) return errorResult("request_id is required");
  if (auto st = client.DeleteRequest(id); !st) return failure("delete request", st.error());
  return textResult(R"({"message":"request deleted successfully"})");
}

}  // namespace

Tool DeleteRequest(api::Client& client) {
  return {{"delete_request",
           "Delete a request. ONLY call this after the user has explicitly confirmed deletion by "
           "typing DELETE in their message.",
           {stringParam("request_id", "The UUID of the request to delete.", Required::yes)}},
          withClient(client, deleteRequestHandler)};
}

}  // namespace mcp::tools
