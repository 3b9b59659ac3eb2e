/*
 * Maps one HTTP call onto a Store operation. dispatch splits the target into a path and a query,
 * then percent-decodes each path segment and each query key and value. It walks kEndpoints in
 * order and takes the first entry whose pattern and method both match. The path values filled by
 * {} segments, the query map and, for endpoints that take a body, the parsed JSON body reach the
 * entry's handler in a Call. Entries whose pattern matches but whose method does not are collected
 * into the Allow list of a 405, and route turns any escaping standard exception into a 500.
 */
#include "router.h"

#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

namespace workspace_sim {

namespace json = boost::json;

namespace {

// What an endpoint gets from the call: the values of its {} path segments, the query, the body.
struct Call {
  // One entry per {} in the pattern, in path order, already percent-decoded.
  std::vector<std::string> params;
  // std::less<> lets queryValue look keys up by string_view without building a string. A repeated
  // query key keeps its last value.
  std::map<std::string, std::string, std::less<>> query;
  json::value body;

  // An absent key gives nullopt, while a key sent without '=' gives an empty string.
  std::optional<std::string> queryValue(std::string_view key) const {
    auto it = query.find(key);
    return it == query.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
};

struct Endpoint {
  std::string_view method;
  std::string_view pattern;  // "{}" stands for one path segment
  // The body is parsed only when this is set; otherwise any body sent is ignored.
  bool takesBody;
  Reply (*handle)(Store&, const Call&);
};

// Matching goes by segment count and literal segments, and {} takes any one segment, even an empty
// one: "/folders/" matches "/folders/{}" with the value "". The first entry that matches both path
// and method wins, so entry order matters.
const Endpoint kEndpoints[] = {
    {"GET", "/folders", false, [](Store& s, const Call&) { return s.ListFolders(); }},
    {"POST", "/folders", true, [](Store& s, const Call& c) { return s.CreateFolder(c.body); }},
    {"GET", "/folders/{}", false,
     [](Store& s, const Call& c) { return s.ListFolderEndpoints(c.params[0]); }},
    {"PATCH", "/folders/{}", true,
     [](Store& s, const Call& c) { return s.UpdateFolder(c.params[0], c.body); }},
    {"DELETE", "/folders/{}", false,
     [](Store& s, const Call& c) { return s.DeleteFolder(c.params[0]); }},
    {"PATCH", "/folders/{}/requests/{}", true,
     [](Store& s, const Call& c) { return s.MoveRequest(c.params[0], c.params[1], c.body); }},

    {"POST", "/requests", true, [](Store& s, const Call& c) { return s.CreateRequest(c.body); }},
    {"GET", "/requests/{}", false,
     [](Store& s, const Call& c) { return s.GetRequest(c.params[0]); }},
    {"PATCH", "/requests/{}", true,
     [](Store& s, const Call& c) { return s.UpdateRequest(c.params[0], c.body); }},
    {"DELETE", "/requests/{}", false,
     [](Store& s, const Call& c) { return s.DeleteRequest(c.params[0]); }},
    {"PATCH", "/requests/{}/rename", true,
     [](Store& s, const Call& c) { return s.RenameRequest(c.params[0], c.body); }},

    {"POST", "/responses/{}", true,
     [](Store& s, const Call& c) { return s.SaveResponse(c.params[0], c.body); }},
    {"GET", "/responses/{}", false,
     [](Store& s, const Call& c) { return s.GetResponse(c.params[0]); }},

    {"GET", "/environments", false, [](Store& s, const Call&) { return s.ListEnvironments(); }},
    {"POST", "/environments", true,
     [](Store& s, const Call& c) { return s.CreateEnvironment(c.body); }},
    {"GET", "/environments/{}", false,
     [](Store& s, const Call& c) { return s.GetEnvironment(c.params[0]); }},
    {"DELETE", "/environments/{}", true,
     [](Store& s, const Call& c) { return s.DeleteEnvironment(c.params[0], c.body); }},
    {"PATCH", "/environments/{}/rename", true,
     [](Store& s, const Call& c) { return s.RenameEnvironment(c.params[0], c.body); }},
    {"POST", "/environments/{}/variables", true,
     [](Store& s, const Call& c) { return s.CreateVariable(c.params[0], c.body); }},
    {"PATCH", "/environments/{}/variables/{}", true,
     [](Store& s, const Call& c) { return s.UpdateVariable(c.params[0], c.params[1], c.body); }},
    {"DELETE", "/environments/{}/variables/{}", true,
     [](Store& s, const Call& c) { return s.DeleteVariable(c.params[0], c.params[1], c.body); }},
    {"POST", "/environments/{}/variables/{}/move", true,
     [](Store& s, const Call& c) { return s.MoveVariable(c.params[0], c.params[1], c.body); }},

    {"GET", "/logs/{}", false,
     [](Store& s, const Call& c) { return s.GetLogs(c.params[0], c.queryValue("lines")); }},

    {"GET", "/_sim/state", false, [](Store& s, const Call&) { return s.state(); }},
    {"POST", "/_sim/permissions", true,
     [](Store& s, const Call& c) { return s.UpdatePermissions(c.body); }},
};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes %XX escapes (and, in a query, '+' for a blank); none for a broken escape.
std::optional<std::string> unescape(std::string_view text, bool plusIsBlank) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      // An escape needs two more characters. For "a%4" (size 3), i is 1 and 1 + 2 >= 3, so the
      // whole text is refused.
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hexDigit(text[i + 1]);
      const int low = hexDigit(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      // "%2F" gives '/', which stays inside one segment because segments are split before
      // decoding.
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else if (plusIsBlank && text[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Always returns at least one part: "" gives one empty part, and "a&&b" gives a, an empty part and
// b.
std::vector<std::string_view> splitOn(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// The segments of "/a/b" are a and b; "/a/" has a and an empty one.
std::vector<std::string_view> pathSegments(std::string_view path) {
  // Drops the leading '/', which dispatch has already required. "/" gives a single empty segment.
  return splitOn(path.substr(1), '/');
}

// params is cleared only once the segment counts agree. It may still hold values from a failed or
// method-mismatched entry until the next match clears it, and only the params of the returned
// match are read.
bool matches(std::string_view pattern, const std::vector<std::string>& segments,
             std::vector<std::string>& params) {
  const std::vector<std::string_view> parts = pathSegments(pattern);
  if (parts.size() != segments.size()) return false;
  params.clear();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "{}") {
      params.push_back(segments[i]);
    } else if (parts[i] != segments[i]) {
      return false;
    }
  }
  return true;
}

std::optional<Reply> decodeBody(std::string_view text, json::value& body) {
  // An empty body leaves `body` as its default null value. A reply comes back only for text that
  // does not parse.
  if (text.empty()) return std::nullopt;  // the operation refuses the missing object itself
  boost::system::error_code error;
  body = json::parse(text, error);
  if (error) return errorReply(400, "malformed JSON body: " + error.message());
  return std::nullopt;
}

Reply dispatch(Store& store, std::string_view method, std::string_view target,
               std::string_view body) {
  // Without '?', queryAt is npos and substr(0, npos) keeps the whole target as the path.
  const std::size_t queryAt = target.find('?');
  const std::string_view path = target.substr(0, queryAt);
  if (path.empty() || path.front() != '/') return errorReply(400, "request target must be a path");

  Call call;
  std::vector<std::string> segments;
  for (std::string_view raw : pathSegments(path)) {
    std::optional<std::string> segment = unescape(raw, /*plusIsBlank=*/false);
    if (!segment) return errorReply(400, "malformed percent-escape in path");
    segments.push_back(std::move(*segment));
  }
  if (queryAt != std::string_view::npos) {
    // Query keys and values also turn '+' into a blank, unlike path segments, so "q=a+b%2B" stores
    // q as "a b+".
    for (std::string_view pair : splitOn(target.substr(queryAt + 1), '&')) {
      const std::size_t equals = pair.find('=');
      std::optional<std::string> key = unescape(pair.substr(0, equals), true);
      std::optional<std::string> value =
          unescape(equals == std::string_view::npos ? "" : pair.substr(equals + 1), true);
      if (!key || !value) return errorReply(400, "malformed percent-escape in query");
      call.query[*key] = *value;
    }
  }

  std::string allow;
  for (const Endpoint& endpoint : kEndpoints) {
    if (!matches(endpoint.pattern, segments, call.params)) continue;
    if (endpoint.method != method) {
      // For example, PUT /folders/x matches the GET, PATCH and DELETE patterns for "/folders/{}",
      // giving "GET, PATCH, DELETE".
      allow += (allow.empty() ? "" : ", ") + std::string(endpoint.method);
      continue;
    }
    if (endpoint.takesBody) {
      // The body is parsed only after both path and method match, so a 404 or 405 takes priority
      // over malformed JSON.
      if (std::optional<Reply> refusal = decodeBody(body, call.body)) return *refusal;
    }
    return endpoint.handle(store, call);
  }
  if (!allow.empty()) {
    Reply reply = errorReply(405, "method " + std::string(method) + " not allowed here");
    reply.allow = allow;
    return reply;
  }
  return errorReply(404, "no such endpoint: " + std::string(path));
}

}  // namespace

Reply route(Store& store, std::string_view method, std::string_view target, std::string_view body) {
  try {
    return dispatch(store, method, target, body);
  } catch (const std::exception& e) {
    // Store operations answer every client error themselves; this is a fault of ours.
    return errorReply(500, std::string("internal error: ") + e.what());
  }
}

}  // namespace workspace_sim
