#pragma once

#include "mcp/tool.h"

namespace mcp {
class Server;
}

namespace mcp::tools {

// Tool builders, in catalogue order.
Tool ListFolders();
Tool ReadFolder();
Tool CreateFolder();
Tool CreateRequest();
Tool SendRequest();
Tool ReadResponse();
Tool ModifyRequest();
Tool MoveItems();
Tool RenameItem();
Tool DeleteFolder();
Tool DeleteRequest();
Tool ReadDockerLogs();
Tool ReadTerminalLogs();
Tool ListEnvironments();
Tool ReadEnvironment();
Tool CreateEnvironment();
Tool RenameEnvironment();
Tool DeleteEnvironment();
Tool CreateVariable();
Tool ModifyVariable();
Tool MoveVariable();
Tool DeleteVariable();

// Adds every tool to the server in catalogue order.
void Register(Server& server);

}  // namespace mcp::tools
