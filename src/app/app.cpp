/*
 * Wires the workspace client, the protocol server and its tools together, then runs the transport
 * that Config names until it ends or fails.
 */
#include "app/app.h"

#include "api/client.h"
#include "mcp/http/serve.h"
#include "mcp/http/token.h"
#include "mcp/server.h"
#include "mcp/stdio.h"
#include "mcp/tools/register.h"
#include "util/text.h"

namespace app {

util::Status Start(util::StopToken ctx, const Config& cfg) {
  // One catalogue choice feeds both the server's instructions and the tool registration below.
  const auto catalogue =
      cfg.ReadOnly ? mcp::tools::Catalogue::ReadOnly : mcp::tools::Catalogue::Full;
  api::Client client;
  mcp::Server server(mcp::kServerName, mcp::kServerVersion, mcp::tools::Instructions(catalogue));
  mcp::tools::Register(server, client, catalogue);
  if (cfg.Mode == "http") {
    mcp::http::HttpOptions options;
    options.port = cfg.Port;
    options.token = cfg.Token;
    // A token file, when given, overrides the Token value; a failed read stops start-up with its
    // error.
    if (cfg.TokenFile) {
      auto token = mcp::http::readTokenFile(*cfg.TokenFile);
      if (!token) return token.error();
      options.token = std::move(*token);
    }
    return mcp::http::startHTTP(std::move(ctx), server, options);
  }
  if (cfg.Mode == "stdio") return mcp::runStdio(std::move(ctx), server, mcp::StdioOptions{});
  return util::Error{"unknown mode " + util::quote(cfg.Mode) + " — must be \"stdio\" or \"http\""};
}

}  // namespace app
