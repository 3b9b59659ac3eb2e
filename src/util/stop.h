#pragma once

// Cooperative cancellation: a source that requests a stop, tokens that see
// it, and callbacks that run when it is requested. The standard library's
// <stop_token> is not there in the libc++ that Apple's toolchains ship (it
// came out of experimental status only in LLVM 20), so the server uses these.
// The member names are the standard ones, so that the types can be swapped
// for std::stop_source, std::stop_token and std::stop_callback once every
// supported standard library has them.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace util {

namespace stopdetail {

struct CallbackBase {
  virtual void invoke() noexcept = 0;

 protected:
  ~CallbackBase() = default;
};

// What a source and its tokens share.
class State {
 public:
  bool requested() const { return requested_.load(std::memory_order_acquire); }
  // Runs every registered callback on this thread; false when a stop was
  // already requested.
  bool request();
  // False when a stop was already requested: the caller runs the callback.
  bool add(CallbackBase* callback);
  // Unregisters the callback; when another thread is running it, waits until
  // it has returned.
  void remove(CallbackBase* callback);

 private:
  std::atomic<bool> requested_{false};
  std::mutex mu_;
  std::condition_variable finished_;
  std::vector<CallbackBase*> callbacks_;
  CallbackBase* running_ = nullptr;
  std::thread::id runner_;
};

}  // namespace stopdetail

class StopToken {
 public:
  // A token that no stop will ever reach.
  StopToken() = default;

  bool stop_requested() const { return state_ && state_->requested(); }
  bool stop_possible() const { return state_ != nullptr; }

 private:
  friend class StopSource;
  template <class F>
  friend class StopCallback;
  explicit StopToken(std::shared_ptr<stopdetail::State> state) : state_(std::move(state)) {}

  std::shared_ptr<stopdetail::State> state_;
};

class StopSource {
 public:
  StopSource() : state_(std::make_shared<stopdetail::State>()) {}

  StopToken get_token() const { return StopToken(state_); }
  bool stop_requested() const { return state_->requested(); }
  // Runs the registered callbacks on this thread; false when a stop was
  // already requested.
  bool request_stop() { return state_->request(); }

 private:
  std::shared_ptr<stopdetail::State> state_;
};

// Runs `f` once when a stop is requested through the token, or at once when
// one already was. The destructor unregisters it, waiting for a run that is
// under way on another thread.
template <class F>
class StopCallback final : private stopdetail::CallbackBase {
 public:
  template <class G>
  StopCallback(const StopToken& token, G&& f) : f_(std::forward<G>(f)) {
    if (!token.state_) return;
    if (token.state_->add(this)) {
      state_ = token.state_;
    } else {
      f_();
    }
  }
  ~StopCallback() {
    if (state_) state_->remove(this);
  }
  StopCallback(const StopCallback&) = delete;
  StopCallback& operator=(const StopCallback&) = delete;

 private:
  void invoke() noexcept override { f_(); }

  F f_;
  std::shared_ptr<stopdetail::State> state_;
};

template <class F>
StopCallback(const StopToken&, F) -> StopCallback<F>;

}  // namespace util
