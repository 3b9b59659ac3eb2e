#include "mcp/http/calls.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <memory>

#include "mcp/http/exchange.h"

namespace mcp::http {

// Where a worker leaves the outcome of a call that a connection waits for.
class ReplySlot : public net::experimental::concurrent_channel<void(error_code, Outcome)> {
  using Channel = net::experimental::concurrent_channel<void(error_code, Outcome)>;

 public:
  using Channel::Channel;
};

HttpCalls::HttpCalls(net::io_context& ioc, Server& core, CallPool::Bounds bounds)
    : ioc_(ioc),
      roomTimer_(ioc, net::steady_timer::time_point::max()),
      pool_(core, bounds, [this] { net::post(ioc_, [this] { roomTimer_.cancel(); }); }) {}

HttpCalls::~HttpCalls() {
  pool_.stop();
}

net::awaitable<CallPool::Dispatch> HttpCalls::dispatch(Call& call) {
  for (;;) {
    auto dispatched = pool_.dispatch(call);
    if (dispatched.kind != CallPool::Dispatch::full) co_return dispatched;
    co_await roomTimer_.async_wait(kAwaitTuple);
    if (stopping_) co_return dispatched;
  }
}

net::awaitable<std::optional<Outcome>> HttpCalls::handle(std::string session,
                                                         boost::json::value message) {
  auto slot = std::make_shared<ReplySlot>(ioc_.get_executor(), 1);
  Call call{std::move(session), std::move(message),
            [slot](Outcome o) { slot->try_send(error_code{}, std::move(o)); }};
  auto dispatched = co_await dispatch(call);
  if (dispatched.kind == CallPool::Dispatch::answered) co_return std::move(dispatched.outcome);
  if (dispatched.kind == CallPool::Dispatch::full || abandoned_) co_return std::nullopt;
  pendingReplies_.insert(slot.get());
  auto [ec, outcome] = co_await slot->async_receive(kAwaitTuple);
  pendingReplies_.erase(slot.get());
  if (ec) co_return std::nullopt;
  co_return std::move(outcome);
}

void HttpCalls::stopWaiting() {
  stopping_ = true;
  roomTimer_.cancel();
}

void HttpCalls::abandon() {
  stopWaiting();
  abandoned_ = true;
  for (ReplySlot* slot : pendingReplies_) slot->close();
}

void HttpCalls::stopWorkers() {
  pool_.stop();
}

}  // namespace mcp::http
