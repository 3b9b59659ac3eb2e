#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// Runs a program with this process's environment changed by `set` and less
// the names in `unset`, its standard error captured; standard input and
// output are /dev/null. A process still running at destruction is killed.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& set,
               const std::vector<std::string>& unset = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads standard error until it holds `text`, the process closes it, or the
  // time runs out; true when `text` arrived.
  bool waitForStderr(std::string_view text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the exit and returns the exit status (-1 when killed by a signal
  // or still running after the timeout).
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Everything read from standard error so far.
  const std::string& stderrText() const { return stderr_; }

 private:
  bool readSome(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int stderrFd_ = -1;
  std::string stderr_;
  std::optional<int> status_;
};

}  // namespace testsupport
