#include "util/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace util {
namespace {

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string datePrefix() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

void logLine(std::string_view message) {
  std::string line = datePrefix();
  line.append(message);
  line.push_back('\n');
  writeAll(STDERR_FILENO, line);
}

void plainLine(std::string_view message) {
  std::string line(message);
  line.push_back('\n');
  writeAll(STDERR_FILENO, line);
}

}  // namespace util
