// The access token of HTTP mode and its file, kept apart from the Beast code
// so that neither drags the other into its compile.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "mcp/http/token.h"
#include "util/log.h"
#include "util/text.h"

namespace mcp::http {
namespace {

util::Error pathError(const char* op, const std::string& path, int err) {
  return util::Error{std::string(op) + " " + path + ": " + std::strerror(err)};
}

// The home directory as HOME names it; unset and empty both fail.
util::Result<std::string> homeDir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return util::Error{"$HOME is not defined"};
  std::string dir = home;
  while (!dir.empty() && dir.back() == '/') dir.pop_back();  // "/" gives ""
  return dir;
}

// Creates `dir` and any missing parents with permission bits 0700; a
// directory that already exists is left as it is.
util::Status makeDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", dir, ENOTDIR);
  }
  if (auto slash = dir.find_last_of('/'); slash != std::string::npos && slash > 0) {
    if (auto st = makeDirs(dir.substr(0, slash)); !st) return st;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int err = errno;
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", dir, err);
  }
  return {};
}

// Writes all of `bytes` to `fd`.
bool writeAll(int fd, const std::string& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

// Leaves the token as the whole of the file at `path`, readable by its owner
// only. It is written to a new file in the same directory (created, never
// opened through a link) and renamed over `path`: whatever was there before,
// a symbolic link included, is replaced, never written through.
util::Status writeTokenFile(const std::string& path, const std::string& token) {
  std::string fresh;
  try {
    fresh = path + "." + boost::uuids::to_string(boost::uuids::random_generator()()) + ".new";
  } catch (const std::exception& e) {
    return util::Error{e.what()};
  }
  int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return pathError("open", fresh, errno);
  auto fail = [&](const char* op, const std::string& where, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(fresh.c_str());
    return pathError(op, where, err);
  };
  // The mode given to open() loses what the umask takes away.
  if (::fchmod(fd, 0600) != 0) return fail("chmod", fresh, errno);
  if (!writeAll(fd, token)) return fail("write", fresh, errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("close", fresh, errno);
  if (::rename(fresh.c_str(), path.c_str()) != 0) return fail("rename", path, errno);
  return {};
}

// A first line longer than this is not a token: the file is the wrong one
// (or a device that never ends), and reading stops.
constexpr std::size_t kTokenLineLimit = 64 * 1024;

}  // namespace

util::Result<std::string> readTokenFile(const std::string& path) {
  auto failure = [&](const std::string& why) {
    return util::Error{"failed to read token file " + util::quote(path) + ": " + why};
  };
  // Reads up to the first line break only, so a pipe (`<(command)`) works too.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure(std::strerror(errno));
  std::string line;
  bool empty = true;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return failure(std::strerror(err));
    }
    if (n > 0) empty = false;
    std::string_view got(chunk, static_cast<std::size_t>(n));
    auto end = got.find('\n');
    line.append(got.substr(0, end));
    if (n == 0 || end != std::string_view::npos) break;
    if (line.size() > kTokenLineLimit) {
      ::close(fd);
      return failure("the first line is longer than " + std::to_string(kTokenLineLimit) + " bytes");
    }
  }
  ::close(fd);
  std::string token(util::trimSpace(line));
  if (empty) return failure("the file is empty");
  if (token.empty()) return failure("the first line holds no token");
  return token;
}

util::Result<std::string> resolveToken(const std::string& provided) {
  if (!provided.empty()) return provided;

  std::string token;
  try {
    token = boost::uuids::to_string(boost::uuids::random_generator()());
  } catch (const std::exception& e) {
    return util::Error{e.what()};
  }

  auto home = homeDir();
  if (!home) {
    util::plainLine("warning: generated auth token could not be persisted: " +
                    home.error().message);
    return token;
  }
  std::string dir = *home + "/.corvan";
  if (auto st = makeDirs(dir); !st) {
    util::plainLine("warning: generated auth token could not be persisted to " + dir + ": " +
                    st.error().message);
    return token;
  }
  std::string path = dir + "/mcp.token";
  if (auto st = writeTokenFile(path, token); !st) {
    util::plainLine("warning: generated auth token could not be written to " + path + ": " +
                    st.error().message);
  } else {
    util::plainLine("auth token written to " + path);
  }
  return token;
}

namespace {

// Equal bytes, in a time that depends on the lengths only.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace

bool carriesToken(std::string_view authorization, std::string_view token) {
  if (authorization.starts_with("Bearer ")) authorization.remove_prefix(7);
  return constantTimeEqual(authorization, token);
}

}  // namespace mcp::http
