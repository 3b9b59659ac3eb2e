#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

struct RawReply {
  int status = 0;                              // 0 when no answer came
  std::map<std::string, std::string> headers;  // names in lower case, first value
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// A blocking loopback TCP client that speaks just enough HTTP/1.1 for tests,
// byte for byte as written. Every read gives up after the timeout, so a
// missing answer fails the test instead of hanging it.
class RawHttp {
 public:
  // `receiveBuffer` > 0 shrinks the socket's receive buffer before connecting.
  explicit RawHttp(int port, int receiveBuffer = 0);
  ~RawHttp();
  RawHttp(const RawHttp&) = delete;
  RawHttp& operator=(const RawHttp&) = delete;

  bool connected() const { return fd_ >= 0; }
  void send(std::string_view bytes);
  // Writes one request; each header is a whole "Name: value" line.
  void sendRequest(std::string_view method, std::string_view target,
                   const std::vector<std::string>& headers = {}, std::string_view body = {});
  // Reads one whole answer with a Content-Length or chunked body.
  RawReply readReply();
  // Reads the status line and headers only, for a response that streams.
  RawReply readHead();
  // Reads the decoded body of a chunked response until it holds `terminator`
  // and returns it up to and including the terminator; empty on timeout.
  std::string readBodyUntil(std::string_view terminator);
  // True when the server ends the connection before the timeout.
  bool waitClosed();
  void close();

 private:
  bool fill();
  bool decodeChunks();  // true once the last chunk is read

  int fd_ = -1;
  std::string raw_;   // received, not yet parsed
  std::string body_;  // decoded body bytes not yet returned
  bool chunked_ = false;
  std::chrono::milliseconds timeout_{5000};
};

// One request on a fresh connection, answer read whole.
RawReply rawRequest(int port, std::string_view method, std::string_view target,
                    const std::vector<std::string>& headers = {}, std::string_view body = {});

// A loopback port that nothing listens on right now.
int freePort();

}  // namespace testsupport
