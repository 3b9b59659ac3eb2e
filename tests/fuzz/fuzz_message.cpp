// One stdio line through the real protocol core and tool handlers. The
// workspace service is out of reach, so tool calls fail fast and cleanly.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/client.h"
#include "mcp/server.h"
#include "mcp/tools/register.h"
#include "util/json.h"

namespace {

mcp::Server& server() {
  static api::Client client{api::ClientOptions{"/nonexistent/fuzz-home"}};
  static mcp::Server* s = [] {
    auto* srv = new mcp::Server("corvan", "0.1.0", "instructions");
    mcp::tools::Register(*srv, client);
    return srv;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto message = util::parseJson(line);
  if (!message) return 0;
  auto answer = server().handle(*message, "fuzz");
  if (answer && !util::parseJson(answer->text)) __builtin_trap();  // every answer is valid JSON
  return 0;
}
