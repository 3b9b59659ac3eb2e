#include "mcp/tools/register.h"

#include <string_view>

#include "mcp/server.h"

namespace mcp::tools {
namespace {

struct Entry {
  Tool (*build)(api::Client&);
  bool readsOnly;  // changes nothing, so it stays in the read-only catalogue
};

// clang-format off
const Entry kCatalogue[] = {
    {ListFolders,       true},
    {ReadFolder,        true},
    {CreateFolder,      false},
    {CreateRequest,     false},
    {SendRequest,       false},  // reaches out, and stores the response
    {ReadResponse,      true},
    {ModifyRequest,     false},
    {MoveItems,         false},
    {RenameItem,        false},
    {DeleteFolder,      false},
    {DeleteRequest,     false},
    {ReadDockerLogs,    true},
    {ReadTerminalLogs,  true},
    {ListEnvironments,  true},
    {ReadEnvironment,   true},
    {CreateEnvironment, false},
    {RenameEnvironment, false},
    {DeleteEnvironment, false},
    {CreateVariable,    false},
    {ModifyVariable,    false},
    {MoveVariable,      false},
    {DeleteVariable,    false},
};
// clang-format on

// The read-only rule opens the Scope section, where the agent learns what it
// must not do; the tool descriptions further on stay as they are.
constexpr std::string_view kScopeHeading = "## Scope / What you are NOT allowed to do:\n";
constexpr std::string_view kReadOnlyRule =
    "- This Corvan MCP server is read-only: of the tools described below it offers only "
    "`list_folders`, `read_folder`, `read_response`, `read_docker_logs`, `read_terminal_logs`, "
    "`list_environments` and `read_environment`, so when the user asks you to create, change, "
    "move, send or delete anything, tell them that this server can only read and that it must be "
    "started without its read-only mode for that.\n";

}  // namespace

std::string Instructions(Catalogue catalogue) {
  std::string text(serverInstructions());
  if (catalogue == Catalogue::ReadOnly) {
    auto at = text.find(kScopeHeading);
    text.insert(at == std::string::npos ? 0 : at + kScopeHeading.size(), kReadOnlyRule);
  }
  return text;
}

void Register(Server& server, api::Client& client, Catalogue catalogue) {
  for (const auto& entry : kCatalogue) {
    if (catalogue == Catalogue::Full || entry.readsOnly) server.addTool(entry.build(client));
  }
}

}  // namespace mcp::tools
