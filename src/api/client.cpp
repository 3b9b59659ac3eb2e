#include "api/client.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "api/transport.h"
#include "util/http_status.h"
#include "util/json.h"

namespace api {
namespace {

// Plain system calls rather than a stream: the token file is read for every
// request, and the stream machinery cost more than the reading.
std::optional<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      text.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ::close(fd);
    if (n < 0) return std::nullopt;
    return text;
  }
}

std::string trimAsciiSpace(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

util::Error statusError(int code) {
  return util::Error{
      "server error " + std::to_string(code) + ": " + std::string(util::statusText(code)), code};
}

bool isStatusError(const util::Error& err, int status) {
  return err.status != 0 && err.status == status;
}

util::Error mapLogsError(util::Error err) {
  if (isStatusError(err, 403)) return util::Error{kLogAccessDisabled};
  return err;
}

Client::Client(ClientOptions options)
    : options_(std::move(options)), transport_(std::make_unique<Transport>(options_.timeout)) {}

Client::~Client() = default;

std::optional<std::string> Client::homeDir() const {
  if (options_.home) return options_.home;
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return std::string(home);
}

util::Result<std::string> Client::loadBaseURL() const {
  auto home = homeDir();
  if (!home) return util::Error{kUnreachable};
  auto text = readFile(*home + "/.corvan/config");
  if (!text) return util::Error{kUnreachable};
  return baseURLFromConfig(*text);
}

util::Result<std::string> baseURLFromConfig(const std::string& configText) {
  auto doc = util::parseJson(configText);
  if (!doc || !doc->is_object()) return util::Error{kUnreachable};
  std::int64_t port = 0;
  if (const auto* p = doc->get_object().if_contains("port"); p && !p->is_null()) {
    if (!p->is_int64()) return util::Error{kUnreachable};
    port = p->get_int64();
  }
  if (port < 1 || port > 65535) return util::Error{kUnreachable};
  return "http://127.0.0.1:" + std::to_string(port);
}

util::Result<std::string> Client::baseURL() {
  {
    std::shared_lock lock(baseMu);
    if (!cachedBaseURL.empty()) return cachedBaseURL;
  }
  return refreshBaseURL();
}

util::Result<std::string> Client::refreshBaseURL() {
  auto url = loadBaseURL();
  if (!url) return url;
  std::unique_lock lock(baseMu);
  cachedBaseURL = *url;
  return url;
}

std::string Client::loadToken() const {
  auto home = homeDir();
  if (!home) return {};
  auto text = readFile(*home + "/.corvan/api.token");
  if (!text) return {};
  return trimAsciiSpace(*text);
}

util::Result<HttpResponse> Client::send(const std::string& base, const std::string& method,
                                        const std::string& path, const std::string& contentType,
                                        const BodyPieces* body) {
  std::vector<std::string> headers;
  if (std::string token = loadToken(); !token.empty())
    headers.push_back("Authorization: Bearer " + token);
  if (!contentType.empty()) headers.push_back("Content-Type: " + contentType);
  return transport_->send(method, base + path, headers, body);
}

util::Result<HttpResponse> Client::doRequest(const std::string& method, const std::string& path,
                                             const std::string& contentType,
                                             const BodyPieces* body) {
  auto first = baseURL();
  if (!first) return first.error();
  auto response = send(*first, method, path, contentType, body);
  if (response) return response;

  // One fresh attempt: the app may have restarted on another port.
  auto fresh = refreshBaseURL();
  if (!fresh) return util::Error{kUnreachable};
  if (method != "GET" && *fresh == *first) return util::Error{kUnreachable};
  response = send(*fresh, method, path, contentType, body);
  if (!response) return util::Error{kUnreachable};
  return response;
}

namespace {

// Status handling shared by every verb; only `get` and the deletes turn a
// 404 into "not found".
util::Status checkStatus(long status, bool mapNotFound) {
  if (status < 400) return {};
  if (status == 401) return util::Error{kUnauthorized};
  if (status == 404 && mapNotFound) return util::Error{kNotFound};
  return statusError(static_cast<int>(status));
}

}  // namespace

util::Result<std::string> Client::getText(const std::string& path) {
  auto response = doRequest("GET", path, "", nullptr);
  if (!response) return response.error();
  if (auto st = checkStatus(response->status, true); !st) return st.error();
  return std::move(response->body);
}

util::Result<boost::json::value> Client::get(const std::string& path) {
  auto text = getText(path);
  if (!text) return text.error();
  return util::parseLeadingJsonInArena(*text);
}

util::Result<boost::json::value> Client::post(const std::string& path, const std::string& payload) {
  BodyPieces pieces{payload};
  auto response = doRequest("POST", path, "application/json", &pieces);
  if (!response) return response.error();
  if (auto st = checkStatus(response->status, false); !st) return st.error();
  return util::parseLeadingJsonInArena(response->body);
}

util::Status Client::postDiscardingAnswer(const std::string& path, const BodyPieces& payload) {
  auto response = doRequest("POST", path, "application/json", &payload);
  if (!response) return response.error();
  if (auto st = checkStatus(response->status, false); !st) return st.error();
  return util::checkLeadingJson(response->body);
}

util::Status Client::patch(const std::string& path, const std::string& payload) {
  BodyPieces pieces{payload};
  auto response = doRequest("PATCH", path, "application/json", &pieces);
  if (!response) return response.error();
  return checkStatus(response->status, false);
}

util::Status Client::deletePath(const std::string& path) {
  auto response = doRequest("DELETE", path, "", nullptr);
  if (!response) return response.error();
  return checkStatus(response->status, true);
}

util::Status Client::deleteWithBody(const std::string& path, const std::string& payload) {
  BodyPieces pieces{payload};
  auto response = doRequest("DELETE", path, "application/json", &pieces);
  if (!response) return response.error();
  return checkStatus(response->status, true);
}

}  // namespace api
