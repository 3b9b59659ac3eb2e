#include "outbound/outgoing_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "curlglue/curl.h"
#include "util/http_status.h"
#include "util/text.h"

namespace outbound {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;
constexpr int kPollMs = 1000;
// Spaces and bytes outside ASCII are percent-encoded; any scheme parses, so
// that a refused one can be named.
constexpr unsigned kUrlFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE;

// ---- Header and method syntax ----

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

bool isTokenChar(char c) {
  return isAlpha(c) || isDigit(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

// CR and LF would start a header of the sender's choosing; NUL cuts the line.
bool isSafeHeaderValue(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool sameName(std::string_view name, std::string_view canonical) {
  return canonicalHeaderKey(name) == canonical;
}

// Headers the client writes from the request itself; stored values are not sent.
bool isFramingHeader(std::string_view canonical) {
  return canonical == "Host" || canonical == "Content-Length" || canonical == "Transfer-Encoding" ||
         canonical == "Trailer";
}

// Headers that carry credentials in any request: they follow a redirect only
// where credentialsMayFollow allows.
bool isStandardCredentialHeader(std::string_view canonical) {
  return canonical == "Authorization" || canonical == "Www-Authenticate" || canonical == "Cookie" ||
         canonical == "Cookie2";
}

// ---- URLs ----

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// A request target. Only http and https URLs are parsed; of any other the
// scheme is kept so that the refusal can name it.
struct Target {
  std::string text;    // as given, or as resolved from a Location header
  std::string scheme;  // lower-cased; empty when the URL has none
  UrlHandle parsed;
};

std::string urlPart(CURLU* url, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(url, part, &out, 0) != CURLUE_OK || !out) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

util::Error parseError(std::string_view url, std::string_view why) {
  return util::Error{"parse " + util::quote(url) + ": " + std::string(why)};
}

// The length of the scheme that `url` starts with, 0 when it starts with none.
util::Result<std::size_t> schemeLength(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::size_t{0};
      continue;
    }
    if (c == ':') {
      if (i == 0) return parseError(url, "missing protocol scheme");
      return i;
    }
    return std::size_t{0};
  }
  return std::size_t{0};
}

util::Result<Target> parseTarget(std::string text) {
  if (std::any_of(text.begin(), text.end(),
                  [](unsigned char c) { return c < 0x20 || c == 0x7F; })) {
    return parseError(text, "invalid control character in URL");
  }
  auto length = schemeLength(text);
  if (!length) return length.error();
  Target target;
  if (*length == 0) {
    // A relative reference; its first segment cannot hold a colon.
    std::string_view first = std::string_view(text).substr(0, text.find_first_of("/?#"));
    if (first.find(':') != std::string_view::npos) {
      return parseError(text, "first path segment in URL cannot contain colon");
    }
  }
  target.scheme = asciiLower(std::string_view(text).substr(0, *length));
  if (target.scheme == "http" || target.scheme == "https") {
    target.parsed.reset(curl_url());
    if (!target.parsed) return util::Error{"out of memory"};
    // The path goes out as given: "." and ".." segments are the target's to read.
    CURLUcode rc = curl_url_set(target.parsed.get(), CURLUPART_URL, text.c_str(),
                                kUrlFlags | CURLU_PATH_AS_IS);
    if (rc != CURLUE_OK) return parseError(text, curl_url_strerror(rc));
  }
  target.text = std::move(text);
  return target;
}

// Resolves a Location header against the URL that answered with it.
util::Result<Target> resolveLocation(const Target& from, const std::string& location) {
  UrlHandle url(curl_url_dup(from.parsed.get()));
  if (!url) return util::Error{"out of memory"};
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, location.c_str(), kUrlFlags);
  if (rc != CURLUE_OK) {
    return util::Error{"failed to parse Location header " + util::quote(location) + ": " +
                       curl_url_strerror(rc)};
  }
  auto target = parseTarget(urlPart(url.get(), CURLUPART_URL));
  if (!target) {
    return util::Error{"failed to parse Location header " + util::quote(location) + ": " +
                       target.error().message};
  }
  return target;
}

// The host name in lower case, without brackets around an IPv6 address.
std::string hostOf(const Target& target) {
  std::string host = asciiLower(urlPart(target.parsed.get(), CURLUPART_HOST));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

bool isIPAddress(const std::string& host) {
  in_addr v4;
  in6_addr v6;
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

bool isLoopback(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  return false;
}

bool isSameHostOrSubdomain(const std::string& host, const std::string& parent) {
  if (host == parent) return true;
  if (isIPAddress(host) || isIPAddress(parent)) return false;
  return host.size() > parent.size() && host.ends_with(parent) &&
         host[host.size() - parent.size() - 1] == '.';
}

// A redirect that leaves the host, or that falls back from https to plain
// http, would hand credentials to someone else or send them in clear text.
bool credentialsMayFollow(const Target& from, const Target& to) {
  if (from.scheme == "https" && to.scheme != "https") return false;
  return isSameHostOrSubdomain(hostOf(to), hostOf(from));
}

// The URL for error texts, with a password in it replaced by "xxxxx".
std::string redacted(std::string_view url) {
  std::size_t start = url.find("://");
  if (start == std::string_view::npos) return std::string(url);
  start += 3;
  std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  std::size_t at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  std::size_t colon = url.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "xxxxx" + std::string(url.substr(at));
}

// "Post \"http://host/path\": cause": the method, the URL and what went wrong.
util::Error exchangeError(const std::string& method, const std::string& url,
                          std::string_view cause) {
  std::string op = method;
  for (std::size_t i = 1; i < op.size(); ++i) {
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] - 'A' + 'a');
  }
  return util::Error{op + " " + util::quote(redacted(url)) + ": " + std::string(cause)};
}

std::string describe(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

double millisecondsBetween(Clock::time_point start, Clock::time_point end) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
  double seconds =
      static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
  return seconds * 1000;
}

// ---- One request and its response head and body ----

bool isRedirectStatus(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// What one transfer learns; libcurl's callbacks fill it.
struct Hop {
  int statusCode = 0;
  std::string status;
  std::map<std::string, std::string> headers;
  std::optional<std::string> location;
  std::string lastName;  // the header that a folded line continues
  bool headDone = false;
  Clock::time_point headAt;
  bool redirecting = false;  // the head asked for a redirect; the transfer was stopped there
  std::string body;
  bool bodyFull = false;  // kMaxBodyRead bytes were read; the transfer was stopped there

  void startHead(std::string_view statusLine) {
    headers.clear();
    location.reset();
    lastName.clear();
    std::size_t space = statusLine.find(' ');
    std::string_view rest = space == std::string_view::npos ? "" : statusLine.substr(space + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    statusCode = 0;
    std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(rest.size(), 3), statusCode);
    if (statusLine.starts_with("HTTP/1.")) {
      status = std::string(rest);
    } else {  // HTTP/2 and later carry no reason phrase
      status = std::to_string(statusCode) + " " + std::string(util::statusText(statusCode));
    }
  }

  void addHeader(std::string_view line) {
    if (isBlank(line.front())) {  // an obsolete folded continuation
      if (auto it = headers.find(lastName); it != headers.end()) {
        it->second.push_back(' ');
        it->second.append(trimBlanks(line));
      }
      return;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string name = canonicalHeaderKey(line.substr(0, colon));
    std::string_view value = trimBlanks(line.substr(colon + 1));
    if (name == "Location" && !location) location = std::string(value);
    auto [it, inserted] = headers.try_emplace(name, value);
    if (!inserted) {
      it->second += ", ";
      it->second += value;
    }
    lastName = std::move(name);
  }

  // False stops the transfer: a redirect's body is not wanted.
  bool endHead() {
    if (statusCode < 200) return true;  // an interim 1xx; the real head follows
    headDone = true;
    headAt = Clock::now();
    redirecting = isRedirectStatus(statusCode) && location && !location->empty();
    return !redirecting;
  }
};

std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  std::size_t n = size * count;
  if (hop.headDone) return n;  // trailers after the body are not part of the head
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    hop.startHead(line);
  } else if (line.empty()) {
    if (!hop.endHead()) return 0;
  } else {
    hop.addHeader(line);
  }
  return n;
}

// The body's announced length, when the head gave a plain decimal one.
std::optional<std::size_t> announcedLength(const Hop& hop) {
  auto it = hop.headers.find("Content-Length");
  if (it == hop.headers.end()) return std::nullopt;
  std::size_t length = 0;
  const std::string& v = it->second;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), length);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return length;
}

