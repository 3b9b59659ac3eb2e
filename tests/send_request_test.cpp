/*
 * Tests the send_request tool end to end. A fake workspace service supplies a stored request and
 * records the save POST, a fake target receives what the tool sends, and each test checks three
 * things: the request that arrived, the JSON summary the tool returned, and the payload it saved.
 * The fixture's store() installs the service handler and reply() sets the target's answer. send()
 * builds a fresh SendRequest tool per call and runs its handler, and saves() collects the recorded
 * save bodies. Fake services keep every request they get, so table-driven tests clear them before
 * each case to keep counts per case.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <optional>
#include <regex>
#include <thread>

#include "mcp/server.h"
#include "mcp/tools/register.h"
#include "mcp/tools/send_request.h"
#include "support/tls_server.h"
#include "support/tool_fixture.h"

namespace {

using boost::json::array;
using boost::json::object;
using outbound::OutgoingOptions;
using testsupport::FakeRequest;
using testsupport::FakeResponse;
using testsupport::FakeService;
using namespace std::chrono_literals;

// Number of body bytes kept (1024 × 1024). Longer bodies are cut here, and kMarker is appended
// after the cut.
constexpr std::size_t kKept = 1048576;
// Appended only when the body was cut. In JSON text it appears as "\n\n[response body truncated]"
// with escaped newlines.
const std::string kMarker = "\n\n[response body truncated]";

// Stored header or form-field pairs as the workspace service sends them.
array pairs(std::initializer_list<std::pair<std::string, std::string>> items) {
  // Each pair becomes an object with "key" and "value" members, in the given order. Empty keys and
  // duplicates are kept, so tests can check how the tool skips or merges them.
  array out;
  for (const auto& [k, v] : items) out.push_back(object{{"key", k}, {"value", v}});
  return out;
}

// Compresses in one deflate call with Z_FINISH. The output buffer is sized by deflateBound, so one
// call has room for the whole stream, and the result is trimmed to total_out.
std::string gzip(const std::string& data) {
  z_stream z{};
  // A window size of 15 + 16 selects the gzip wrapper rather than the zlib one, matching a
  // Content-Encoding of gzip.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// a..z repeated, so a cut at the wrong place shows.
std::string letters(std::size_t n) {
  std::string s(n, 'a');
  // Byte i is 'a' + i % 26, so letters(28) is "abc…zab". Each string is also a prefix of every
  // longer one, so big.substr(0, n) equals letters(n).
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Raw pieces replace the status/body/headers form. Tests give a pause to hold back the pieces
// after the first, for example to stall a body after its head.
FakeResponse rawResponse(std::vector<std::string> pieces, std::chrono::milliseconds pause = 0ms) {
  FakeResponse r;
  r.raw = std::move(pieces);
  r.pause = pause;
  return r;
}

FakeResponse redirectTo(int status, std::string location) {
  // X-Hop marks the redirect response, so tests can show the saved headers come from the final
  // response only.
  return FakeResponse{status, "", {{"Location", std::move(location)}, {"X-Hop", "1"}}};
}

// Sets an environment variable for one test and puts the old value back.
class EnvVar {
 public:
  // The previous value is read before changing anything. A null value unsets the variable instead
  // of setting it.
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Puts back the saved value, or unsets the variable if it had none at construction.
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object. The proxy test passes string
  // literals.
  const char* name_;
  // Empty when the variable was unset at construction.
  std::optional<std::string> old_;
};

// The workspace service (`service`) holds stored request "r1" and saves
// responses; `target` is where the stored request goes.
class SendRequestTest : public testsupport::ToolFixture {
 protected:
  // Default target answer. Tests that care only about the stored side get a 200 with body "ok".
  SendRequestTest() { reply(FakeResponse{200, "ok", {{"Content-Type", "text/plain"}}}); }

  // "$T", "$L", "$S" and "$O" stand for the target as 127.0.0.1, localhost and
  // sub.localhost, and for a second target on another port.
  std::string expand(std::string s) const {
    const std::pair<std::string, std::string> names[] = {
        {"$T", "127.0.0.1:" + std::to_string(target.port())},
        {"$L", "localhost:" + std::to_string(target.port())},
        {"$S", "sub.localhost:" + std::to_string(target.port())},
        {"$O", "127.0.0.1:" + std::to_string(other.port())},
    };
    for (const auto& [from, to] : names) {
      // The search resumes after the inserted text, so the replacement itself is never searched
      // again for tokens.
      for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
      }
    }
    return s;
  }

  // Stores `fields` as request r1 (its url expanded); saving answers `saveStatus`.
  void store(object fields, int saveStatus = 200) {
    // Only a string url is expanded. A missing or non-string url is left as it is, which the
    // failure cases rely on.
    if (auto* url = fields.if_contains("url"); url && url->is_string()) {
      *url = expand(std::string(url->get_string()));
    }
    // The id is forced to "r1" whatever the case stored, matching the default send() arguments.
    fields["id"] = "r1";
    std::string json = boost::json::serialize(fields);
    // Replaces any earlier handler. Every GET (the load) returns the stored JSON, and every other
    // method (the save) answers saveStatus, with an empty body once it is 400 or above.
    service.setHandler([json, saveStatus](const FakeRequest& req) {
      if (req.method == "GET") return FakeResponse{200, json};
      return FakeResponse{saveStatus, saveStatus < 400 ? "{}" : ""};
    });
  }

  void reply(FakeResponse r) {
    // Every request to the target, at any path, gets a copy of the same response.
    target.setHandler([r](const FakeRequest&) { return r; });
  }

  // A new tool is built for each call, so `options` (such as a time limit) and `stop` apply to
  // this call only. Callers pass raw JSON text in `args` to test malformed ids.
  mcp::ToolResult send(const OutgoingOptions& options = {}, util::StopToken stop = {},
                       const std::string& args = R"({"request_id":"r1"})") {
    // The parse result is dereferenced, so `args` must be valid JSON. The "null" case in the id
    // test is still valid JSON.
    mcp::ToolRequest req{"send_request", *util::parseJson(args)};
    return mcp::tools::SendRequest(*client, options).handler(mcp::CallContext{stop}, req);
  }

  // Bodies of the responses saved through the workspace service.
  std::vector<object> saves() const {
    std::vector<object> out;
    for (const auto& req : service.requests()) {
      if (req.method != "POST") continue;
      EXPECT_EQ(req.target, "/responses/r1");
      out.push_back(util::parseJson(req.body)->as_object());
    }
    return out;
  }

  static object resultObject(const mcp::ToolResult& r) {
    // Also fails the test if the call reported an error, printing the tool's text.
    EXPECT_FALSE(r.isError) << r.text;
    auto v = util::parseJson(r.text);
    // Text that is not a JSON object gives an empty object, so a later at() fails the test rather
    // than reading a null value.
    return v && v->is_object() ? v->as_object() : object{};
  }

  // Fake server the stored requests are sent to.
  FakeService target;
  // Second server on another port, reached through "$O", so redirects can change port while
  // staying on 127.0.0.1.
  FakeService other;
};

// Checks the exact tool name, description and the single required parameter the tool advertises.
TEST_F(SendRequestTest, Definition) {
  auto tool = mcp::tools::SendRequest(*client);
  EXPECT_EQ(tool.definition.name, "send_request");
  EXPECT_EQ(tool.definition.description,
            "Send a stored API request and return the response. The result is also saved in "
            "Corvan so the user can see it visually.");
  ASSERT_EQ(tool.definition.params.size(), 1u);
  EXPECT_EQ(tool.definition.params[0].name, "request_id");
  EXPECT_EQ(tool.definition.params[0].description, "The ID of the request to send.");
  EXPECT_TRUE(tool.definition.params[0].required);
}

// One stored request and what must arrive at the target for it.
struct BuildCase {
  const char* name;
  object stored;  // the url is added
  std::string method;
  std::string body;
  // Each name must appear exactly once, spelled exactly so, with the given value.
  std::vector<std::pair<std::string, std::string>> sent;  // exact header names
  // Checked without regard to case, so the header must be missing in any spelling.
  std::vector<std::string> absent;                        // lower-case names
};

// Covers how stored fields become the outgoing request. Methods are upper-cased and a blank method
// means GET. GET and HEAD drop the body, and content types are matched exactly. Form fields are
// URL-encoded: "a b" becomes "a+b", "&" becomes "%26", empty keys are dropped, and non-ASCII is
// percent-encoded as UTF-8. Header names are canonicalised with the later duplicate winning. Auth
// settings replace or keep a stored header, and the client owns Content-Length and
// Transfer-Encoding.
TEST_F(SendRequestTest, SendsTheStoredRequestAsStored) {
  const BuildCase cases[] = {
      {"post with body",
       {{"httpMethod", "post"}, {"body", "hello"}},
       "POST",
       "hello",
       {{"Content-Length", "5"}},
       {"content-type"}},
      {"blank method is GET",
       {{"httpMethod", " \t"}, {"body", "x"}},
       "GET",
       "",
       {},
       {"content-type", "content-length"}},
      {"GET drops the body, keeps the type",
       {{"httpMethod", "GET"}, {"body", "x"}, {"contentType", "JSON"}},
       "GET",
       "",
       {{"Content-Type", "application/json"}},
       {"content-length"}},
      {"HEAD drops the body, asks for no gzip",
       {{"httpMethod", "head"}, {"body", "x"}, {"contentType", "Plain"}},
       "HEAD",
       "",
       {{"Content-Type", "text/plain"}},
       {"content-length", "accept-encoding"}},
      {"POST JSON without body",
       {{"httpMethod", "POST"}, {"contentType", "JSON"}},
       "POST",
       "",
       {{"Content-Type", "application/json"}, {"Content-Length", "0"}},
       {}},
      {"DELETE without body", {{"httpMethod", "delete"}}, "DELETE", "", {}, {"content-length"}},
      {"content type compared exactly",
       {{"httpMethod", "PUT"}, {"body", "{}"}, {"contentType", "json"}},
       "PUT",
       "{}",
       {},
       {"content-type"}},
      {"form fields replace the body",
       {{"httpMethod", "POST"},
        {"contentType", "x-www-form-urlencoded"},
        {"body", "ignored"},
        {"formFields", pairs({{"a b", "x&y"}, {"", "skipped"}, {"c", ""}, {"é", "~-_."}})}},
       "POST",
       "a+b=x%26y&c=&%C3%A9=~-_.",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       {}},
      {"form fields all without key",
       {{"httpMethod", "POST"},
        {"contentType", "x-www-form-urlencoded"},
        {"body", "ignored"},
        {"formFields", pairs({{"", "v"}})}},
       "POST",
       "",
       {{"Content-Type", "application/x-www-form-urlencoded"}, {"Content-Length", "0"}},
       {}},
      {"form type without fields sends the body",
       {{"httpMethod", "POST"}, {"contentType", "x-www-form-urlencoded"}, {"body", "raw=1"}},
       "POST",
       "raw=1",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       {}},
      {"stored Content-Type wins",
       {{"httpMethod", "POST"},
        {"body", "<a/>"},
        {"contentType", "JSON"},
        {"headers", pairs({{"content-type", "text/xml"}})}},
       "POST",
       "<a/>",
       {{"Content-Type", "text/xml"}},
       {}},
      {"canonical names, later wins, empty key skipped",
       {{"headers", pairs({{"X-Trace", "1"}, {"", "no"}, {"x-trace", "2"}, {"x-empty", ""}})}},
       "GET",
       "",
       {{"X-Trace", "2"}, {"X-Empty", ""}},
       {}},
      {"bearer replaces a stored Authorization",
       {{"headers", pairs({{"authorization", "Basic old"}})},
        {"authMethod", "Bearer Token"},
        {"authBearerToken", "t0k en"}},
       "GET",
       "",
       {{"Authorization", "Bearer t0k en"}},
       {}},
      {"empty bearer keeps a stored Authorization",
       {{"headers", pairs({{"authorization", "Basic old"}})},
        {"authMethod", "bearer token"},
        {"authBearerToken", ""}},
       "GET",
       "",
       {{"Authorization", "Basic old"}},
       {}},
      {"basic with empty password",
       {{"authMethod", "Basic Auth"}, {"authUsername", "user"}, {"authPassword", ""}},
       "GET",
       "",
       {{"Authorization", "Basic dXNlcjo="}},
       {}},
      {"basic without credentials",
       {{"authMethod", "Basic Auth"}},
       "GET",
       "",
       {},
       {"authorization"}},
      {"api key without value",
       {{"authMethod", "API Key"}, {"authApiKey", "x-api-key"}, {"authApiValue", nullptr}},
       "GET",
       "",
       {{"X-Api-Key", ""}},
       {}},
      {"api key replaces a stored header",
       {{"headers", pairs({{"X-API-KEY", "old"}})},
        {"authMethod", "api key"},
        {"authApiKey", "x-api-key"},
        {"authApiValue", "new"}},
       "GET",
       "",
       {{"X-Api-Key", "new"}},
       {}},
      {"no auth",
       {{"authMethod", "No Auth"}, {"authBearerToken", "t"}},
       "GET",
       "",
       {},
       {"authorization"}},
      {"client defaults",
       {},
       "GET",
       "",
       {{"User-Agent", "corvan-mcp/0.1.0"}, {"Accept-Encoding", "gzip"}},
       {"accept", "expect", "content-type", "authorization", "cookie"}},
      {"stored user agent and range",
       {{"headers", pairs({{"user-agent", "mine"}, {"Range", "bytes=0-1"}})}},
       "GET",
       "",
       {{"User-Agent", "mine"}, {"Range", "bytes=0-1"}},
       {"accept-encoding"}},
      {"stored framing headers are the client's",
       {{"httpMethod", "POST"},
        {"body", "abc"},
        {"headers", pairs({{"Content-Length", "99"}, {"Transfer-Encoding", "chunked"}})}},
       "POST",
       "abc",
       {{"Content-Length", "3"}},
       {"transfer-encoding"}},
  };
  // Target requests are cleared per case, so the single-request check below counts only this
  // case's send.
  for (const auto& c : cases) {
    target.clearRequests();
    object stored = c.stored;
    // A query is added so the test also checks that path and query go out unchanged.
    stored["url"] = "http://$T/echo?q=1";
    store(stored);
    auto r = send();
    ASSERT_FALSE(r.isError) << c.name << ": " << r.text;
    ASSERT_EQ(target.requests().size(), 1u) << c.name;
    FakeRequest got = target.lastRequest();
    EXPECT_EQ(got.method, c.method) << c.name;
    EXPECT_EQ(got.target, "/echo?q=1") << c.name;
    EXPECT_EQ(got.body, c.body) << c.name;
    for (const auto& [name, value] : c.sent) {
      // Counting exact-name lines catches both duplicate headers and a wrongly cased name.
      int lines = 0;
      for (const auto& [n, v] : got.headerLines) {
        if (n == name) {
          ++lines;
          EXPECT_EQ(v, value) << c.name << ": " << name;
        }
      }
      EXPECT_EQ(lines, 1) << c.name << ": " << name;
    }
    for (const auto& name : c.absent) EXPECT_FALSE(got.hasHeader(name)) << c.name << ": " << name;
    // The Host header must name the target exactly as it was stored.
    EXPECT_EQ(got.header("host"), expand("$T")) << c.name;
    // Whatever auth a case configures, this particular Authorization value must never reach the
    // target.
    EXPECT_NE(got.header("authorization"), "Bearer test-token") << c.name;
  }
}

// Dot segments, encoded dots and doubled slashes reach the target as written, with no path
// normalisation.
TEST_F(SendRequestTest, StoredUrlPathGoesOutAsStored) {
  const char* paths[] = {"/a/../b", "/./x", "/..", "/%2e%2e/x", "//x//y", "/a/..?q=.."};
  for (const char* path : paths) {
    store({{"url", "http://$T" + std::string(path)}});
    auto r = send();
    ASSERT_FALSE(r.isError) << path << ": " << r.text;
    EXPECT_EQ(target.lastRequest().target, path);
  }
}

struct FailureCase {
  const char* name;
  object stored;
  // A trailing "*" means the text must start with the rest and carry at least one more character
  // after it.
  std::string text;  // "$T" expanded; a trailing "*" matches any rest
};

// Every case fails before anything is sent to the target or saved. The blank url includes U+3000,
// which also counts as blank. The ftp case shows a password in the url being replaced by "xxxxx"
// in the error text.
TEST_F(SendRequestTest, FailuresSendAndSaveNothing) {
  const FailureCase cases[] = {
      {"no url", {}, "cannot send request: url is empty"},
      {"blank url", {{"url", " \u3000"}}, "cannot send request: url is empty"},
      {"method with a blank",
       {{"url", "http://$T/"}, {"httpMethod", " post"}},
       R"(failed to build request: invalid method " POST")"},
      {"url with a leading blank",
       {{"url", " http://$T/"}},
       R"(failed to build request: parse " http://$T/": first path segment in URL cannot contain colon)"},
      {"url with a trailing blank",
       {{"url", "http://$T "}},
       R"(failed to build request: parse "http://$T ": *)"},
      {"url with a control character",
       {{"url", "http://$T/\x01"}},
       R"(failed to build request: parse "http://$T/\x01": invalid control character in URL)"},
      {"url without scheme",
       {{"url", "example.com/x"}},
       R"(request failed: Get "example.com/x": unsupported protocol scheme "")"},
      {"host and port without scheme",
       {{"url", "localhost:1/x"}},
       R"(request failed: Get "localhost:1/x": unsupported protocol scheme "localhost")"},
      {"file",
       {{"url", "file:///etc/passwd"}},
       R"(request failed: Get "file:///etc/passwd": unsupported protocol scheme "file")"},
      {"file in capitals",
       {{"url", "FILE:///etc/passwd"}},
       R"(request failed: Get "FILE:///etc/passwd": unsupported protocol scheme "file")"},
      {"ftp, password hidden",
       {{"url", "ftp://me:secret@$T/"}, {"httpMethod", "PUT"}, {"body", "x"}},
       R"(request failed: Put "ftp://me:xxxxx@$T/": unsupported protocol scheme "ftp")"},
      {"gopher",
       {{"url", "gopher://$T/"}},
       R"(request failed: Get "gopher://$T/": unsupported protocol scheme "gopher")"},
      {"dict",
       {{"url", "dict://$T/"}},
       R"(request failed: Get "dict://$T/": unsupported protocol scheme "dict")"},
      {"header name with a blank",
       {{"url", "http://$T/"}, {"headers", pairs({{"X Bad", "1"}})}},
       R"(request failed: Get "http://$T/": invalid header field name "X Bad")"},
      {"header value with CR LF",
       {{"url", "http://$T/"}, {"headers", pairs({{"X-Note", "a\r\nX-Injected: 1"}})}},
       R"(request failed: Get "http://$T/": invalid header field value for "X-Note")"},
      {"header value with LF",
       {{"url", "http://$T/"}, {"headers", pairs({{"X-Note", "a\nb"}})}},
       R"(request failed: Get "http://$T/": invalid header field value for "X-Note")"},
      {"header value with NUL",
       {{"url", "http://$T/"}, {"headers", pairs({{"X-Note", std::string("a\0b", 3)}})}},
       R"(request failed: Get "http://$T/": invalid header field value for "X-Note")"},
      {"api key name with a colon",
       {{"url", "http://$T/"}, {"authMethod", "API Key"}, {"authApiKey", "X-Key: 1\r\nX"}},
       R"(request failed: Get "http://$T/": invalid header field name "X-Key: 1\r\nX")"},
      {"bearer token with CR LF",
       {{"url", "http://$T/"}, {"authMethod", "Bearer Token"}, {"authBearerToken", "t\r\nX: 1"}},
       R"(request failed: Get "http://$T/": invalid header field value for "Authorization")"},
      {"nothing listening",
       {{"url", "http://127.0.0.1:1/"}, {"httpMethod", "patch"}},
       R"(request failed: Patch "http://127.0.0.1:1/": *)"},
  };
  for (const auto& c : cases) {
    service.clearRequests();
    store(c.stored);
    auto r = send();
    EXPECT_TRUE(r.isError) << c.name;
    std::string want = expand(c.text);
    // Wildcard form: the "*" is dropped, and the answer must start with the remainder and be
    // strictly longer than it.
    if (want.ends_with('*')) {
      want.pop_back();
      EXPECT_TRUE(r.text.starts_with(want)) << c.name << ": " << r.text;
      EXPECT_GT(r.text.size(), want.size()) << c.name;
    } else {
      EXPECT_EQ(r.text, want) << c.name;
    }
    EXPECT_TRUE(saves().empty()) << c.name;
  }
  // Target requests are never cleared in the loop, so this one check covers every case.
  EXPECT_TRUE(target.requests().empty());
}

TEST_F(SendRequestTest, RequestIdAndLoadFailures) {
  // A missing, whitespace-only, non-string or null-argument id is refused before the workspace
  // service is contacted.
  for (const char* args : {"{}", R"({"request_id":" \n"})", R"({"request_id":7})", "null"}) {
    auto r = send({}, {}, args);
    EXPECT_TRUE(r.isError);
    EXPECT_EQ(r.text, "request id is required") << args;
  }
  EXPECT_TRUE(service.requests().empty());

  // A 404 on load gives a fixed message. Headers stored as a string instead of a list fail when
  // the request is read.
  answer(404, "");
  EXPECT_EQ(send().text, "failed to load request: not found");
  answer(200, R"({"id":"r1","headers":"x"})");
  auto r = send();
  EXPECT_TRUE(r.isError);
  EXPECT_TRUE(r.text.starts_with("failed to load request: ")) << r.text;
  EXPECT_TRUE(target.requests().empty());

  // The id is used as given, blanks included.
  service.clearRequests();
  store({{"url", "http://$T/"}});
  EXPECT_FALSE(send({}, {}, R"({"request_id":" r/1 "})").isError);
  // The id is percent-encoded into both paths: a blank becomes %20 and "/" becomes %2F.
  EXPECT_EQ(service.requests().front().target, "/requests/%20r%2F1%20");
  EXPECT_EQ(service.requests().back().target, "/responses/%20r%2F1%20");
}

// A target response and the status line, body and saved headers it must give.
struct ResponseCase {
  const char* name;
  FakeResponse response;
  std::string status;
  int statusCode;
  std::string body;
  std::map<std::string, std::string> headers;
};

// The first case shows repeated headers joined with ", " under one canonical name, and values
// trimmed. The expected maps also list the Content-Length and Content-Type that a FakeResponse
// carries without being given them. A raw folded header line joins as "a b". A 103 interim
// response is skipped, and a missing reason phrase leaves just the code.
TEST_F(SendRequestTest, ReturnsAndSavesEveryResponse) {
  const ResponseCase cases[] = {
      {"headers joined under canonical names",
       FakeResponse{200, "ok", {{"Set-Cookie", "a=1"}, {"x-lower", " v "}, {"Set-Cookie", "b=2"}}},
       "200 OK",
       200,
       "ok",
       {{"Content-Length", "2"},
        {"Content-Type", "application/json"},
        {"Set-Cookie", "a=1, b=2"},
        {"X-Lower", "v"}}},
      {"not found",
       FakeResponse{404, "missing", {{"Content-Type", "text/plain"}}},
       "404 Not Found",
       404,
       "missing",
       {{"Content-Length", "7"}, {"Content-Type", "text/plain"}}},
      {"server error",
       FakeResponse{500, "", {{"Content-Type", "text/plain"}}},
       "500 Internal Server Error",
       500,
       "",
       {{"Content-Length", "0"}, {"Content-Type", "text/plain"}}},
      {"reason phrase as received",
       rawResponse({"HTTP/1.1 200 Fine Thanks\r\nContent-Length: 2\r\nX-Fold: a\r\n  b\r\n\r\nhi"}),
       "200 Fine Thanks",
       200,
       "hi",
       {{"Content-Length", "2"}, {"X-Fold", "a b"}}},
      {"no reason phrase",
       rawResponse({"HTTP/1.1 499\r\nContent-Length: 0\r\n\r\n"}),
       "499",
       499,
       "",
       {{"Content-Length", "0"}}},
      {"interim response skipped",
       rawResponse({"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                    "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nhi"}),
       "201 Created",
       201,
       "hi",
       {{"Content-Length", "2"}}},
      {"body escaped as JSON text",
       FakeResponse{200, "<a&b>\xff", {{"Content-Type", "text/plain"}}},
       "200 OK",
       200,
       "<a&b>\xff",
       {{"Content-Length", "6"}, {"Content-Type", "text/plain"}}},
  };
  for (const auto& c : cases) {
    service.clearRequests();
    store({{"url", "http://$T/"}});
    reply(c.response);
    auto r = send();
    object result = resultObject(r);
    auto saved = saves();
    ASSERT_EQ(saved.size(), 1u) << c.name;
    const object& s = saved.front();

    // The expected summary is built as a regex. Keys come in alphabetical order, the body is
    // escaped by the same JSON writer, and that escaped text has its regex metacharacters escaped
    // in turn. The response time may be any number.
    util::JsonWriter body;
    body.string(c.body);
    std::regex shape(
        "\\{\"body\":" +
        std::regex_replace(body.text(), std::regex(R"([\\^$.|?*+()\[\]{}])"), R"(\$&)") +
        ",\"response_time_ms\":[0-9.e+-]+,\"size_bytes\":" + std::to_string(c.body.size()) +
        ",\"status\":\"" + c.status + "\",\"status_code\":" + std::to_string(c.statusCode) + "\\}");
    EXPECT_TRUE(std::regex_match(r.text, shape)) << c.name << ": " << r.text;

    EXPECT_EQ(s.at("statusCode").as_int64(), c.statusCode) << c.name;
    EXPECT_EQ(s.at("status").as_string(), c.status) << c.name;
    EXPECT_EQ(s.at("responseBody"), result.at("body")) << c.name;
    EXPECT_EQ(s.at("sizeBytes").as_int64(), static_cast<std::int64_t>(c.body.size())) << c.name;
    EXPECT_EQ(util::toDouble(s.at("responseTimeMs")), util::toDouble(result.at("response_time_ms")))
        << c.name;
    EXPECT_GT(util::toDouble(s.at("responseTimeMs")), 0) << c.name;
    std::map<std::string, std::string> headers;
    for (const auto& [k, v] : s.at("responseHeaders").as_object()) {
      headers[std::string(k)] = std::string(v.as_string());
    }
    EXPECT_EQ(headers, c.headers) << c.name;
    // The saved object has exactly six members, no more.
    EXPECT_EQ(s.size(), 6u) << c.name;
  }
}

struct BodyCase {
  const char* name;
  FakeResponse response;
  // With Content-Length, size_bytes is the declared length even when the body is cut. Without it,
  // only the bytes read count.
  std::size_t length;  // of the body sent, or at least sent before the target stalls
  std::int64_t size;
};

// Cases at, just over, and well above kKept. A 5 MB body counts in full only when Content-Length
// declares it. Unframed and gzip-decoded bodies count only the kKept bytes read. The endless body
// sends 2 × kKept bytes and then stalls for 10s, and still succeeds within the 5s limit because
// reading stops at the limit.
TEST_F(SendRequestTest, CutsTheBodyAtOneMebibyte) {
  const std::string exact = letters(kKept);
  const std::string over = letters(kKept + 1);
  const std::string big = letters(5000000);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
  const BodyCase cases[] = {
      {"exactly the limit", FakeResponse{200, exact}, kKept, kKept},
      {"one byte over", FakeResponse{200, over}, kKept + 1, kKept + 1},
      {"5 MB with Content-Length", FakeResponse{200, big}, 5000000, 5000000},
      {"5 MB without Content-Length", rawResponse({head + "\r\n", big}), 5000000, kKept},
      {"5 MB gzip-compressed",
       rawResponse({head + "Content-Encoding: gzip\r\nContent-Length: " +
                    std::to_string(gzip(big).size()) + "\r\n\r\n" + gzip(big)}),
       5000000, kKept},
      // Reading stops at the limit: a body that never ends is no failure.
      {"endless body", rawResponse({head + "\r\n" + big.substr(0, 2 * kKept), "never"}, 10s),
       2 * kKept, kKept},
  };
  for (const auto& c : cases) {
    service.clearRequests();
    store({{"url", "http://$T/big"}});
    reply(c.response);
    object result = resultObject(send(OutgoingOptions{5s}));
    // Because letters(n) is a prefix of `big`, a slice of `big` gives the expected kept bytes for
    // every case.
    bool cut = c.length > kKept;
    std::string want = big.substr(0, std::min(c.length, kKept)) + (cut ? kMarker : "");
    EXPECT_TRUE(result.at("body").as_string() == want) << c.name;
    EXPECT_EQ(result.at("size_bytes").as_int64(), c.size) << c.name;
    auto saved = saves();
    ASSERT_EQ(saved.size(), 1u) << c.name;
    EXPECT_TRUE(saved.front().at("responseBody").as_string() == want) << c.name;
    EXPECT_EQ(saved.front().at("sizeBytes").as_int64(), c.size) << c.name;
  }
}

// The last bytes kept before the cut, as the summary and the save escape them
// and as the answer line escapes the summary again.
struct CutCase {
  // Case name, shown in each failed expectation.
  const char* name;
  std::string kept;   // the body's last bytes before the cut
  std::string after;  // bytes past the cut, never shown
  std::string once;   // `kept` escaped once
  std::string twice;  // `kept` escaped twice
};

TEST_F(SendRequestTest, EscapesTheBytesAtTheCutExactly) {
  const CutCase cases[] = {
      {"inside a line separator", "<>&\"\\\xe2\x80", "\xa8 rest",
       R"(\u003c\u003e\u0026\"\\\ufffd\ufffd)", R"(\\u003c\\u003e\\u0026\\\"\\\\\\ufffd\\ufffd)"},
      {"after invalid bytes and a paragraph separator", "\xff\xc0\x80\xe2\x80\xa9", "x",
       R"(\ufffd\ufffd\ufffd\u2029)", R"(\\ufffd\\ufffd\\ufffd\\u2029)"},
      {"inside a four-byte character", "\x01\t\xf0\x9f\x98", "\x80!",
       R"(\u0001\t\ufffd\ufffd\ufffd)", R"(\\u0001\\t\\ufffd\\ufffd\\ufffd)"},
      {"after a whole four-byte character", "\xc3\xa9\xf0\x9f\x98\x80", "\x80",
       "\xc3\xa9\xf0\x9f\x98\x80", "\xc3\xa9\xf0\x9f\x98\x80"},
  };
  // A server wrapping the tool, so the final answer line with its second round of escaping can be
  // checked.
  mcp::Server server("corvan", "0.1.0", "");
  server.addTool(mcp::tools::SendRequest(*client));
  const auto call = *util::parseJson(
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"send_request","arguments":{"request_id":"r1"}}})");
  for (const auto& c : cases) {
    // The lead pads the body so that `kept` ends exactly at byte kKept and `after` falls past the
    // cut.
    const std::string lead = letters(kKept - c.kept.size());
    const std::string body = lead + c.kept + c.after;
    // The target sends Content-Length, so size_bytes is the full body length, not kKept.
    const std::string size = std::to_string(body.size());
    service.clearRequests();
    store({{"url", "http://$T/big"}});
    reply(FakeResponse{200, body});

    // The summary, and the save payload around the same escaped body.
    const std::string once = "\"" + lead + c.once + R"(\n\n[response body truncated]")";
    mcp::ToolResult r = send();
    ASSERT_FALSE(r.isError) << c.name;
    EXPECT_TRUE(r.text.starts_with(R"({"body":)" + once + R"(,"response_time_ms":)")) << c.name;
    EXPECT_TRUE(
        r.text.ends_with(R"(,"size_bytes":)" + size + R"(,"status":"200 OK","status_code":200})"))
        << c.name;
    ASSERT_FALSE(service.requests().empty()) << c.name;
    const std::string payload = service.requests().back().body;
    EXPECT_TRUE(payload.starts_with(R"({"statusCode":200,"status":"200 OK","responseBody":)" +
                                    once + R"(,"responseHeaders":{)"))
        << c.name;
    EXPECT_TRUE(payload.ends_with(R"(,"sizeBytes":)" + size + "}")) << c.name;

    // The answer line escapes the summary once more.
    auto answer = server.handle(call, "s");
    ASSERT_TRUE(answer.has_value()) << c.name;
    EXPECT_TRUE(answer->text.starts_with(
        R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"{\"body\":\")" +
        lead + c.twice + R"(\\n\\n[response body truncated]\",\"response_time_ms\":)"))
        << c.name;
    EXPECT_TRUE(answer->text.ends_with(R"(,\"size_bytes\":)" + size +
                                       R"(,\"status\":\"200 OK\",\"status_code\":200}"}]}})"))
        << c.name;
  }
}

// The tool decodes gzip only when it added Accept-Encoding itself. The decoded body counts 10
// bytes, and Content-Encoding and Content-Length are left out of the saved headers. When the
// stored request sets its own Accept-Encoding, the body is kept as received. After the gzip
// magic's first byte, the saved text shows the next, non-UTF-8 byte replaced.
TEST_F(SendRequestTest, DecodesGzipOnlyWhenItAskedForIt) {
  const std::string packed = gzip("hello gzip");
  reply(rawResponse({"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nX-Kept: 1\r\nContent-Length: " +
                     std::to_string(packed.size()) + "\r\n\r\n" + packed}));

  store({{"url", "http://$T/"}});
  object result = resultObject(send());
  EXPECT_EQ(result.at("body").as_string(), "hello gzip");
  EXPECT_EQ(result.at("size_bytes").as_int64(), 10);
  EXPECT_EQ(target.lastRequest().header("accept-encoding"), "gzip");
  EXPECT_EQ(boost::json::serialize(saves().back().at("responseHeaders")), R"({"X-Kept":"1"})");

  // The request chose its own encodings: the body stays as it came.
  store({{"url", "http://$T/"}, {"headers", pairs({{"accept-encoding", "gzip"}})}});
  result = resultObject(send());
  EXPECT_EQ(result.at("size_bytes").as_int64(), static_cast<std::int64_t>(packed.size()));
  EXPECT_TRUE(saves().back().at("responseBody").as_string().starts_with("\x1f\xef\xbf\xbd"));
  EXPECT_EQ(saves().back().at("responseHeaders").as_object().at("Content-Encoding").as_string(),
            "gzip");
}

struct RedirectCase {
  int status;
  std::string method;
  std::string body;
  std::string finalMethod;
  std::string finalBody;
  std::string location = "http://$L/final";  // a path alone stays on the first host, $T
};

// 301, 302 and 303 turn POST or PUT into GET and drop the body, while 303 leaves HEAD as HEAD. 307
// and 308 keep both method and body. Content-Type still reaches the final hop, a bare path stays
// on the first host, and the saved headers come from the final response only.
TEST_F(SendRequestTest, FollowsRedirectsOfEachKind) {
  const RedirectCase cases[] = {
      {301, "POST", "b", "GET", ""},
      {302, "PUT", "b", "GET", ""},
      {303, "POST", "b", "GET", ""},
      {303, "HEAD", "", "HEAD", ""},
      {302, "GET", "", "GET", ""},
      {307, "POST", "b", "POST", "b"},
      {308, "PATCH", "b", "PATCH", "b"},
      {307, "DELETE", "", "DELETE", ""},
      {302, "POST", "b", "GET", "", "/final"},
  };
  for (const auto& c : cases) {
    std::string label = std::to_string(c.status) + " " + c.method + " to " + c.location;
    target.clearRequests();
    service.clearRequests();
    const int status = c.status;
    const std::string next = expand(c.location);
    target.setHandler([status, next](const FakeRequest& req) {
      if (req.target == "/start") {
        FakeResponse r = redirectTo(status, next);
        // The 100ms before the redirect answer must show in response_time_ms, proving the time
        // spans every hop.
        r.delay = 100ms;
        return r;
      }
      return FakeResponse{200, "final", {{"X-Final", "1"}}};
    });
    store({{"url", "http://$T/start"},
           {"httpMethod", c.method},
           {"body", c.body},
           {"contentType", "Plain"}});
    object result = resultObject(send());

    auto got = target.requests();
    ASSERT_EQ(got.size(), 2u) << label;
    EXPECT_EQ(got[1].target, "/final") << label;
    EXPECT_EQ(got[1].header("host"), expand(c.location.starts_with("/") ? "$T" : "$L")) << label;
    EXPECT_EQ(got[1].method, c.finalMethod) << label;
    EXPECT_EQ(got[1].body, c.finalBody) << label;
    EXPECT_EQ(got[1].header("content-type"), "text/plain") << label;
    EXPECT_EQ(result.at("status_code").as_int64(), 200) << label;
    EXPECT_GE(util::toDouble(result.at("response_time_ms")), 100.0) << label;
    auto headers = saves().at(0).at("responseHeaders").as_object();
    EXPECT_TRUE(headers.contains("X-Final")) << label;
    EXPECT_FALSE(headers.contains("X-Hop")) << label;
  }
}

// Where a redirect hop goes and whether the credentials arrive there.
struct Hop {
  // Written with the same tokens that expand() replaces.
  std::string host;  // in "$T" form
  bool credentials;
};

// Stored auth fields and the header they set, as it arrives.
struct StoredAuth {
  object fields;
  std::string header;  // in lower case
  std::string value;
};

struct CredentialCase {
  const char* name;
  StoredAuth auth;
  // Every hop but the last redirects to the next.
  std::vector<Hop> hops;  // the first is the stored URL
};

// Stored auth and Cookie follow a redirect only to the same host (any port) or one of its
// subdomains. Once dropped they stay dropped, even on a hop back to the first host. Other stored
// headers, such as X-Other, reach every hop.
TEST_F(SendRequestTest, CredentialsFollowRedirectsOnlyWithinTheHost) {
  const StoredAuth bearer{{{"authMethod", "Bearer Token"}, {"authBearerToken", "secret"}},
                          "authorization",
                          "Bearer secret"};
  const StoredAuth apiKey{
      {{"authMethod", "API Key"}, {"authApiKey", "x-api-key"}, {"authApiValue", "SECRET-KEY"}},
      "x-api-key",
      "SECRET-KEY"};
  const StoredAuth otherKey{
      {{"authMethod", "API Key"}, {"authApiKey", "private-token"}, {"authApiValue", "p"}},
      "private-token",
      "p"};
  const CredentialCase cases[] = {
      {"same host", bearer, {{"$T", true}, {"$T", true}}},
      {"same host, other port", bearer, {{"$T", true}, {"$O", true}}},
      {"to a subdomain", bearer, {{"$L", true}, {"$S", true}}},
      {"to another host", bearer, {{"$T", true}, {"$L", false}}},
      {"from a subdomain to its parent", bearer, {{"$S", true}, {"$L", false}}},
      {"back to the first host", bearer, {{"$T", true}, {"$L", false}, {"$T", false}}},
      {"api key, same host, other port", apiKey, {{"$T", true}, {"$O", true}}},
      {"api key, to a subdomain", apiKey, {{"$L", true}, {"$S", true}}},
      {"api key, to another host", apiKey, {{"$T", true}, {"$L", false}}},
      {"api key, back to the first host", apiKey, {{"$T", true}, {"$L", false}, {"$T", false}}},
      {"api key under another name, to another host", otherKey, {{"$T", true}, {"$L", false}}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> urls;
    for (std::size_t i = 0; i < c.hops.size(); ++i) {
      urls.push_back(expand("http://" + c.hops[i].host + "/hop/" + std::to_string(i)));
    }
    // Each hop finds its own URL by path suffix and redirects to the next one, and the last hop
    // answers 200. Both servers share this handler because "$O" hops land on `other`.
    auto handler = [urls](const FakeRequest& req) {
      for (std::size_t i = 0; i + 1 < urls.size(); ++i) {
        if (urls[i].ends_with(req.target)) return redirectTo(302, urls[i + 1]);
      }
      return FakeResponse{200, "done"};
    };
    target.setHandler(handler);
    other.setHandler(handler);
    target.clearRequests();
    other.clearRequests();
    object stored = c.auth.fields;
    stored["url"] = urls.front();
    stored["headers"] = pairs({{"Cookie", "s=1"}, {"X-Other", "o"}});
    store(stored);
    auto r = send();
    ASSERT_FALSE(r.isError) << c.name << ": " << r.text;

    std::vector<FakeRequest> arrived = target.requests();
    for (const auto& req : other.requests()) arrived.push_back(req);
    ASSERT_EQ(arrived.size(), c.hops.size()) << c.name;
    for (std::size_t i = 0; i < c.hops.size(); ++i) {
      std::string label = std::string(c.name) + ", hop " + std::to_string(i);
      // Requests from two servers lose their order once merged, so each hop is found by its path.
      auto at = std::find_if(arrived.begin(), arrived.end(), [&](const FakeRequest& req) {
        return req.target == "/hop/" + std::to_string(i);
      });
      ASSERT_NE(at, arrived.end()) << label;
      bool kept = c.hops[i].credentials;
      EXPECT_EQ(at->header(c.auth.header), kept ? c.auth.value : "") << label;
      EXPECT_EQ(at->hasHeader(c.auth.header), kept) << label;
      EXPECT_EQ(at->header("cookie"), kept ? "s=1" : "") << label;
      EXPECT_EQ(at->header("x-other"), "o") << label;
    }
  }
}

// The https hops of a redirect cannot be served here (the client trusts only
// the system's certificates), so the rule itself is checked.
TEST(CredentialsFollowRedirect, WithinTheHostAndNeverDownToPlainHttp) {
  const struct {
    const char* from;
    const char* to;
    bool kept;
  } cases[] = {
      {"https://example.com/a", "https://example.com/b", true},
      {"https://example.com/a", "https://api.example.com/b", true},
      {"http://example.com/a", "https://example.com/b", true},
      {"http://example.com:80/a", "http://example.com:8080/b", true},
      {"https://example.com/a", "http://example.com/b", false},
      {"HTTPS://example.com/a", "http://example.com/b", false},
      {"https://example.com/a", "http://api.example.com/b", false},
      {"https://127.0.0.1:8443/a", "http://127.0.0.1:8080/b", false},
      {"https://api.example.com/a", "https://example.com/b", false},
      {"https://example.com/a", "https://example.org/b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outbound::credentialsFollowRedirect(c.from, c.to), c.kept)
        << c.from << " -> " << c.to;
  }
}

// Ten redirects are followed, giving 11 requests. An eleventh redirect fails, naming the URL that
// was not followed, /n/11. A redirect to a non-http scheme fails after the single first request. A
// failed exchange saves nothing.
TEST_F(SendRequestTest, RedirectLimitsAndRefusals) {
  // /n/<k> redirects to /n/<k+1> until k reaches the case's count.
  struct Case {
    const char* name;
    int redirects;
    std::string location;  // "" for the next /n/<k+1>
    std::string text;      // "" for success
    int requests;
  } cases[] = {
      {"ten redirects", 10, "", "", 11},
      {"eleven redirects", 11, "",
       R"(request failed: Get "http://$T/n/11": stopped after 10 redirects)", 11},
      {"redirect to a file", 1, "file:///etc/passwd",
       R"(request failed: Get "file:///etc/passwd": unsupported protocol scheme "file")", 1},
      {"redirect to ftp", 1, "ftp://$T/x",
       R"(request failed: Get "ftp://$T/x": unsupported protocol scheme "ftp")", 1},
  };
  for (const auto& c : cases) {
    target.clearRequests();
    service.clearRequests();
    const int limit = c.redirects;
    const std::string base = expand("http://$T/n/");
    const std::string location = expand(c.location);
    target.setHandler([=](const FakeRequest& req) {
      // Skips the "/n/" prefix. Example: "/n/4" gives k = 4, which redirects to /n/5 until k
      // reaches the limit.
      int k = std::stoi(req.target.substr(3));
      if (k >= limit) return FakeResponse{200, "end"};
      return redirectTo(307, location.empty() ? base + std::to_string(k + 1) : location);
    });
    store({{"url", "http://$T/n/0"}});
    auto r = send();
    EXPECT_EQ(static_cast<int>(target.requests().size()), c.requests) << c.name;
    if (c.text.empty()) {
      EXPECT_EQ(resultObject(r).at("body").as_string(), "end") << c.name;
    } else {
      EXPECT_EQ(r.text, expand(c.text)) << c.name;
      EXPECT_TRUE(saves().empty()) << c.name;
    }
  }

  // A redirect status without a Location is the final response.
  store({{"url", "http://$T/"}});
  reply(FakeResponse{302, "no location"});
  object result = resultObject(send());
  EXPECT_EQ(result.at("status").as_string(), "302 Found");
  EXPECT_EQ(saves().back().at("statusCode").as_int64(), 302);
}

struct ExchangeFailureCase {
  const char* name;
  std::string url;
  FakeResponse response;
  std::string text;
};

// The "body cut short" case declares 10 bytes but sends 3 before closing, so 7 remain.
TEST_F(SendRequestTest, OneTimeLimitOverTheWholeExchange) {
  // Each hop of the redirect row keeps well within the limit on its own (the
  // first by 700ms, so a loaded machine cannot make it the one named), and
  // together they pass it.
  const OutgoingOptions limit{1s};
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc";
  FakeResponse slowRedirect = redirectTo(302, expand("http://$T/slow"));
  slowRedirect.delay = 300ms;
  FakeResponse slowHead{200, "late"};
  slowHead.delay = 900ms;
  const ExchangeFailureCase cases[] = {
      {"head too late", "http://$T/slow", FakeResponse{200, "late", {}, 5s},
       R"(request failed: Get "http://$T/slow": time limit of 1s exceeded)"},
      {"redirects add up", "http://$T/start", FakeResponse{},
       R"(request failed: Get "http://$T/slow": time limit of 1s exceeded)"},
      {"body too late", "http://$T/slow", rawResponse({head, "defghij"}, 5s),
       "failed to read response body: time limit of 1s exceeded"},
      {"body cut short", "http://$T/slow", rawResponse({head}),
       "failed to read response body: transfer closed with 7 bytes remaining to read"},
  };
  for (const auto& c : cases) {
    service.clearRequests();
    // The redirect case gets the slow redirect at /start and the 900ms reply at /slow. Other cases
    // get their own response at every path.
    target.setHandler([slowRedirect, slowHead, response = c.response,
                       viaRedirect = c.url.ends_with("/start")](const FakeRequest& req) {
      if (req.target == "/start") return slowRedirect;
      return viaRedirect ? slowHead : response;
    });
    store({{"url", c.url}});
    auto r = send(limit);
    EXPECT_TRUE(r.isError) << c.name;
    EXPECT_EQ(r.text, expand(c.text)) << c.name;
    EXPECT_TRUE(saves().empty()) << c.name;
  }
}

// The 1000ms pause falls between head and body, and the reported time stays under it, so timing
// stops when the head arrives.
TEST_F(SendRequestTest, ResponseTimeEndsAtTheHead) {
  reply(rawResponse({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "hello"}, 1000ms));
  store({{"url", "http://$T/"}});
  object result = resultObject(send());
  EXPECT_EQ(result.at("body").as_string(), "hello");
  EXPECT_LT(util::toDouble(result.at("response_time_ms")), 1000.0);
}

// The canceller waits until the target has seen the request, then stops it while the 10s reply is
// pending. A token already stopped gives the same error and sends nothing.
TEST_F(SendRequestTest, CancellationEndsTheCall) {
  reply(FakeResponse{200, "too late", {}, 10s});
  store({{"url", "http://$T/wait"}});
  util::StopSource stop;
  std::thread canceller([&] {
    while (target.requests().empty()) std::this_thread::sleep_for(5ms);
    stop.request_stop();
  });
  auto r = send({}, stop.get_token());
  canceller.join();
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text, expand(R"(request failed: Get "http://$T/wait": request canceled)"));
  EXPECT_TRUE(saves().empty());

  // Already cancelled: nothing goes out.
  target.clearRequests();
  EXPECT_EQ(send({}, stop.get_token()).text, r.text);
  EXPECT_TRUE(target.requests().empty());
}

// A failed save does not fail the call. The summary gains a "warning" member after status_code,
// and one timestamped "warn:" line goes to stderr.
TEST_F(SendRequestTest, SaveFailureIsAWarning) {
  store({{"url", "http://$T/"}}, 500);
  testing::internal::CaptureStderr();
  auto r = send();
  std::string err = testing::internal::GetCapturedStderr();
  object result = resultObject(r);
  EXPECT_EQ(result.at("warning").as_string(),
            "Warning: response was not saved to Corvan (server error 500: Internal Server Error)");
  EXPECT_EQ(result.at("status_code").as_int64(), 200);
  EXPECT_EQ(result.at("body").as_string(), "ok");
  EXPECT_TRUE(r.text.ends_with(R"x("status_code":200,"warning":"Warning: response was not saved )x"
                               R"x(to Corvan (server error 500: Internal Server Error)"})x"))
      << r.text;
  EXPECT_TRUE(std::regex_match(
      err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d warn: could not save response to Corvan: )"
                      R"(server error 500: Internal Server Error\n)")))
      << err;
}

TEST_F(SendRequestTest, ProxyFromEnvironmentExceptForLoopback) {
  FakeService proxy([](const FakeRequest&) { return FakeResponse{200, "via proxy"}; });
  EnvVar httpProxy("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str());
  EnvVar noProxy("no_proxy", nullptr);
  EnvVar noProxyUpper("NO_PROXY", nullptr);
  EnvVar allProxy("all_proxy", nullptr);
  EnvVar allProxyUpper("ALL_PROXY", nullptr);

  const struct {
    std::string url;
    std::string body;
  } cases[] = {
      {"http://corvan-target.invalid/p", "via proxy"},
      {"http://$T/p", "ok"},
      {"http://$L/p", "ok"},
  };
  for (const auto& c : cases) {
    proxy.clearRequests();
    target.clearRequests();
    store({{"url", c.url}});
    object result = resultObject(send());
    EXPECT_EQ(result.at("body").as_string(), c.body) << c.url;
    bool proxied = c.body == "via proxy";
    EXPECT_EQ(proxy.requests().size(), proxied ? 1u : 0u) << c.url;
    EXPECT_EQ(target.requests().size(), proxied ? 0u : 1u) << c.url;
    if (proxied) {
      EXPECT_EQ(proxy.lastRequest().target, c.url);
    }
  }
}

// The self-signed server sees one connection but no application bytes, so the stored body never
// leaves. The error mentions the certificate, and nothing is saved.
TEST_F(SendRequestTest, RefusesAnUntrustedCertificate) {
  testsupport::SelfSignedTlsServer tls;
  std::string url = "https://127.0.0.1:" + std::to_string(tls.port()) + "/";
  store({{"url", url}, {"httpMethod", "POST"}, {"body", "secret"}});
  auto r = send();
  EXPECT_TRUE(r.isError);
  EXPECT_TRUE(r.text.starts_with("request failed: Post \"" + url + "\": ")) << r.text;
  EXPECT_NE(r.text.find("certificate"), std::string::npos) << r.text;
  EXPECT_EQ(tls.connections(), 1);
  EXPECT_EQ(tls.bytesReceived(), 0);
  EXPECT_TRUE(saves().empty());
}

}  // namespace
