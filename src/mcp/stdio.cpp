#include "mcp/stdio.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "mcp/call_pool.h"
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
  explicit LineWriter(int fd) : fd_(fd) {
#if defined(F_SETPIPE_SZ)
    // A pipe holds 64 KiB by default, so writing an answer of megabytes
    // sleeps and wakes dozens of times while the client reads. Up to 1 MiB
    // where the system allows it; anything else is left as it is.
    constexpr int kPipeBytes = 1 << 20;
    int size = ::fcntl(fd_, F_GETPIPE_SZ);
    if (size > 0 && size < kPipeBytes) ::fcntl(fd_, F_SETPIPE_SZ, kPipeBytes);
#endif
  }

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

util::Status runStdio(util::StopToken /*ctx*/, Server& server, const StdioOptions& options) {
  LineWriter out(options.outFd);
  CallPool pool(server, {options.workers, options.queueCapacity});
  // Runs on a worker: a lost answer is logged and serving goes on.
  auto writeFromWorker = [&out](Outcome outcome) {
    if (!outcome.answer) return;
    if (auto st = out.write(outcome.answer->text); !st) {
      util::logLine("Error writing tool response: " + st.error().message);
    }
  };
  auto finish = [&](util::Status status) {
    pool.drain();
    return status;
  };
  // Writes an answer the reader produced. A failure ends serving; `context`
  // is put before the write's own message.
  auto writeFromReader = [&out](std::string_view answer, std::string_view context) -> util::Status {
    auto st = out.write(answer);
    if (st) return st;
    util::Error err{std::string(context) + st.error().message};
    util::logLine("Error handling message: " + err.message);
    return err;
  };
  constexpr std::string_view kAnswerWrite = "failed to write response: ";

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
      if (auto st = writeFromReader(Server::parseErrorAnswer().text, kAnswerWrite); !st) {
        return finish(st);
      }
      continue;
    }
    Call call{std::string(kSession), std::move(*message), writeFromWorker};
    auto dispatched = pool.dispatch(call);
    if (dispatched.kind == CallPool::Dispatch::queued) continue;
    if (dispatched.kind == CallPool::Dispatch::full) {
      util::logLine("Tool call queue full, processing synchronously");
      Outcome outcome = pool.handleHere(call);
      if (!outcome.answer) continue;
      if (auto st = writeFromReader(outcome.answer->text, ""); !st) return finish(st);
      continue;
    }
    if (!dispatched.outcome.answer) continue;
    if (auto st = writeFromReader(dispatched.outcome.answer->text, kAnswerWrite); !st) {
      return finish(st);
    }
  }
}

}  // namespace mcp
