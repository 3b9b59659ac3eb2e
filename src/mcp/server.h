#pragma once

#include <boost/json/value.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "mcp/tool.h"
#include "util/result.h"

namespace api {
class Client;
}

namespace mcp {

inline constexpr const char* kServerName = "corvan";
inline constexpr const char* kServerVersion = "0.1.0";

// The usage policy sent to every client at initialize.
std::string_view serverInstructions();

// True for the protocol revisions that initialize can agree on.
bool isSupportedProtocolVersion(std::string_view version);

// The command line, unchanged.
struct Config {
  std::string Mode = "stdio";
  std::string Port = "7878";
  std::string Token;
};

// The transport-free protocol core: it takes one parsed message and returns
// the answer line, if the message gets one. Safe to call from many threads.
class Server {
 public:
  Server(std::string name, std::string version, std::string instructions, api::Client& client);

  // Adds (or replaces) a tool; done before any transport runs.
  void addTool(Tool tool);

  // `session` names the client connection, so that notifications/cancelled
  // reaches only that client's requests.
  std::optional<std::string> handle(const boost::json::value& message, std::string_view session);

  // True when the message would be handled as a tools/call request.
  static bool isToolCall(const boost::json::value& message);

  // The answer to a line or body that is not JSON at all.
  static std::string parseErrorAnswer();

  std::size_t toolCount() const;
  // Definitions in ascending byte order of their names.
  std::vector<ToolDefinition> definitions() const;

 private:
  std::string handleRequest(const boost::json::object& msg, const boost::json::value& id,
                            std::string_view method, std::string_view session);
  std::string initialize(const boost::json::value& id, const boost::json::value* params);
  std::string listTools(const boost::json::value& id, const boost::json::value* params);
  std::string callTool(const boost::json::value& id, const boost::json::value* params,
                       std::string_view session);
  void cancel(std::string_view session, const boost::json::value& requestId);

  std::string name_;
  std::string version_;
  std::string instructions_;
  api::Client& client_;

  mutable std::shared_mutex toolsMu_;
  std::map<std::string, Tool, std::less<>> tools_;  // byte order of names

  std::mutex inFlightMu_;
  std::unordered_multimap<std::string, std::shared_ptr<std::stop_source>> inFlight_;
};

// Builds the server, registers the tools and runs the transport `cfg` names.
util::Status Start(std::stop_token ctx, const Config& cfg);

}  // namespace mcp
