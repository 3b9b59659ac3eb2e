#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "api/client.h"

namespace api {

// libcurl over loopback for the workspace service: plain HTTP only, never a
// proxy, no redirects. Idle easy handles are kept so their connections are
// reused by later calls.
class Transport {
 public:
  explicit Transport(std::chrono::milliseconds timeout);
  ~Transport();

  // Any answer is a success here, whatever its status; only a failure to
  // exchange (refused, broken, timed out) is an error.
  util::Result<HttpResponse> send(const std::string& method, const std::string& url,
                                  const std::vector<std::string>& headers, const BodyPieces* body);

 private:
  void* acquire();
  void release(void* handle);

  std::chrono::milliseconds timeout_;
  std::mutex mu_;
  std::vector<void*> idle_;
};

}  // namespace api
