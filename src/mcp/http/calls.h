#pragma once

// The call pool as the io thread sees it: handing a message over never
// blocks the thread, and a connection whose call finds the pool full waits
// (reading nothing more) until a worker takes a call.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <unordered_set>

#include "mcp/call_pool.h"

namespace mcp::http {

class ReplySlot;

class HttpCalls {
 public:
  HttpCalls(boost::asio::io_context& ioc, Server& core, CallPool::Bounds bounds);
  ~HttpCalls();

  // Hands the call over, waiting while the pool is full: answered at once,
  // queued for a worker (its outcome goes to call.done), or `full` when
  // serving stopped while it waited.
  boost::asio::awaitable<CallPool::Dispatch> dispatch(Call& call);

  // Handles the message wherever it runs and waits for its outcome; empty
  // when serving stops before a worker is done.
  boost::asio::awaitable<std::optional<Outcome>> handle(std::string session,
                                                        boost::json::value message);

  // Serving stops: no call waits for room any more.
  void stopWaiting();
  // Serving failed: every call still waiting for its outcome ends empty.
  void abandon();
  // Waits for the tool calls that are running; the io thread must be done.
  void stopWorkers();

 private:
  boost::asio::io_context& ioc_;
  boost::asio::steady_timer roomTimer_;  // never expires; cancelled when the pool has room
  bool stopping_ = false;
  bool abandoned_ = false;
  std::unordered_set<ReplySlot*> pendingReplies_;
  CallPool pool_;  // last: its workers stop before the rest goes
};

}  // namespace mcp::http
