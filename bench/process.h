#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// Microseconds between two instants.
double micros(Clock::time_point from, Clock::time_point to);

// Nearest-rank percentile of `v` (p in 0..100); 0 for no values.
double percentile(std::vector<double> v, double p);

// A program started by the driver. With `pipes`, its standard input and output
// are pipes held in `in` and `out`; otherwise both are /dev/null. Standard
// error goes to `errPath` (appended), or /dev/null when that is empty.
struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
};

Child spawn(const std::vector<std::string>& argv, const std::string& home, bool pipes,
            const std::string& errPath);

// Closes the child's input, waits for it to end and returns the CPU seconds
// (user + system) it used over its whole life.
double reap(Child& child);

// Sends SIGTERM, then reaps.
double stop(Child& child);

// utime + stime of a running process, from /proc/PID/stat, in seconds.
double processCpuSeconds(pid_t pid);

// Minor page faults of a running process so far, from /proc/PID/stat.
double processMinorFaults(pid_t pid);

// VmRSS and VmHWM of a running process, from /proc/PID/status, in KiB.
long residentKiB(pid_t pid);
long peakResidentKiB(pid_t pid);

// CPU seconds (user + system) the calling thread has used.
double threadCpuSeconds();

// Writes all of `bytes`; false when the descriptor fails.
bool writeAll(int fd, std::string_view bytes);

// Reads "\n"-terminated lines from a descriptor.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line without its "\n", valid until the next call; false at the
  // end of input or on a read error.
  bool next(std::string_view& line);

 private:
  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;
  std::size_t scanned_ = 0;
};

}  // namespace bench