std::size_t onBodyData(char* data, std::size_t size, std::size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  std::size_t n = size * count;
  std::size_t take = std::min(n, kMaxBodyRead - hop.body.size());
  std::size_t needed = hop.body.size() + take;
  if (hop.body.empty()) {
    // One buffer of the announced size (up to what is read) instead of many.
    if (auto length = announcedLength(hop)) hop.body.reserve(std::min(kMaxBodyRead, *length));
  }
  if (needed > hop.body.capacity()) {
    // Grow as a string would, but never past the read limit.
    hop.body.reserve(std::min(kMaxBodyRead, std::max(needed, 2 * hop.body.capacity())));
  }
  hop.body.append(data, take);
  if (hop.body.size() < kMaxBodyRead) return n;
  hop.bodyFull = true;
  return 0;
}

// One easy handle driven through a multi handle, so that a stop request
// wakes the wait at once instead of at the next progress tick.
class Exchange {
 public:
  explicit Exchange(util::StopToken stop)
      : multi_(curl_multi_init()),
        easy_(curl_easy_init()),
        stop_(std::move(stop)),
        wake_(stop_, Wake{multi_.get()}) {}

  bool ready() const { return multi_ && easy_; }
  CURL* easy() const { return easy_.get(); }
  // libcurl's words for the last failure; it lives as long as the handle.
  char* errorBuffer() { return errorBuffer_; }

