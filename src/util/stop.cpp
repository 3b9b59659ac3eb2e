#include "util/stop.h"

#include <algorithm>

namespace util::stopdetail {

bool State::request() {
  std::unique_lock lock(mu_);
  if (requested_.load(std::memory_order_relaxed)) return false;
  requested_.store(true, std::memory_order_release);
  runner_ = std::this_thread::get_id();
  while (!callbacks_.empty()) {
    CallbackBase* next = callbacks_.back();
    callbacks_.pop_back();
    running_ = next;
    lock.unlock();
    next->invoke();
    lock.lock();
    running_ = nullptr;
    finished_.notify_all();
  }
  return true;
}

bool State::add(CallbackBase* callback) {
  std::lock_guard lock(mu_);
  if (requested_.load(std::memory_order_relaxed)) return false;
  callbacks_.push_back(callback);
  return true;
}

void State::remove(CallbackBase* callback) {
  std::unique_lock lock(mu_);
  if (auto it = std::find(callbacks_.begin(), callbacks_.end(), callback); it != callbacks_.end()) {
    callbacks_.erase(it);
    return;
  }
  // A callback that destroys itself while it runs must not wait for itself.
  if (runner_ == std::this_thread::get_id()) return;
  finished_.wait(lock, [&] { return running_ != callback; });
}

}  // namespace util::stopdetail
