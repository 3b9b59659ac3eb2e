#include "app/app.h"

#include "api/client.h"
#include "mcp/http/serve.h"
#include "mcp/server.h"
#include "mcp/stdio.h"
#include "mcp/tools/register.h"
#include "util/text.h"

namespace app {

util::Status Start(util::StopToken ctx, const Config& cfg) {
  api::Client client;
  mcp::Server server(mcp::kServerName, mcp::kServerVersion, std::string(mcp::serverInstructions()));
  mcp::tools::Register(server, client);
  if (cfg.Mode == "http") {
    mcp::http::HttpOptions options;
    options.port = cfg.Port;
    options.token = cfg.Token;
    return mcp::http::startHTTP(std::move(ctx), server, options);
  }
  if (cfg.Mode == "stdio") return mcp::runStdio(std::move(ctx), server, mcp::StdioOptions{});
  return util::Error{"unknown mode " + util::quote(cfg.Mode) + " — must be \"stdio\" or \"http\""};
}

}  // namespace app
