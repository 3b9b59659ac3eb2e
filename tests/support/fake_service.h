#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

struct FakeRequest {
  std::string method;
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // names in lower case
  // Names and values as sent, in order.
  std::vector<std::pair<std::string, std::string>> headerLines;
  std::string body;

  bool hasHeader(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct FakeResponse {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Wait this long before answering (cut short when the service stops).
  std::chrono::milliseconds delay{0};
  // Close the connection without any answer.
  bool drop = false;
  // When not empty: written verbatim instead of a built answer, one piece
  // after another with `pause` between them, and the connection is closed.
  std::vector<std::string> raw;
  std::chrono::milliseconds pause{0};
};

// A scriptable HTTP/1.1 server on 127.0.0.1 for tests: it records every
// request and answers with whatever the handler says. Keeps connections
// alive, so connection reuse can be observed.
class FakeService {
 public:
  using Handler = std::function<FakeResponse(const FakeRequest&)>;

  explicit FakeService(Handler handler = {});
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const { return port_; }
  void setHandler(Handler handler);
  std::vector<FakeRequest> requests() const;
  FakeRequest lastRequest() const;
  void clearRequests();
  int connectionsAccepted() const { return accepted_.load(); }
  // Stops listening and closes every connection.
  void stop();

 private:
  void acceptLoop();
  void serve(int fd);
  // Waits `d`, cut short when the service stops.
  void pauseFor(std::chrono::milliseconds d);

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex mu_;
  std::condition_variable stopCv_;
  Handler handler_;
  std::vector<FakeRequest> requests_;
  std::vector<int> connections_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A temporary home directory with a .corvan folder, removed afterwards.
class FakeHome {
 public:
  FakeHome();
  ~FakeHome();
  const std::string& path() const { return path_; }
  void writeConfig(const std::string& text) const;
  void writePort(int port) const;
  void writeToken(const std::string& text) const;
  void removeConfig() const;

 private:
  std::string path_;
};

// Parses JSON text, for checking request bodies in tests.
std::string canonicalJson(const std::string& text);

}  // namespace testsupport