  // Runs the transfer set up on the easy handle. A stop request ends it
  // with CURLE_ABORTED_BY_CALLBACK.
  CURLcode run() {
    if (curl_multi_add_handle(multi_.get(), easy_.get()) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode result = CURLE_FAILED_INIT;
    for (;;) {
      if (stop_.stop_requested()) {
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      int running = 0;
      if (curl_multi_perform(multi_.get(), &running) != CURLM_OK) break;
      if (running == 0) {
        int left = 0;
        if (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left);
            msg && msg->msg == CURLMSG_DONE) {
          result = msg->data.result;
        }
        break;
      }
      curl_multi_poll(multi_.get(), nullptr, 0, kPollMs, nullptr);
    }
    curl_multi_remove_handle(multi_.get(), easy_.get());
    return result;
  }

 private:
  struct Wake {
    CURLM* multi;
    void operator()() const { curl_multi_wakeup(multi); }
  };

  // Destroyed in reverse: the stop callback goes before the handles it wakes.
  curlglue::MultiHandle multi_;
  curlglue::EasyHandle easy_;
  char errorBuffer_[CURL_ERROR_SIZE] = "";
  util::StopToken stop_;
  util::StopCallback<Wake> wake_;
};

// What one hop sends: the method and body change on some redirects, and
// credentials are left out once a redirect has left the host.
struct HopPlan {
  std::string method;
  const std::string* body = nullptr;
  bool credentials = true;
};

bool hasHeader(const OutgoingRequest& request, std::string_view canonical) {
  const auto& headers = request.headers();
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return sameName(h.first, canonical); });
}

