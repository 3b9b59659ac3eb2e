#pragma once

#include <atomic>
#include <thread>

namespace testsupport {

// A TLS listener on 127.0.0.1 with a self-signed certificate made at start
// for 127.0.0.1. It counts handshakes begun and application bytes received,
// so a test can tell that a client refused the certificate before sending.
class SelfSignedTlsServer {
 public:
  SelfSignedTlsServer();
  ~SelfSignedTlsServer();
  SelfSignedTlsServer(const SelfSignedTlsServer&) = delete;
  SelfSignedTlsServer& operator=(const SelfSignedTlsServer&) = delete;

  int port() const { return port_; }
  int connections() const { return connections_.load(); }
  long bytesReceived() const { return bytes_.load(); }

 private:
  void serve();

  void* ctx_ = nullptr;  // SSL_CTX
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<long> bytes_{0};
  std::thread thread_;
};

}  // namespace testsupport
