#pragma once

// Setting up the listening socket of HTTP mode, and what the accept loop needs
// beside it: the connection limit the open-file limit leaves room for, which
// accept failures pass, and a log that does not flood.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <string>

#include "util/result.h"

namespace mcp::http {

// A socket listening on 127.0.0.1 at `port`: decimal digits up to 65535, or
// the name of a TCP service ("http").
util::Result<boost::asio::ip::tcp::acceptor> listenLoopback(boost::asio::io_context& ioc,
                                                            const std::string& port);

// The connection limit that the open-file limit leaves room for: `wanted`
// when the limit can be raised that far, else what fits beside the spare
// descriptors, so that the limit and not a failing accept turns connections
// away.
std::size_t connectionLimitWithin(std::size_t wanted);

// Lets a line that may repeat through to the log at most once a minute; the
// next one let through counts those held back.
class LogThrottle {
 public:
  void log(const std::string& line);

 private:
  std::chrono::steady_clock::time_point quietUntil_{};
  std::size_t held_ = 0;
};

}  // namespace mcp::http
