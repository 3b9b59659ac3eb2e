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
Tool SendRequest();
Tool DeleteFolder();

// Adds every tool to the server in catalogue order.
void Register(Server& server);

}  // namespace mcp::tools