curlglue::HeaderList headerLines(const OutgoingRequest& request, const HopPlan& plan) {
  curlglue::HeaderList list;
  auto add = [&list](const std::string& line) { list.add(line); };
  for (const auto& [name, value] : request.headers()) {
    std::string canonical = canonicalHeaderKey(name);
    if (isFramingHeader(canonical)) continue;
    if (!plan.credentials && request.isCredentialHeader(canonical)) continue;
    // libcurl drops "Name:" with nothing after it; "Name;" sends it empty.
    add(trimBlanks(value).empty() ? name + ";" : name + ": " + value);
  }
  if (!hasHeader(request, "User-Agent")) add(std::string("User-Agent: ") + curlglue::kUserAgent);
  // Keep libcurl's own defaults off the wire unless the request sets them.
  for (const char* name : {"Accept", "Expect", "Content-Type"}) {
    if (!hasHeader(request, name)) add(std::string(name) + ":");
  }
  return list;
}

bool asksForGzip(const OutgoingRequest& request, const HopPlan& plan) {
  return plan.method != "HEAD" && !hasHeader(request, "Accept-Encoding") &&
         !hasHeader(request, "Range");
}

void setMethod(CURL* h, const HopPlan& plan) {
  static const std::string kEmpty;
  if (plan.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    return;
  }
  if (plan.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    return;
  }
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, plan.method.c_str());
  const std::string* body = plan.body;
  // POST, PUT and PATCH announce an empty body with Content-Length: 0.
  if (!body && (plan.method == "POST" || plan.method == "PUT" || plan.method == "PATCH")) {
    body = &kEmpty;
  }
  if (body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
  }
}

void configureHop(CURL* h, const Target& target, const HopPlan& plan, Hop& hop,
                  const curl_slist* headers, bool gzip, Clock::duration remaining,
                  char* errorBuffer) {
  curl_easy_reset(h);  // keeps the connections already open
  errorBuffer[0] = '\0';
  curl_easy_setopt(h, CURLOPT_CURLU, target.parsed.get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (isLoopback(hostOf(target))) curl_easy_setopt(h, CURLOPT_PROXY, "");
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<decltype(ms)>(ms, 1)));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBodyData);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, curlglue::kReceiveBufferBytes);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (gzip) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  setMethod(h, plan);
}

std::string failureCause(CURLcode rc, const char* errorBuffer, const OutgoingOptions& options) {
  if (rc == CURLE_ABORTED_BY_CALLBACK) return "request canceled";
  if (rc == CURLE_OPERATION_TIMEDOUT)
    return "time limit of " + describe(options.timeout) + " exceeded";
  if (errorBuffer[0] != '\0') return errorBuffer;
  return curl_easy_strerror(rc);
}

// The method and body of the request that follows a redirect status.
void followRedirect(HopPlan& plan, int status) {
  if (status == 307 || status == 308) return;  // method and body are repeated
  if (plan.method != "GET" && plan.method != "HEAD") plan.method = "GET";
  plan.body = nullptr;
}

OutgoingResponse finalResponse(Hop& hop, Clock::time_point start, bool askedGzip) {
  OutgoingResponse out;
  out.statusCode = hop.statusCode;
  out.status = std::move(hop.status);
  out.headers = std::move(hop.headers);
  out.body = std::move(hop.body);
  out.responseTimeMs = millisecondsBetween(start, hop.headAt);
  // libcurl decoded the body: the encoding and the wire length no longer apply.
  auto encoding = out.headers.find("Content-Encoding");
  if (askedGzip && encoding != out.headers.end() &&
      !util::equalFold(encoding->second, "identity")) {
    out.headers.erase(encoding);
    out.headers.erase("Content-Length");
  }
  return out;
}

}  // namespace

