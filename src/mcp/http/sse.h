#pragma once

// MCP over HTTP with Server-Sent Events: GET /sse opens a stream whose first
// event names the URL to post messages to; POST /message hands one message to
// the core, and its answer comes back as an event on that stream.
#include <boost/uuid/random_generator.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "mcp/http/exchange.h"

namespace mcp::http {

class HttpCalls;
struct Stream;

class SseTransport {
 public:
  // `backlog`: the bytes of answers that may wait on one stream.
  SseTransport(HttpCalls& calls, std::string baseURL, std::size_t backlog);
  ~SseTransport();

  // GET /sse: the stream lives until the client goes away.
  net::awaitable<void> openStream(Exchange& ex);
  // POST /message?sessionId=...: accepted at once, answered on the stream.
  net::awaitable<void> postMessage(Exchange& ex);

 private:
  std::string newStreamId();
  void addStream(std::shared_ptr<Stream> stream);
  std::shared_ptr<Stream> findStream(const std::string& id);
  void removeStream(const std::string& id);

  HttpCalls& calls_;
  const std::string baseURL_;
  const std::size_t backlog_;
  boost::uuids::random_generator uuids_;  // used on the io thread only
  std::mutex streamsMu_;
  std::unordered_map<std::string, std::shared_ptr<Stream>> streams_;
};

}  // namespace mcp::http
