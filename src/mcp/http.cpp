#include "mcp/http.h"

#include "mcp/server.h"

namespace mcp {

util::Status startHTTP(std::stop_token /*ctx*/, Server& /*server*/, const Config& /*cfg*/) {
  return util::Error{"http mode is not available in this build"};
}

}  // namespace mcp
