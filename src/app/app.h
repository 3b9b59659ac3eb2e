#pragma once

// The composition root: the only code that knows every layer. It creates the
// workspace client, the protocol core and its tools, and runs the transport
// the command line chose.
#include <optional>
#include <string>

#include "util/result.h"
#include "util/stop.h"

namespace app {

// The command line, unchanged.
struct Config {
  std::string Mode = "stdio";
  std::string Port = "7878";
  std::string Token;
  // HTTP mode reads its token from this file when it is given.
  std::optional<std::string> TokenFile;
  // Only the tools that change nothing are offered.
  bool ReadOnly = false;
};

// Builds the server, registers the tools and runs the transport `cfg` names
// until it ends.
util::Status Start(util::StopToken ctx, const Config& cfg);

}  // namespace app
