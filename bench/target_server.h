#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// The target of the stored request that send_request sends: an HTTP/1.1
// server on 127.0.0.1 that answers every request with the same 200 body.
class TargetServer {
 public:
  explicit TargetServer(std::string body);
  ~TargetServer();
  TargetServer(const TargetServer&) = delete;
  TargetServer& operator=(const TargetServer&) = delete;

  int port() const { return port_; }

 private:
  void acceptLoop();
  void serve(int fd);

  std::string response_;
  int listenFd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable done_;
  std::vector<int> open_;  // connections being served, each by a detached thread
  std::thread acceptor_;
};

}  // namespace bench
