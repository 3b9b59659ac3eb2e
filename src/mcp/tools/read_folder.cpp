#include "api/client.h"
#include "mcp/tools/common.h"
#include "mcp/tools/register.h"

namespace mcp::tools {
namespace {

ToolResult readFolderHandler(api::Client& client, const ToolRequest& req) {
  auto endpoints = client.GetFolderEndpoints(stringArg(req, "folder_id"));
  if (!endpoints) return failure("read folder", endpoints.error());
  return jsonResult(*endpoints, "endpoints");
}

}  // namespace

Tool ReadFolder(api::Client& client) {
  return {{"read_folder",
           "Read a user's requests inside a specific folder",
           {stringParam("folder_id", "The ID of the folder to read", Required::yes)}},
          withClient(client, readFolderHandler)};
}

}  // namespace mcp::tools
