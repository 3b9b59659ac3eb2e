#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"
#include "util/stop.h"

// The HTTP client that sends stored requests to their targets: http and https
// only, redirects followed by our own rules, one time limit over the whole
// exchange, and a bounded body. A fresh libcurl handle serves every exchange.
namespace outbound {

struct OutgoingOptions {
  // One limit over the whole exchange: connecting, every redirect, the
  // response head and the body.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

// Most body bytes read: one more than a caller keeps, so that a longer body
// can be told apart from one that fits.
inline constexpr std::size_t kMaxBodyRead = 1048577;

// Upper-cases the first letter and every letter after a hyphen and
// lower-cases the rest ("content-type" becomes "Content-Type"). A name holding
// a byte that a header name may not hold is returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

class OutgoingRequest {
 public:
  // Refuses a method that is not an HTTP token and a URL that does not parse.
  // A URL with a scheme other than http or https passes here and is refused
  // when sent.
  static util::Result<OutgoingRequest> build(std::string method, std::string url,
                                             std::optional<std::string> body);

  // Sets `name` to `value`, replacing what was set before under that exact name.
  void setHeader(const std::string& name, std::string value);
  // As setHeader, for a header that carries a secret under a name of the
  // user's choosing (an API key): redirects drop it where they drop
  // Authorization.
  void setCredentialHeader(const std::string& name, std::string value);
  // Authorization, Www-Authenticate, Cookie, Cookie2 and the headers set with
  // setCredentialHeader, under any spelling of their names.
  bool isCredentialHeader(std::string_view name) const;

  const std::string& method() const { return method_; }
  const std::string& url() const { return url_; }
  const std::optional<std::string>& body() const { return body_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

 private:
  OutgoingRequest() = default;

  std::string method_;
  std::string url_;
  std::optional<std::string> body_;
  std::vector<std::pair<std::string, std::string>> headers_;  // in the order first set
  std::vector<std::string> credentialNames_;                  // canonical
};

struct OutgoingResponse {
  int statusCode = 0;
  std::string status;  // "404 Not Found": code and reason phrase
  // The final response's headers under canonical names, several values of
  // one name joined with ", " in the order received.
  std::map<std::string, std::string> headers;
  std::string body;  // at most kMaxBodyRead bytes
  // Set when the head arrived but reading the body failed.
  std::optional<std::string> bodyError;
  // From handing the request over to the arrival of the final response head.
  double responseTimeMs = 0;
};

// Whether credential headers sent to `from` go on to `to` when `from`
// redirects there: only to the same host or one of its subdomains, and never
// from https down to plain http.
bool credentialsFollowRedirect(const std::string& from, const std::string& to);

// Sends the request and reads the response; an error means no response head
// arrived (refused, no connection, TLS failure, time limit, too many
// redirects, cancelled through `stop`).
util::Result<OutgoingResponse> sendOutgoing(const OutgoingRequest& request, util::StopToken stop,
                                            const OutgoingOptions& options);

}  // namespace outbound
