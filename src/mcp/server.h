#pragma once

#include <boost/json/value.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "mcp/jsonrpc.h"
#include "mcp/tool.h"
#include "util/stop.h"

namespace mcp {

inline constexpr const char* kServerName = "corvan";
inline constexpr const char* kServerVersion = CORVAN_VERSION;

// The usage policy sent to every client at initialize.
std::string_view serverInstructions();

// True for the protocol revisions that initialize can agree on.
bool isSupportedProtocolVersion(std::string_view version);

// The transport-free protocol core: it takes one parsed message and returns
// its answer, if the message gets one. Safe to call from many threads.
class Server {
 public:
  Server(std::string name, std::string version, std::string instructions);

  // Adds (or replaces) a tool; done before any transport runs.
  void addTool(Tool tool);

  // `session` names the client connection, so that notifications/cancelled
  // reaches only that client's requests.
  std::optional<Answer> handle(const boost::json::value& message, std::string_view session);

  // True when the message would run a tool, and so may wait on the network.
  static bool runsTool(const boost::json::value& message);

  // The answer to a line or body that is not JSON at all.
  static Answer parseErrorAnswer();

  std::size_t toolCount() const;
  // Definitions in ascending byte order of their names.
  std::vector<ToolDefinition> definitions() const;

 private:
  Answer handleRequest(const boost::json::object& msg, const boost::json::value& id,
                       std::string_view method, std::string_view session);
  Answer initialize(const boost::json::value& id, const boost::json::value* params);
  Answer listTools(const boost::json::value& id, const boost::json::value* params);
  Answer callTool(const boost::json::value& id, const boost::json::value* params,
                  std::string_view session);
  void cancel(std::string_view session, const boost::json::value& requestId);

  std::string name_;
  std::string version_;
  std::string instructions_;

  mutable std::shared_mutex toolsMu_;
  std::map<std::string, Tool, std::less<>> tools_;  // byte order of names

  std::mutex inFlightMu_;
  std::unordered_multimap<std::string, std::shared_ptr<util::StopSource>> inFlight_;
};

}  // namespace mcp
