#include "mcp/http/listen.h"

#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <climits>

#include "util/log.h"

namespace mcp::http {

namespace net = boost::asio;
using boost::system::error_code;
using net::ip::tcp;

namespace {

// Descriptors kept beside the connections: the listener, the standard
// streams, the sockets of running tool calls, files being read.
constexpr rlim_t kSpareDescriptors = 256;
// The port number that `port` names: decimal digits up to 65535, or the name
// of a TCP service ("http").
util::Result<unsigned short> portNumber(net::io_context& ioc, const std::string& port) {
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned long n = 0;
    for (char c : port) {
      n = n * 10 + static_cast<unsigned long>(c - '0');
      if (n > 65535) return util::Error{"invalid port"};
    }
    return static_cast<unsigned short>(n);
  }
  bool isName = std::isalpha(static_cast<unsigned char>(port[0])) &&
                std::all_of(port.begin(), port.end(), [](char c) {
                  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
                });
  if (isName) {
    error_code ec;
    tcp::resolver resolver(ioc);
    auto found = resolver.resolve("127.0.0.1", port, tcp::resolver::numeric_host, ec);
    if (!ec && !found.empty()) return found.begin()->endpoint().port();
  }
  return util::Error{"unknown port"};
}

// Lifts the soft open-file limit to `wanted` when it is lower (256 on macOS,
// often 1024 on Linux), as far as the hard limit allows, and returns the soft
// limit then in force.
rlim_t raiseOpenFileLimit(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
  if (limit.rlim_cur >= wanted) return limit.rlim_cur;
  rlimit raised = limit;
  raised.rlim_cur = std::min(wanted, limit.rlim_max);
  if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return raised.rlim_cur;
#ifdef OPEN_MAX
  raised.rlim_cur = std::min<rlim_t>(raised.rlim_cur, OPEN_MAX);
  if (raised.rlim_cur > limit.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
    return raised.rlim_cur;
  }
#endif
  return limit.rlim_cur;
}

}  // namespace

util::Result<tcp::acceptor> listenLoopback(net::io_context& ioc, const std::string& port) {
  const std::string where = "listen tcp 127.0.0.1:" + port + ": ";
  auto number = portNumber(ioc, port);
  if (!number) return util::Error{where + number.error().message};
  tcp::endpoint endpoint(net::ip::address_v4::loopback(), *number);
  error_code ec;
  tcp::acceptor acceptor(ioc);
  if (acceptor.open(endpoint.protocol(), ec); ec)
    return util::Error{where + "socket: " + ec.message()};
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec); ec) return util::Error{where + "bind: " + ec.message()};
  if (acceptor.listen(net::socket_base::max_listen_connections, ec); ec) {
    return util::Error{where + "listen: " + ec.message()};
  }
  return acceptor;
}

std::size_t connectionLimitWithin(std::size_t wanted) {
  rlim_t files = raiseOpenFileLimit(static_cast<rlim_t>(wanted) + kSpareDescriptors);
  if (files >= static_cast<rlim_t>(wanted) + kSpareDescriptors) return wanted;
  return static_cast<std::size_t>(files > 2 * kSpareDescriptors ? files - kSpareDescriptors
                                                                : files / 2);
}

void LogThrottle::log(const std::string& line) {
  auto now = std::chrono::steady_clock::now();
  if (now < quietUntil_) {
    ++held_;
    return;
  }
  quietUntil_ = now + std::chrono::minutes(1);
  util::logLine(held_ == 0 ? line
                           : line + " (" + std::to_string(held_) + " more since the last report)");
  held_ = 0;
}

}  // namespace mcp::http
