#include "api/client.h"
#include "mcp/tools/common.h"
#include "mcp/tools/register.h"

namespace mcp::tools {
namespace {

// A request_id makes the call a request move, whatever else is given;
// otherwise folder_id names the folder to move, to the root when no target.
ToolResult moveItemsHandler(api::Client& client, const ToolRequest& req) {
  std::string folderID = stringArg(req, "folder_id");
  std::string requestID = stringArg(req, "request_id");
  std::string targetID = stringArg(req, "target_folder_id");

  if (!requestID.empty()) {
    if (folderID.empty()) {
      return errorResult("folder_id (current parent) is required when moving a request");
    }
    if (targetID.empty()) return errorResult("target_folder_id is required when moving a request");
    if (auto st = client.MoveRequest(folderID, requestID, targetID); !st) {
      return failure("move request", st.error());
    }
    return textResult(R"({"message":"request moved successfully"})");
  }
  if (!folderID.empty()) {
    if (auto st = client.MoveFolder(folderID, targetID); !st) {
      return failure("move folder", st.error());
    }
    return textResult(R"({"message":"folder moved successfully"})");
  }
  return errorResult("folder_id is required");
}

}  // namespace

Tool MoveItems(api::Client& client) {
  return {{"move_items",
           "Move a folder or request to a different location. To move a folder, provide folder_id "
           "and target_folder_id (or leave target_folder_id empty to move it to the root). To move "
           "a request, provide request_id, its current folder_id, and target_folder_id.",
           {stringParam("folder_id",
                        "The UUID of the folder to move (required when moving a folder, or the "
                        "current parent folder when moving a request)."),
            stringParam("request_id",
                        "The UUID of the request to move. If provided, folder_id must be its "
                        "current parent folder."),
            stringParam("target_folder_id",
                        "The UUID of the destination folder. Leave empty to move the folder to the "
                        "root level.")}},
          withClient(client, moveItemsHandler)};
}

}  // namespace mcp::tools
