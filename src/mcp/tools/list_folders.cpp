#include "api/client.h"
#include "mcp/tools/common.h"
#include "mcp/tools/register.h"

namespace mcp::tools {
namespace {

ToolResult listFoldersHandler(api::Client& client, const ToolRequest&) {
  auto folders = client.GetFolders();
  if (!folders) return failure("list folders", folders.error());
  return jsonResult(*folders, "folders");
}

}  // namespace

Tool ListFolders(api::Client& client) {
  return {{"list_folders", "List all user's directories in Corvan", {}},
          withClient(client, listFoldersHandler)};
}

}  // namespace mcp::tools
