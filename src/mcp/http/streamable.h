#pragma once

// The rules of the Streamable HTTP transport (POST /mcp) that need no socket:
// the table of sessions, the Origin check, the choice between a JSON answer
// and an event stream, and the shape of the messages that open a session.

#include <boost/json/value.hpp>
#include <boost/uuid/random_generator.hpp>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace mcp::http {

// The sessions issued with initialize answers. Nothing expires on its own,
// so at most `capacity` are kept: opening one more ends the session used
// least recently, whose client then gets 404 and initializes again.
class StreamableSessions {
 public:
  explicit StreamableSessions(std::size_t capacity);

  // A new session's id (a version-4 UUID), or empty when the random source
  // fails.
  std::string open();
  // True when `id` names an open session, which then counts as just used.
  bool use(const std::string& id);
  // Ends the session; false when there was none.
  bool close(const std::string& id);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  const std::size_t capacity_;
  std::list<std::string> recent_;  // most recently used first
  std::unordered_map<std::string, std::list<std::string>::iterator> index_;
  boost::uuids::random_generator uuids_;
};

// True for the origin of a page served from this machine: http or https,
// host 127.0.0.1, localhost or [::1], any port. A browser names the page
// that sent a request in Origin; any other page is refused, which stops DNS
// rebinding.
bool isLoopbackOrigin(std::string_view origin);

// How the answer to a request is framed, by the client's Accept header(s)
// joined with commas: JSON when acceptable (also when there is no Accept at
// all), else an event stream holding the one answer, else neither.
enum class AnswerFraming { json, eventStream, unacceptable };
AnswerFraming answerFraming(std::string_view accept);

// A request whose method is initialize: sent without a session, it opens one.
bool isInitializeRequest(const boost::json::value& message);

}  // namespace mcp::http
