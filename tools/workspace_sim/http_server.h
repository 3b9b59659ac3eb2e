#pragma once

#include <memory>
#include <optional>
#include <string>

#include "store.h"

namespace workspace_sim {

// The HTTP/1.1 front of the simulator on 127.0.0.1: one coroutine per connection, keep-alive,
// bodies up to 8 MiB. Every call must carry "Authorization: Bearer <token>" (401 otherwise);
// what follows is route()'s.
class HttpServer {
 public:
  HttpServer(Store& store, std::string token);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds 127.0.0.1:port, 0 picking a free port. Returns an error message on failure.
  std::optional<std::string> listen(unsigned short port);
  // The bound port, once listen succeeded.
  unsigned short port() const;
  // Serves until accepting fails; returns that failure's message.
  std::string run();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace workspace_sim
