#include "mcp/tools/register.h"

#include "mcp/server.h"

namespace mcp::tools {

void Register(Server& server, api::Client& client) {
  Tool (*const builders[])(api::Client&) = {
      ListFolders,       ReadFolder,        CreateFolder,      CreateRequest,    SendRequest,
      ReadResponse,      ModifyRequest,     MoveItems,         RenameItem,       DeleteFolder,
      DeleteRequest,     ReadDockerLogs,    ReadTerminalLogs,  ListEnvironments, ReadEnvironment,
      CreateEnvironment, RenameEnvironment, DeleteEnvironment, CreateVariable,   ModifyVariable,
      MoveVariable,      DeleteVariable,
  };
  for (auto build : builders) server.addTool(build(client));
}

}  // namespace mcp::tools
