#include "api/client.h"
#include "mcp/tools/common.h"
#include "mcp/tools/register.h"
#include "util/text.h"

namespace mcp::tools {
namespace {

// The name is trimmed only to test that it is there; it is sent as given.
ToolResult renameItemHandler(api::Client& client, const ToolRequest& req) {
  std::string name = stringArg(req, "name");
  if (util::trimSpace(name).empty()) return errorResult("name is required");
  std::string requestID = stringArg(req, "request_id");
  std::string folderID = stringArg(req, "folder_id");

  if (!requestID.empty() && !folderID.empty()) {
    return errorResult("provide either request_id or folder_id, not both");
  }
  if (!requestID.empty()) {
    if (auto st = client.RenameRequest(requestID, name); !st) {
      return failure("rename request", st.error());
    }
    return textResult("request renamed successfully");
  }
  if (!folderID.empty()) {
    if (auto st = client.RenameFolder(folderID, name); !st) {
      return failure("rename folder", st.error());
    }
    return textResult("folder renamed successfully");
  }
  return errorResult("either request_id or folder_id is required");
}

}  // namespace

Tool RenameItem(api::Client& client) {
  return {{"rename_item",
           "Rename a request or folder. Provide either request_id or folder_id, along with the new "
           "name.",
           {stringParam("request_id",
                        "The UUID of the request to rename. Provide this OR folder_id, not both."),
            stringParam("folder_id",
                        "The UUID of the folder to rename. Provide this OR request_id, not both."),
            stringParam("name", "The new name for the request or folder.", Required::yes)}},
          withClient(client, renameItemHandler)};
}

}  // namespace mcp::tools
