#pragma once

// The one place where messages meet the threads that handle them, for every
// transport. A message that runs no tool is answered from memory on the
// caller's thread; a tool call may wait on the network, so it goes to a fixed
// set of workers through a bounded queue. What a full queue means is the
// transport's choice: stdio handles the call itself, HTTP waits for room.
#include <boost/json/value.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mcp/jsonrpc.h"

namespace mcp {

class Server;

// What handling one message produced: its answer, if it gets one, or a
// failure of the handling itself.
struct Outcome {
  bool failed = false;
  std::optional<Answer> answer;
};

// A message to handle for `session` (the scope of its cancellations);
// `done` receives the outcome when a worker handled it.
struct Call {
  std::string session;
  boost::json::value message;
  std::function<void(Outcome)> done;
};

class CallPool {
 public:
  struct Bounds {
    std::size_t workers;
    std::size_t queue;  // tool calls waiting for a worker
  };

  // `onRoom` runs (on a worker) once a call leaves a queue that was found full.
  CallPool(Server& core, Bounds bounds, std::function<void()> onRoom = {});
  ~CallPool();
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  // What dispatch did with a call.
  struct Dispatch {
    enum Kind { answered, queued, full } kind;
    Outcome outcome;  // when answered: the call was handled on this thread
  };
  // A message that runs no tool is handled at once; a tool call is queued
  // when there is room (its outcome then goes to `done`), else left with the
  // caller. A queued call moves out of `call`.
  Dispatch dispatch(Call& call);

  // Handles the call on this thread, whatever it is.
  Outcome handleHere(const Call& call) noexcept;

  // Takes no more calls, and waits until the workers have finished every
  // call already queued.
  void drain();
  // Drops the calls still waiting and waits for the running ones.
  void stop();

 private:
  void startWorkers();
  void work();
  void join(bool dropWaiting);

  Server& core_;
  const Bounds bounds_;
  std::function<void()> onRoom_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Call> queue_;
  bool stopped_ = false;
  bool roomWanted_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace mcp
