#include "api/client.h"
#include "mcp/tools/common.h"
#include "mcp/tools/register.h"

namespace mcp::tools {
namespace {

ToolResult listFoldersHandler(const CallContext& ctx, const ToolRequest&) {
  auto folders = ctx.client.GetFolders();
  if (!folders) return failure("list folders", folders.error());
  return jsonResult(*folders, "folders");
}

}  // namespace

Tool ListFolders() {
  return {{"list_folders", "List all user's directories in Corvan", {}}, listFoldersHandler};
}

}  // namespace mcp::tools