std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (!std::all_of(out.begin(), out.end(), isTokenChar)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

util::Result<OutgoingRequest> OutgoingRequest::build(std::string method, std::string url,
                                                     std::optional<std::string> body) {
  if (!isToken(method)) return util::Error{"invalid method " + util::quote(method)};
  auto target = parseTarget(url);
  if (!target) return target.error();
  OutgoingRequest request;
  request.method_ = std::move(method);
  request.url_ = std::move(url);
  request.body_ = std::move(body);
  return request;
}

void OutgoingRequest::setHeader(const std::string& name, std::string value) {
  auto it = std::find_if(headers_.begin(), headers_.end(),
                         [&](const auto& h) { return h.first == name; });
  if (it != headers_.end()) {
    it->second = std::move(value);
  } else {
    headers_.emplace_back(name, std::move(value));
  }
}

void OutgoingRequest::setCredentialHeader(const std::string& name, std::string value) {
  setHeader(name, std::move(value));
  if (!isCredentialHeader(name)) credentialNames_.push_back(canonicalHeaderKey(name));
}

bool OutgoingRequest::isCredentialHeader(std::string_view name) const {
  std::string canonical = canonicalHeaderKey(name);
  return isStandardCredentialHeader(canonical) ||
         std::find(credentialNames_.begin(), credentialNames_.end(), canonical) !=
             credentialNames_.end();
}

bool credentialsFollowRedirect(const std::string& from, const std::string& to) {
  auto source = parseTarget(from);
  auto destination = parseTarget(to);
  return source && destination && source->parsed && destination->parsed &&
         credentialsMayFollow(*source, *destination);
}

util::Result<OutgoingResponse> sendOutgoing(const OutgoingRequest& request, util::StopToken stop,
                                            const OutgoingOptions& options) {
  curlglue::globalInit();
  const std::string& method = request.method();
  auto first = parseTarget(request.url());
  if (!first) return exchangeError(method, request.url(), first.error().message);
  Target target = std::move(*first);
  for (const auto& [name, value] : request.headers()) {
    if (!isToken(name)) {
      return exchangeError(method, target.text, "invalid header field name " + util::quote(name));
    }
    if (!isSafeHeaderValue(value)) {
      return exchangeError(method, target.text,
                           "invalid header field value for " + util::quote(name));
    }
  }
  Exchange exchange(std::move(stop));
  if (!exchange.ready()) return exchangeError(method, target.text, "cannot create HTTP handle");

  HopPlan plan{method, request.body() ? &*request.body() : nullptr, true};
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + options.timeout;
  for (int redirects = 0;; ++redirects) {
    if (!target.parsed) {
      return exchangeError(plan.method, target.text,
                           "unsupported protocol scheme " + util::quote(target.scheme));
    }
    Clock::duration remaining = deadline - Clock::now();
    if (remaining <= Clock::duration::zero()) {
      return exchangeError(plan.method, target.text,
                           failureCause(CURLE_OPERATION_TIMEDOUT, "", options));
    }
    Hop hop;
    curlglue::HeaderList headers = headerLines(request, plan);
    bool gzip = asksForGzip(request, plan);
    char* errorBuffer = exchange.errorBuffer();
    configureHop(exchange.easy(), target, plan, hop, headers.get(), gzip, remaining, errorBuffer);
    CURLcode rc = exchange.run();

    if (hop.redirecting) {
      if (redirects == kMaxRedirects) {
        return exchangeError(plan.method, *hop.location,
                             "stopped after " + std::to_string(kMaxRedirects) + " redirects");
      }
      auto next = resolveLocation(target, *hop.location);
      if (!next) return exchangeError(plan.method, target.text, next.error().message);
      if (next->parsed && !credentialsMayFollow(target, *next)) plan.credentials = false;
      followRedirect(plan, hop.statusCode);
      target = std::move(*next);
      continue;
    }
    if (!hop.headDone) {
      return exchangeError(plan.method, target.text, failureCause(rc, errorBuffer, options));
    }
    OutgoingResponse response = finalResponse(hop, start, gzip);
    bool complete = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && hop.bodyFull);
    if (!complete) response.bodyError = failureCause(rc, errorBuffer, options);
    return response;
  }
}

}  // namespace outbound
