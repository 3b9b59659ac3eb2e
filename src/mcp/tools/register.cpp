#include "mcp/tools/register.h"

#include "mcp/server.h"

namespace mcp::tools {

void Register(Server& server) {
  Tool (*const builders[])() = {
      ListFolders,
      ReadFolder,
      CreateFolder,
      SendRequest,
      DeleteFolder,
  };
  for (auto build : builders) server.addTool(build());
}

}  // namespace mcp::tools
