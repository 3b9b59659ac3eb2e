#include "api/client.h"
#include "mcp/tools/common.h"
#include "mcp/tools/register.h"
#include "util/text.h"

namespace mcp::tools {
namespace {

// The id of the one folder whose trimmed name equals the trimmed `name`
// under case folding; the error text is shown to the agent as it is.
util::Result<std::string> resolveFolderByName(api::Client& client, const std::string& name) {
  auto folders = client.GetFolders();
  if (!folders) return util::Error{"could not resolve parent folder: " + folders.error().message};
  std::string_view wanted = util::trimSpace(name);
  std::vector<const api::Folder*> matches;
  if (*folders) {
    for (const auto& f : **folders) {
      if (util::equalFold(util::trimSpace(f.Name), wanted)) matches.push_back(&f);
    }
  }
  if (matches.size() == 1) return matches.front()->ID;
  if (matches.size() > 1) {
    return util::Error{"multiple folders found with name " + util::quote(name) +
                       " — provide parent_folder_id instead"};
  }
  return util::Error{"no folder found with name " + util::quote(name)};
}

ToolResult createFolderHandler(api::Client& client, const ToolRequest& req) {
  std::string name = stringArg(req, "name");
  std::string icon = stringArg(req, "icon");
  std::string parentID = stringArg(req, "parent_folder_id");
  std::string parentName = stringArg(req, "parent_folder_name");

  if (parentID.empty() && !parentName.empty()) {
    auto resolved = resolveFolderByName(client, parentName);
    if (!resolved) return errorResult(resolved.error().message);
    parentID = std::move(*resolved);
  }
  if (icon.empty()) icon = "folder";

  auto folder = client.CreateFolder(name, icon, parentID);
  if (!folder) return failure("create folder", folder.error());
  return jsonResult(*folder, "folder");
}

}  // namespace

Tool CreateFolder(api::Client& client) {
  return {
      {"create_folder",
       "Create a new folder in Corvan. To nest inside an existing folder, provide either "
       "parent_folder_id (preferred, use list_folders to get the ID) or parent_folder_name "
       "(resolved by name; fails if ambiguous).",
       {stringParam("name", "The name of the folder to create", Required::yes),
        stringParam("icon",
                    "SF Symbol name for the folder icon (e.g. 'folder', 'star'). Defaults to "
                    "'folder'."),
        stringParam("parent_folder_id",
                    "The UUID of the parent folder. Use list_folders to obtain the ID before "
                    "calling this tool."),
        stringParam("parent_folder_name",
                    "Name of the parent folder. Used only when parent_folder_id is not provided. "
                    "Fails if multiple folders share the same name — use parent_folder_id in that "
                    "case.")}},
      withClient(client, createFolderHandler)};
}

}  // namespace mcp::tools
