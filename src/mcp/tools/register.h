#pragma once

#include <string>

#include "mcp/tool.h"

namespace api {
class Client;
}

namespace mcp {
class Server;
}

namespace mcp::tools {

// Tool builders, in catalogue order.
Tool ListFolders(api::Client& client);
Tool ReadFolder(api::Client& client);
Tool CreateFolder(api::Client& client);
Tool CreateRequest(api::Client& client);
Tool SendRequest(api::Client& client);
Tool ReadResponse(api::Client& client);
Tool ModifyRequest(api::Client& client);
Tool MoveItems(api::Client& client);
Tool RenameItem(api::Client& client);
Tool DeleteFolder(api::Client& client);
Tool DeleteRequest(api::Client& client);
Tool ReadDockerLogs(api::Client& client);
Tool ReadTerminalLogs(api::Client& client);
Tool ListEnvironments(api::Client& client);
Tool ReadEnvironment(api::Client& client);
Tool CreateEnvironment(api::Client& client);
Tool RenameEnvironment(api::Client& client);
Tool DeleteEnvironment(api::Client& client);
Tool CreateVariable(api::Client& client);
Tool ModifyVariable(api::Client& client);
Tool MoveVariable(api::Client& client);
Tool DeleteVariable(api::Client& client);

// Which tools a server offers: all of them, or only those that change
// nothing (they list and read, and neither write, send nor delete).
enum class Catalogue { Full, ReadOnly };

// The agent instructions for the catalogue; the read-only one adds a rule
// saying so.
std::string Instructions(Catalogue catalogue);

// Adds the catalogue's tools to the server in catalogue order.
void Register(Server& server, api::Client& client, Catalogue catalogue = Catalogue::Full);

}  // namespace mcp::tools
