#include "api/client.h"
#include "mcp/tools/common.h"
#include "mcp/tools/register.h"

namespace mcp::tools {
namespace {

ToolResult deleteFolderHandler(api::Client& client, const ToolRequest& req) {
  std::string id = stringArg(req, "folder_id");
  if (id.empty()) return errorResult("folder_id is required");
  if (auto st = client.DeleteFolder(id); !st) return failure("delete folder", st.error());
  return textResult(R"({"message":"folder deleted successfully"})");
}

}  // namespace

Tool DeleteFolder(api::Client& client) {
  return {{"delete_folder",
           "Delete a folder and all requests inside it. ONLY call this after the user has "
           "explicitly confirmed deletion by typing DELETE in their message.",
           {stringParam("folder_id", "The UUID of the folder to delete.", Required::yes)}},
          withClient(client, deleteFolderHandler)};
}

}  // namespace mcp::tools
