#include "mcp/call_pool.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "mcp/server.h"
#include "util/log.h"

namespace mcp {

CallPool::CallPool(Server& core, Bounds bounds, std::function<void()> onRoom)
    : core_(core),
      bounds_{std::max<std::size_t>(bounds.workers, 1), std::max<std::size_t>(bounds.queue, 1)},
      onRoom_(std::move(onRoom)) {}

CallPool::~CallPool() {
  stop();
}

CallPool::Dispatch CallPool::dispatch(Call& call) {
  if (!Server::runsTool(call.message)) return {Dispatch::answered, handleHere(call)};
  {
    std::lock_guard lock(mu_);
    if (stopped_) return {Dispatch::queued, {}};  // dropped: nothing will run it any more
    if (queue_.size() >= bounds_.queue) {
      roomWanted_ = true;
      return {Dispatch::full, {}};
    }
    // Started with the first tool call: a session that only initializes and
    // lists never pays for the threads.
    if (threads_.empty()) startWorkers();
    queue_.push_back(std::move(call));
  }
  ready_.notify_one();
  return {Dispatch::queued, {}};
}

Outcome CallPool::handleHere(const Call& call) noexcept {
  Outcome outcome;
  try {
    outcome.answer = core_.handle(call.message, call.session);
  } catch (const std::exception& e) {
    util::logLine(std::string("Error handling message: ") + e.what());
    outcome.failed = true;
  }
  return outcome;
}

void CallPool::drain() {
  join(false);
}

void CallPool::stop() {
  join(true);
}

void CallPool::join(bool dropWaiting) {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    if (dropWaiting) queue_.clear();
    threads.swap(threads_);
  }
  ready_.notify_all();
  for (auto& t : threads) t.join();
}

void CallPool::startWorkers() {
  threads_.reserve(bounds_.workers);
  for (std::size_t i = 0; i < bounds_.workers; ++i) threads_.emplace_back([this] { work(); });
}

void CallPool::work() {
  for (;;) {
    Call call;
    bool wakeWaiters = false;
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
      if (queue_.empty()) return;
      call = std::move(queue_.front());
      queue_.pop_front();
      wakeWaiters = std::exchange(roomWanted_, false);
    }
    if (wakeWaiters && onRoom_) onRoom_();
    Outcome outcome = handleHere(call);
    try {
      call.done(std::move(outcome));
    } catch (const std::exception& e) {
      util::logLine(std::string("Error handling message: ") + e.what());
    }
  }
}

}  // namespace mcp
