#pragma once

// The composition root: the only code that knows every layer. It creates the
// workspace client, the protocol core and its tools, and runs the transport
// the command line chose.
#include <string>

#include "util/result.h"
#include "util/stop.h"

namespace app {

// The command line, unchanged.
struct Config {
  std::string Mode = "stdio";
  std::string Port = "7878";
  std::string Token;
};

// Builds the server, registers the tools and runs the transport `cfg` names
// until it ends.
util::Status Start(util::StopToken ctx, const Config& cfg);

}  // namespace app
