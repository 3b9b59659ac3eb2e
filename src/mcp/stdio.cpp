#include "mcp/stdio.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "mcp/server.h"
#include "util/json.h"
#include "util/log.h"

namespace mcp {
namespace {

constexpr std::string_view kSession = "stdio";

// Writes whole lines to one descriptor; one lock per line keeps lines from
// different threads apart.
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}

  // The line and its "\n" go out in one call, without copying the line
  // (an answer can be megabytes long).
  util::Status write(std::string_view line) {
    std::string_view parts[2] = {line, "\n"};
    std::size_t first = 0;
    std::lock_guard lock(mu_);
    while (first < 2) {
      iovec iov[2];
      int count = 0;
      for (std::size_t k = first; k < 2; ++k) {
        iov[count++] = {const_cast<char*>(parts[k].data()), parts[k].size()};
      }
      ssize_t n = ::writev(fd_, iov, count);
      if (n < 0) {
        if (errno == EINTR) continue;
        return util::Error{std::string("write: ") + std::strerror(errno)};
      }
      auto written = static_cast<std::size_t>(n);
      while (first < 2 && written >= parts[first].size()) written -= parts[first++].size();
      if (first < 2) parts[first].remove_prefix(written);
    }
    return {};
  }

 private:
  int fd_;
  std::mutex mu_;
};

// A bounded queue of tool calls; the reader never waits on it.
class CallQueue {
 public:
  explicit CallQueue(std::size_t capacity) : capacity_(capacity) {}

  // Takes the call only when there is room for it.
  bool tryPush(boost::json::value& call) {
    {
      std::lock_guard lock(mu_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(call));
    }
    ready_.notify_one();
    return true;
  }

  // Blocks for the next call; nothing once the queue is closed and drained.
  std::optional<boost::json::value> pop() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    auto call = std::move(items_.front());
    items_.pop_front();
    return call;
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    ready_.notify_all();
  }

 private:
  std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<boost::json::value> items_;
  bool closed_ = false;
};

// Reads "\n"-terminated lines of any length.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // A line without its "\n"; nothing at the end of input (a last line
  // without "\n" is dropped); an error when reading fails.
  util::Result<std::optional<std::string>> next() {
    for (;;) {
      if (auto pos = buffer_.find('\n', scanned_); pos != std::string::npos) {
        std::string line = buffer_.substr(start_, pos - start_);
        start_ = scanned_ = pos + 1;
        return std::optional<std::string>(std::move(line));
      }
      // Lines already handed out are dropped only before the next read, so
      // a chunk holding many lines is not moved once per line.
      buffer_.erase(0, start_);
      start_ = 0;
      scanned_ = buffer_.size();
      char chunk[65536];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        return util::Error{std::strerror(errno)};
      }
      if (n == 0) return std::optional<std::string>();
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;    // where the next line begins
  std::size_t scanned_ = 0;  // no "\n" in [start_, scanned_)
};

}  // namespace

util::Status runStdio(std::stop_token /*ctx*/, Server& server, const StdioOptions& options) {
  LineWriter out(options.outFd);
  CallQueue queue(options.queueCapacity);
  std::vector<std::jthread> workers;
  // Started with the first tool call: a session that only initializes and
  // lists never pays for the threads.
  auto startWorkers = [&] {
    workers.reserve(options.workers);
    for (std::size_t i = 0; i < options.workers; ++i) {
      workers.emplace_back([&] {
        while (auto call = queue.pop()) {
          auto answer = server.handle(*call, kSession);
          if (!answer) continue;
          if (auto st = out.write(*answer); !st) {
            util::logLine("Error writing tool response: " + st.error().message);
          }
        }
      });
    }
  };
  auto finish = [&](util::Status status) {
    queue.close();
    for (auto& w : workers) w.join();
    return status;
  };

  LineReader in(options.inFd);
  for (;;) {
    auto line = in.next();
    if (!line) {
      util::logLine("Error reading input: " + line.error().message);
      return finish(line.error());
    }
    if (!*line) return finish({});

    auto message = util::parseJson(**line);
    if (!message) {
      if (auto st = out.write(Server::parseErrorAnswer()); !st) {
        util::Error err{"failed to write response: " + st.error().message};
        util::logLine("Error handling message: " + err.message);
        return finish(err);
      }
      continue;
    }
    if (Server::isToolCall(*message)) {
      if (workers.empty()) startWorkers();
      if (queue.tryPush(*message)) continue;
      util::logLine("Tool call queue full, processing synchronously");
      if (auto answer = server.handle(*message, kSession)) {
        if (auto st = out.write(*answer); !st) {
          util::logLine("Error handling message: " + st.error().message);
          return finish(st.error());
        }
      }
      continue;
    }
    if (auto answer = server.handle(*message, kSession)) {
      if (auto st = out.write(*answer); !st) {
        util::Error err{"failed to write response: " + st.error().message};
        util::logLine("Error handling message: " + err.message);
        return finish(err);
      }
    }
  }
}

}  // namespace mcp
