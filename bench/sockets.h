#pragma once

#include <string>
#include <string_view>

#include "process.h"

namespace bench {

// A TCP connection to 127.0.0.1:port, Nagle off; -1 when it cannot be made.
int connectLoopback(int port);

// A port on 127.0.0.1 that was free a moment ago.
int freePort();

// Reads from `fd` into `buffer` until it holds `needle` at or after `from`;
// returns the needle's position, or npos on end of input, error or deadline.
std::size_t readUntil(int fd, std::string& buffer, std::string_view needle,
                      Clock::time_point deadline, std::size_t from = 0);

// Reads from `fd` into `buffer` until it holds at least `size` bytes; false on
// end of input, error or deadline.
bool readAtLeast(int fd, std::string& buffer, std::size_t size, Clock::time_point deadline);

}  // namespace bench
