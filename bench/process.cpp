/*
 * Helps the benchmark driver start and reap child processes, read a live process's CPU time, page
 * faults and memory from Linux /proc, compute timing statistics, and write and read lines on
 * descriptors. spawn wires the child's standard streams with posix_spawn file actions and replaces
 * HOME in the inherited environment. reap and stop then collect the child's whole-life CPU time
 * through wait4. The /proc readers open their file afresh on each call.
 */
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace bench {

double micros(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Nearest rank is ceil(p/100*n), clamped to 1..n. For example, with n=10, p=99 gives rank 10
  // (the largest), p=50 gives the 5th smallest, and p=0 gives the smallest. `v` is taken by value,
  // so sorting leaves the caller's vector untouched.
  auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

Child spawn(const std::vector<std::string>& argv, const std::string& home, bool pipes,
            const std::string& errPath) {
  int inPipe[2] = {-1, -1};
  int outPipe[2] = {-1, -1};
  // O_CLOEXEC keeps the pipe ends from leaking into the child. dup2 clears that flag on
  // descriptors 0 and 1, so the child keeps only those copies.
  if (pipes && (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0)) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (pipes) {
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  std::string err = errPath.empty() ? "/dev/null" : errPath;
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);

  std::vector<std::string> env;
  // HOME is removed from the inherited environment and replaced with `home`.
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "HOME=", 5) != 0) env.emplace_back(*e);
  }
  env.push_back("HOME=" + home);
  std::vector<char*> envp;
  // envp and args point into `env` and `argv`, which must stay alive until posix_spawn returns.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  Child child;
  // posix_spawn does no PATH search, so args[0] must be a path.
  int rc = posix_spawn(&child.pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes the child's ends even when the spawn fails. Once the child exits, reads on
  // `out` then see end of file.
  if (pipes) {
    ::close(inPipe[0]);
    ::close(outPipe[1]);
  }
  if (rc != 0) throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(rc));
  if (pipes) {
    child.in = inPipe[1];
    child.out = outPipe[0];
  }
  return child;
}

double reap(Child& child) {
  // Closing the input first lets a child that reads stdin see end of file and exit, so the wait
  // below can finish.
  if (child.in >= 0) ::close(child.in);
  child.in = -1;
  int status = 0;
  rusage usage{};
  // wait4 is retried on EINTR. Its usage covers the child's whole life.
  while (::wait4(child.pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (child.out >= 0) ::close(child.out);
  child.out = -1;
  child.pid = -1;
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double stop(Child& child) {
  // A reaped child has pid -1, so no signal is sent.
  if (child.pid > 0) ::kill(child.pid, SIGTERM);
  return reap(child);
}

namespace {

// Fields of /proc/PID/stat, numbered as in proc(5); the first is field 3.
std::vector<unsigned long long> statFields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks; the fields that follow it are plain.
  std::vector<unsigned long long> fields(3, 0);
  // The last ')' closes the command name, which may hold blanks or parentheses. The fields after
  // ") " start at field 3. The three leading zeros make each index equal its proc(5) field number.
  auto close = text.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  while (fields.size() < 16 && rest >> field) {
    fields.push_back(std::strtoull(field.c_str(), nullptr, 10));
  }
  fields.resize(16, 0);
  return fields;
}

}  // namespace

double processCpuSeconds(pid_t pid) {
  auto f = statFields(pid);
  // Ticks are converted with the clock rate; for example, 250 ticks at 100 Hz make 2.5 s. Fields
  // 14 and 15 are utime and stime.
  return static_cast<double>(f[14] + f[15]) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double processMinorFaults(pid_t pid) {
  return static_cast<double>(statFields(pid)[10]);
}

namespace {

long statusField(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  std::size_t n = std::strlen(name);
  while (std::getline(in, line)) {
    // The name must be followed directly by ':', so "VmRSS" does not match a longer name. strtol
    // skips the blanks before the kB value, and -1 means the field was not found.
    if (line.compare(0, n, name) == 0 && line.size() > n && line[n] == ':') {
      return std::strtol(line.c_str() + n + 1, nullptr, 10);
    }
  }
  return -1;
}

}  // namespace

long residentKiB(pid_t pid) {
  return statusField(pid, "VmRSS");
}

long peakResidentKiB(pid_t pid) {
  return statusField(pid, "VmHWM");
}

double threadCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec / 1e6;
}

// Loops over short writes and retries EINTR.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool LineReader::next(std::string_view& line) {
  // Once every buffered byte has been returned, the buffer is reset instead of compacted.
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = scanned_ = 0;
  }
  for (;;) {
    // The search starts at scanned_, so bytes already known to have no '\n' are not searched
    // again.
    auto pos = buffer_.find('\n', scanned_);
    if (pos != std::string::npos) {
      line = std::string_view(buffer_).substr(start_, pos - start_);
      start_ = scanned_ = pos + 1;
      return true;
    }
    // The unfinished line moves to the front before the next read, which invalidates the
    // previously returned view.
    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    scanned_ = buffer_.size();
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // Bytes after the last '\n' are never returned as a line.
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace bench
