#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "util/stop.h"

namespace testsupport {

// Calls of a test tool wait here until released or cancelled.
class Gate {
 public:
  std::string pass(util::StopToken stop) {
    util::StopCallback wake(stop, [this] {
      std::lock_guard lock(mu_);
      changed_.notify_all();
    });
    std::unique_lock lock(mu_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_ || stop.stop_requested(); });
    bool opened = open_;
    --waiting_;
    changed_.notify_all();
    return opened ? "released" : "cancelled";
  }

  void release() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

  // True once exactly `n` calls wait (within five seconds).
  bool waitFor(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return waiting_ == n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  int waiting_ = 0;
};

}  // namespace testsupport
