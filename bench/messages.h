#pragma once

// The JSON-RPC messages the driver sends, and the one thing it reads back from
// an answer, shared by the stdio and the HTTP phases. No framing: the stdio
// phases end each with a line break, the HTTP ones post it as a body.
#include <cstdlib>
#include <string>
#include <string_view>

namespace bench {

inline const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"corvan-bench","version":"1"}}})";
inline const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

inline std::string toolCall(long id, std::string_view tool, std::string_view args) {
  std::string message = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                        R"(,"method":"tools/call","params":{"name":")";
  message.append(tool).append(R"(","arguments":)").append(args).append("}}");
  return message;
}

// The id of an answer, which starts {"jsonrpc":"2.0","id":N,; -1 when it
// does not. `ok` tells a tool result that is not an error.
inline long answerId(std::string_view text, bool& ok) {
  constexpr std::string_view prefix = R"({"jsonrpc":"2.0","id":)";
  ok = false;
  if (!text.starts_with(prefix)) return -1;
  const char* p = text.data() + prefix.size();
  char* end = nullptr;
  long id = std::strtol(p, &end, 10);
  std::string_view rest(end, static_cast<std::size_t>(text.data() + text.size() - end));
  ok = rest.starts_with(R"(,"result":)") && !rest.ends_with(R"("isError":true}})");
  return id;
}

}  // namespace bench
