/*
 * Tests api::Client against a local FakeService, whose port and a token the fixture first writes
 * into a FakeHome. Each test sets how the service answers: a status and body, a delay, or a
 * dropped connection. It then checks two things: the method, target, headers and body the service
 * recorded, and the exact error message or decoded value the client returned. Port parsing is
 * checked directly through baseURLFromConfig, with no service involved. Later tests cover
 * connection reuse, ignored proxy variables, retry rules, the service moving to a new port, and
 * the time limit.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "api/client.h"
#include "support/fake_service.h"
#include "util/json.h"

namespace {

using namespace std::chrono_literals;
using testsupport::canonicalJson;
using testsupport::FakeHome;
using testsupport::FakeRequest;
using testsupport::FakeResponse;
using testsupport::FakeService;

// Expected for every case where no usable address or connection exists. Tests compare it byte for
// byte, so any change to the wording must also be made here.
constexpr const char* kUnreachable = "corvan app not reachable — is it running?";

class ClientTest : public ::testing::Test {
 protected:
  // The port and token are written before any client exists, so the first request already finds a
  // valid configuration. Tests that need another setup remove or rewrite these files afterwards.
  ClientTest() {
    home.writePort(service.port());
    home.writeToken("tok");
  }

  // The client is built on the first call and then reused. The timeout only matters on that first
  // call, and later calls ignore their argument. This is why HangingServiceHitsTheTimeLimit passes
  // 150ms before anything else in that test builds a client.
  api::Client& client(std::chrono::milliseconds timeout = 5s) {
    if (!client_) client_ = std::make_unique<api::Client>(api::ClientOptions{home.path(), timeout});
    return *client_;
  }

  // Installs a handler that gives the same status and body to every request until another handler
  // replaces it. The status and body are captured by value, so the caller's strings may go away.
  void answer(int status, std::string body) {
    service.setHandler([status, body](const FakeRequest&) { return FakeResponse{status, body}; });
  }

  FakeService service;
  FakeHome home;
  // Stays null until client() is first called, and is owned by the fixture for the test's
  // lifetime.
  std::unique_ptr<api::Client> client_;
};

TEST(ClientConfig, PortRules) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"port":5005})", "http://127.0.0.1:5005"},
      {R"({"port":5005,"host":"10.0.0.1","other":[1]})", "http://127.0.0.1:5005"},
      {R"({"port":1})", "http://127.0.0.1:1"},
      {R"({"port":65535})", "http://127.0.0.1:65535"},
      {R"({"port":0})", kUnreachable},
      {R"({"port":65536})", kUnreachable},
      {R"({"port":-1})", kUnreachable},
      {R"({"port":"5005"})", kUnreachable},
      {R"({"port":5005.5})", kUnreachable},
      {R"({"port":null})", kUnreachable},
      {R"({})", kUnreachable},
      {R"([5005])", kUnreachable},
      {R"({"port":5005)", kUnreachable},
      {"", kUnreachable},
  };
  for (const auto& [config, expected] : cases) {
    auto url = api::baseURLFromConfig(config);
    // Both the URL and the error message are compared against one string, so a case fails if the
    // wrong branch is taken as well as if the text differs.
    EXPECT_EQ(url ? *url : url.error().message, expected) << config;
  }
}

// A missing config file or home directory fails before any connection is tried, as the empty
// request list shows.
TEST_F(ClientTest, MissingConfigOrHomeIsUnreachable) {
  home.removeConfig();
  EXPECT_EQ(client().GetFolders().error().message, kUnreachable);
  // Only the home path is given here, so this client uses whatever timeout ClientOptions defaults
  // to.
  api::Client noHome(api::ClientOptions{"/nonexistent/home"});
  EXPECT_EQ(noHome.DeleteFolder("x").error().message, kUnreachable);
  EXPECT_TRUE(service.requests().empty());
}

// One client serves all four cases while the token file changes between them. A matching header
// each time shows the file is read on every request and not cached. Surrounding whitespace is
// trimmed, inner spaces are kept, and an empty or whitespace-only file sends no header at all.
TEST_F(ClientTest, TokenIsTrimmedReadEveryTimeAndLeftOutWhenEmpty) {
  answer(200, "[]");
  const std::pair<const char*, const char*> cases[] = {
      {"  abc\n", "Bearer abc"},
      {"\tsecret token\r\n", "Bearer secret token"},
      {"", ""},
      {" \n\t ", ""},
  };
  for (const auto& [file, header] : cases) {
    home.writeToken(file);
    ASSERT_TRUE(client().GetFolders());
    auto req = service.lastRequest();
    EXPECT_EQ(req.header("authorization"), header) << file;
    // The header must be present exactly when a non-empty header is expected, so an empty "Bearer"
    // header would also fail.
    EXPECT_EQ(req.hasHeader("authorization"), *header != '\0') << file;
  }
}

// Each row gives the expected message per verb. 401 reads the same for all verbs. 404 becomes "not
// found" only for GET and DELETE, while POST and PATCH get the generic form with the reason
// phrase. 499 has no reason phrase, so its message ends after the colon and space. The service's
// {"error":"x"} body never appears in any message.
TEST_F(ClientTest, StatusHandlingPerVerb) {
  struct Case {
    int status;
    std::string get, post, patch, del;
  } cases[] = {
      {401, "unauthorized — start the Agentic AI server in Corvan first",
       "unauthorized — start the Agentic AI server in Corvan first",
       "unauthorized — start the Agentic AI server in Corvan first",
       "unauthorized — start the Agentic AI server in Corvan first"},
      {404, "not found", "server error 404: Not Found", "server error 404: Not Found", "not found"},
      {403, "server error 403: Forbidden", "server error 403: Forbidden",
       "server error 403: Forbidden", "server error 403: Forbidden"},
      {413, "server error 413: Request Entity Too Large",
       "server error 413: Request Entity Too Large", "server error 413: Request Entity Too Large",
       "server error 413: Request Entity Too Large"},
      {499, "server error 499: ", "server error 499: ", "server error 499: ", "server error 499: "},
  };
  for (const auto& c : cases) {
    answer(c.status, R"({"error":"x"})");
    EXPECT_EQ(client().GetRequest("r").error().message, c.get) << c.status;
    EXPECT_EQ(client().CreateFolder("n", "i", "").error().message, c.post) << c.status;
    EXPECT_EQ(client().RenameFolder("f", "n").error().message, c.patch) << c.status;
    EXPECT_EQ(client().DeleteFolder("f").error().message, c.del) << c.status;
    // DeleteEnvironment uses the DELETE column too, even though it sends a body, unlike
    // DeleteFolder.
    EXPECT_EQ(client().DeleteEnvironment("e").error().message, c.del) << c.status;
  }
}

// Log reads map 403 to their own message, while 404 and 500 map as for other GETs. The line count
// is clamped before sending: 0 or below becomes 100, above 500 becomes 500, and anything else is
// sent unchanged.
TEST_F(ClientTest, LogErrorsAndLineClamping) {
  answer(403, "");
  EXPECT_EQ(client().GetDockerLogs(50).error().message,
            "log access is disabled — enable it in Corvan settings");
  EXPECT_EQ(client().GetTerminalLogs(50).error().message,
            "log access is disabled — enable it in Corvan settings");
  answer(404, "");
  EXPECT_EQ(client().GetDockerLogs(50).error().message, "not found");
  answer(500, "");
  EXPECT_EQ(client().GetDockerLogs(50).error().message, "server error 500: Internal Server Error");

  answer(200, R"({"lines":["a","b"]})");
  const std::pair<std::int64_t, const char*> clamps[] = {
      {0, "100"}, {-3, "100"}, {1, "1"}, {500, "500"}, {501, "500"}, {10000, "500"}};
  for (const auto& [lines, sent] : clamps) {
    auto r = client().GetDockerLogs(lines);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value().size(), 2u);
    EXPECT_EQ(service.lastRequest().target, std::string("/logs/docker?lines=") + sent);
  }
  ASSERT_TRUE(client().GetTerminalLogs(7));
  EXPECT_EQ(service.lastRequest().target, "/logs/terminal?lines=7");
}

TEST_F(ClientTest, RequestShapes) {
  answer(200, "{}");
  api::AuthFields onlyUser;
  onlyUser.Username = "bob";
  // Only the most recent request is inspected. A null body means no body and no content-type
  // header. Otherwise the bodies are compared after canonicalJson, so key order does not matter,
  // and a JSON content type must be present.
  const auto check = [&](const char* what, const char* method, const char* target,
                         const char* body) {
    auto req = service.lastRequest();
    EXPECT_EQ(req.method, method) << what;
    EXPECT_EQ(req.target, target) << what;
    if (body) {
      EXPECT_EQ(canonicalJson(req.body), body) << what;
      EXPECT_EQ(req.header("content-type"), "application/json") << what;
    } else {
      EXPECT_EQ(req.body, "") << what;
      EXPECT_FALSE(req.hasHeader("content-type")) << what;
    }
  };
  // An empty parent id leaves parentId out when creating a folder, but MoveFolder with an empty
  // parent sends an explicit null. Path arguments are percent-encoded: "a/b c" becomes a%2Fb%20c.
  ASSERT_TRUE(client().CreateFolder("N", "folder", ""));
  check("CreateFolder root", "POST", "/folders", R"({"icon":"folder","name":"N"})");
  ASSERT_TRUE(client().CreateFolder("N", "star", "p1"));
  check("CreateFolder nested", "POST", "/folders", R"({"icon":"star","name":"N","parentId":"p1"})");
  ASSERT_TRUE(client().MoveFolder("a/b c", ""));
  check("MoveFolder to root", "PATCH", "/folders/a%2Fb%20c", R"({"parentId":null})");
  ASSERT_TRUE(client().MoveFolder("f", "p"));
  check("MoveFolder", "PATCH", "/folders/f", R"({"parentId":"p"})");
  ASSERT_TRUE(client().DeleteFolder("f"));
  check("DeleteFolder", "DELETE", "/folders/f", nullptr);
  ASSERT_TRUE(client().DeleteRequest("r"));
  check("DeleteRequest", "DELETE", "/requests/r", nullptr);
  ASSERT_TRUE(client().MoveRequest("f", "r", "t"));
  check("MoveRequest", "PATCH", "/folders/f/requests/r", R"({"targetFolderId":"t"})");
  ASSERT_TRUE(client().RenameRequest("r", "New"));
  check("RenameRequest", "PATCH", "/requests/r/rename", R"({"name":"New"})");
  // Empty strings are still sent for body, contentType and url. Empty form fields and default
  // AuthFields add no keys, and setting only Username adds only authUsername.
  ASSERT_TRUE(client().CreateRequest("f", "N", "GET", "", "", "", {}, {}));
  check("CreateRequest bare", "POST", "/requests",
        R"({"body":"","contentType":"","folderId":"f","httpMethod":"GET","name":"N","url":""})");
  ASSERT_TRUE(
      client().CreateRequest("f", "N", "POST", "u", "b", "URL Encoded", {{"k", "v"}}, onlyUser));
  check("CreateRequest full", "POST", "/requests",
        R"({"authUsername":"bob","body":"b","contentType":"URL Encoded","folderId":"f",)"
        R"("formFields":[{"key":"k","value":"v"}],"httpMethod":"POST","name":"N","url":"u"})");
  ASSERT_TRUE(client().DeleteEnvironment("e 1"));
  // Deleting environments and variables carries a confirmation body. Deleting folders and requests
  // sends none.
  check("DeleteEnvironment", "DELETE", "/environments/e%201", R"({"confirmation":"DELETE"})");
  ASSERT_TRUE(client().DeleteVariable("e", "API_KEY/x"));
  check("DeleteVariable", "DELETE", "/environments/e/variables/API_KEY%2Fx",
        R"({"confirmation":"DELETE"})");
  // nullopt leaves a field out, while an empty string is sent as "".
  ASSERT_TRUE(client().ModifyVariable("e", "k", std::nullopt, std::string()));
  check("ModifyVariable value only", "PATCH", "/environments/e/variables/k", R"({"new_value":""})");
  ASSERT_TRUE(client().ModifyVariable("e", "k", std::string("k2"), std::nullopt));
  check("ModifyVariable key only", "PATCH", "/environments/e/variables/k", R"({"new_key":"k2"})");
  ASSERT_TRUE(client().MoveVariable("e", "k", "e2"));
  check("MoveVariable", "POST", "/environments/e/variables/k/move",
        R"({"target_environment_id":"e2"})");
  ASSERT_TRUE(client().SaveResponse("r", 200, "200 OK", "<b>", {{"X-A", "1"}}, 12.5, 3));
  check("SaveResponse", "POST", "/responses/r",
        R"({"responseBody":"\u003cb\u003e","responseHeaders":{"X-A":"1"},"responseTimeMs":12.5,)"
        R"("sizeBytes":3,"status":"200 OK","statusCode":200})");
}

// Every operation that puts arguments in its path must send them as literal segments, so the
// service never sees them resolved as "." or ".." or as an encoded slash. "%" is itself encoded,
// so "%2e%2e" arrives as %252e%252e, and an empty argument leaves an empty segment such as
// "/folders/".
TEST_F(ClientTest, PathArgumentsArriveAsLiteralSegments) {
  answer(200, "{}");
  // Each argument and the segment the service must see for it.
  const std::pair<std::string, std::string> arguments[] = {
      {".", "."}, {"..", ".."}, {"a/../b", "a%2F..%2Fb"}, {"%2e%2e", "%252e%252e"}, {"", ""},
  };
  using Call = std::function<void(api::Client&, const std::string&)>;
  // Every operation that puts an argument in its path; "{}" marks where.
  const struct {
    const char* method;
    std::string path;
    Call call;
  } operations[] = {
      {"GET", "/folders/{}", [](auto& c, auto& a) { (void)c.GetFolderEndpoints(a); }},
      {"PATCH", "/folders/{}", [](auto& c, auto& a) { (void)c.MoveFolder(a, "p"); }},
      {"PATCH", "/folders/{}", [](auto& c, auto& a) { (void)c.RenameFolder(a, "n"); }},
      {"DELETE", "/folders/{}", [](auto& c, auto& a) { (void)c.DeleteFolder(a); }},
      {"PATCH", "/folders/{}/requests/{}",
       [](auto& c, auto& a) { (void)c.MoveRequest(a, a, "t"); }},
      {"GET", "/requests/{}", [](auto& c, auto& a) { (void)c.GetRequest(a); }},
      {"PATCH", "/requests/{}", [](auto& c, auto& a) { (void)c.ModifyRequest(a, {}); }},
      {"PATCH", "/requests/{}/rename", [](auto& c, auto& a) { (void)c.RenameRequest(a, "n"); }},
      {"DELETE", "/requests/{}", [](auto& c, auto& a) { (void)c.DeleteRequest(a); }},
      {"POST", "/responses/{}",
       [](auto& c, auto& a) { (void)c.SaveResponse(a, 200, "200 OK", "", {}, 1, 0); }},
      {"GET", "/responses/{}", [](auto& c, auto& a) { (void)c.GetResponse(a); }},
      {"GET", "/environments/{}", [](auto& c, auto& a) { (void)c.GetEnvironment(a); }},
      {"PATCH", "/environments/{}/rename",
       [](auto& c, auto& a) { (void)c.RenameEnvironment(a, "n"); }},
      {"DELETE", "/environments/{}", [](auto& c, auto& a) { (void)c.DeleteEnvironment(a); }},
      {"POST", "/environments/{}/variables",
       [](auto& c, auto& a) { (void)c.CreateVariable(a, "k", "v"); }},
      {"PATCH", "/environments/{}/variables/{}",
       [](auto& c, auto& a) { (void)c.ModifyVariable(a, a, std::nullopt, std::string("v")); }},
      {"POST", "/environments/{}/variables/{}/move",
       [](auto& c, auto& a) { (void)c.MoveVariable(a, a, "e2"); }},
      {"DELETE", "/environments/{}/variables/{}",
       [](auto& c, auto& a) { (void)c.DeleteVariable(a, a); }},
  };
  for (const auto& op : operations) {
    for (const auto& [argument, segment] : arguments) {
      std::string expected = op.path;
      // The search resumes after the inserted segment, so the text just inserted is never
      // rescanned. For example, "/folders/{}/requests/{}" with ".." becomes
      // "/folders/../requests/..".
      for (auto at = expected.find("{}"); at != std::string::npos;
           at = expected.find("{}", at + segment.size())) {
        expected.replace(at, 2, segment);
      }
      std::string label = op.path + " with \"" + argument + '"';
      // Clearing first lets the next lines demand exactly one request per call, which rules out a
      // retry or a second request.
      service.clearRequests();
      // The result is discarded because only the request that was sent matters here.
      op.call(client(), argument);
      auto requests = service.requests();
      ASSERT_EQ(requests.size(), 1u) << label;
      EXPECT_EQ(requests[0].method + " " + requests[0].target, op.method + (" " + expected))
          << label;
    }
  }
}

// An empty 200 body is a decode error for calls that return data, but a success for RenameFolder
// and DeleteVariable. Text after a complete JSON value is accepted, a null field leaves the
// optional empty, and unknown keys are ignored. A fractional status code, a string where a bool
// belongs, or an array where an object belongs each fail, while "null" succeeds.
TEST_F(ClientTest, DecodingRules) {
  answer(200, "");
  EXPECT_EQ(client().GetFolders().error().message, "unexpected end of JSON input");
  EXPECT_EQ(client().CreateVariable("e", "k", "v").error().message, "unexpected end of JSON input");
  EXPECT_TRUE(client().RenameFolder("f", "n"));
  EXPECT_TRUE(client().DeleteVariable("e", "k"));

  answer(
      200,
      R"({"id":"r","name":"n","httpMethod":null,"headers":[{"key":"A","value":"1"}],"x":{}} trailing)");
  auto detail = client().GetRequest("r");
  ASSERT_TRUE(detail);
  EXPECT_FALSE(detail->HTTPMethod);
  EXPECT_FALSE(detail->FormFields);
  ASSERT_TRUE(detail->Headers);
  EXPECT_EQ(detail->Headers->at(0).Value, "1");

  answer(200, R"({"responseStatusCode":1.5})");
  EXPECT_FALSE(client().GetResponse("r"));
  answer(200, R"({"isActive":"yes"})");
  EXPECT_FALSE(client().GetEnvironment("e"));
  answer(200, "[1]");
  EXPECT_FALSE(client().CreateEnvironment("x"));
  answer(200, "null");
  EXPECT_TRUE(client().CreateEnvironment("x"));
  EXPECT_TRUE(client().MoveVariable("e", "k", "t"));
}

// Both proxy variables point at port 1, so routing through them would fail the GETs. Five GETs
// that arrive over a single accepted connection show that one kept-alive connection is reused.
TEST_F(ClientTest, ConnectionsAreReusedAndNoProxyIsUsed) {
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  answer(200, "[]");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client().GetFolders());
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  EXPECT_EQ(service.connectionsAccepted(), 1);
}

// When the connection drops, a GET is sent a second time to the same port before the client gives
// up, while a PATCH is sent only once.
TEST_F(ClientTest, BrokenConnectionRetriesGetOnlyWhenThePortIsUnchanged) {
  service.setHandler([](const FakeRequest&) { return FakeResponse{.drop = true}; });
  EXPECT_EQ(client().GetFolders().error().message, kUnreachable);
  EXPECT_EQ(service.requests().size(), 2u);  // a GET is repeated at the same address

  service.clearRequests();
  EXPECT_EQ(client().RenameFolder("f", "n").error().message, kUnreachable);
  EXPECT_EQ(service.requests().size(), 1u);  // anything else is not
}

// A saved body is sent from where it lies, between the two halves of the
// payload. When the kept connection turns out closed, libcurl starts the
// request over on a new one and must send the payload whole again.
TEST_F(ClientTest, ASaveSentInPiecesGoesOutWholeAlsoWhenStartedOver) {
  // The body is built to about 300000 bytes of repeated JSON lines.
  std::string body;
  while (body.size() < 300000) body += "{\"a\":\"<b>\",\"c\":[1,2]}\n";
  // SaveResponseEscaped takes this already-encoded string, and the expected payload embeds the
  // same string, so the bytes must match exactly, key order included.
  const std::string bodyJson = util::jsonString(body);
  const std::string payload = R"({"statusCode":200,"status":"200 OK","responseBody":)" + bodyJson +
                              R"(,"responseHeaders":{"X-A":"1"},"responseTimeMs":1.5,)"
                              R"("sizeBytes":10})";
  answer(200, "[]");
  // This GET leaves an open connection for the later POST.
  ASSERT_TRUE(client().GetFolders());  // leaves a connection to reuse
  int saves = 0;
  service.setHandler([&saves](const FakeRequest& r) {
    // Only the first POST is dropped, and the second attempt gets 201.
    if (r.method == "POST" && ++saves == 1) return FakeResponse{.drop = true};
    return FakeResponse{201, "{}"};
  });
  ASSERT_TRUE(client().SaveResponseEscaped("r", 200, "200 OK", bodyJson, {{"X-A", "1"}}, 1.5, 10));
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 3u);
  // Request 0 is the GET, and requests 1 and 2 are the two POST attempts. Each must carry the
  // whole payload with a matching Content-Length.
  for (int i : {1, 2}) {
    EXPECT_EQ(requests[i].target, "/responses/r");
    EXPECT_EQ(requests[i].header("content-length"), std::to_string(payload.size()));
    EXPECT_TRUE(requests[i].body == payload) << "attempt " << i;
  }
}

// The first service stops and the port file is rewritten to a second service. A PATCH is expected
// to succeed there even though non-GET calls are not repeated after a broken connection. Both
// later requests must land on the new service.
TEST_F(ClientTest, AppRestartedOnAnotherPort) {
  answer(200, "[]");
  ASSERT_TRUE(client().GetFolders());
  service.stop();

  FakeService moved([](const FakeRequest&) { return FakeResponse{200, "{}"}; });
  home.writePort(moved.port());
  ASSERT_TRUE(client().RenameFolder("f", "n"));  // not a GET, but the port changed
  ASSERT_TRUE(client().DeleteFolder("f"));
  auto reqs = moved.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "PATCH");
  EXPECT_EQ(reqs[1].method, "DELETE");
}

TEST_F(ClientTest, HangingServiceHitsTheTimeLimit) {
  // Each answer is delayed 5s, well past the 150ms limit set on the client below.
  service.setHandler([](const FakeRequest&) { return FakeResponse{200, "[]", {}, 5s}; });
  EXPECT_EQ(client(150ms).GetFolders().error().message, kUnreachable);
  // Two requests show that a timed-out GET is tried once more before the unreachable message is
  // returned.
  EXPECT_EQ(service.requests().size(), 2u);
}

}  // namespace
