/*
 * Drives the HTTP transport end to end. A fixture runs mcp::http::startHTTP on a free loopback
 * port in its own thread, serving a core with two test tools, and talks to it over raw sockets so
 * that status lines, headers and framing can be checked byte for byte. The fixture tests cover
 * routing and token rules, the SSE stream that gives each client a session and message endpoint,
 * answers landing on the stream that sent the request, worker and queue limits, limits against
 * slow or oversized clients, and shutdown. A second group runs the built binary as a child process
 * to check start-up lines, port errors and where a generated token is stored. Fixture tests call
 * start() before talking to the server; the destructor releases the gate and stops a server still
 * running.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/client.h"
#include "mcp/http/serve.h"
#include "mcp/server.h"
#include "support/child_process.h"
#include "support/fake_service.h"
#include "support/gate.h"
#include "support/raw_http.h"
#include "util/json.h"
#include "util/stop.h"

namespace {

using namespace std::chrono_literals;
using testsupport::RawHttp;
using testsupport::RawReply;
using testsupport::rawRequest;

// kToken is the token testOptions() installs, and kAuth is the header line that carries it.
const std::string kToken = "secret-token";
const std::string kAuth = "Authorization: Bearer " + kToken;
// True when `text` matches `pattern`, where '9' stands for a decimal digit,
// 'x' for a lower-case hexadecimal digit and every other byte for itself.
bool matchesShape(std::string_view text, std::string_view pattern) {
  // The sizes must match first, so a pattern never matches a prefix or a longer text.
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool ok = pattern[i] == '9'   ? (c >= '0' && c <= '9')
              : pattern[i] == 'x' ? ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
                                  : c == pattern[i];
    if (!ok) return false;
  }
  return true;
}

// A version-4 UUID in canonical text form.
bool isUuidV4(std::string_view s) {
  // Position 14 must be '4' and position 19 one of 8, 9, a or b. Upper-case hex fails because 'x'
  // admits only lower case.
  return matchesShape(s, "xxxxxxxx-xxxx-4xxx-xxxx-xxxxxxxxxxxx") &&
         std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

// A line that starts with the log's date and time, "yyyy/mm/dd hh:mm:ss ".
bool isDated(std::string_view line) {
  // The prefix "yyyy/mm/dd hh:mm:ss " is 20 characters including its trailing space; shorter lines
  // fail before substr is reached.
  return line.size() >= 20 && matchesShape(line.substr(0, 20), "9999/99/99 99:99:99 ");
}

// The message is pasted in unescaped, so callers pass only texts without quotes or backslashes.
// The trailing newline matches the server's error bodies.
std::string rpcError(int code, const std::string& message) {
  return R"({"jsonrpc":"2.0","id":null,"error":{"code":)" + std::to_string(code) +
         R"(,"message":")" + message + "\"}}\n";
}

// id is raw JSON, so a string id must already carry its quotes, as in ping("\"after\"").
std::string ping(const std::string& id) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})";
}

// Both id and args are pasted in as raw JSON text.
std::string toolCall(const std::string& id, const std::string& tool,
                     const std::string& args = "{}") {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + args + "}}";
}

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // Searching again from pos + 1 also counts occurrences that overlap.
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

using testsupport::Gate;

// Sends standard error to a file while it lives.
class StderrCapture {
 public:
  // mkstemp creates the file and rewrites the XXXXXX in path_. stderr is flushed before descriptor
  // 2 is swapped so earlier buffered text goes to the old target. The temporary descriptor can be
  // closed after dup2 because 2 now refers to the file.
  StderrCapture() {
    path_ = (std::filesystem::temp_directory_path() / "corvan-stderr-XXXXXX").string();
    int fd = ::mkstemp(path_.data());
    std::fflush(stderr);
    saved_ = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
  }
  // Flushes so pending text reaches the file, puts the saved descriptor back on 2, then deletes
  // the file.
  ~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    ::unlink(path_.c_str());
  }
  // Rereads the whole file on each call, so callers polling it see everything written since
  // construction.
  std::string text() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string path_;
  int saved_ = -1;
};

// An open GET /sse: its connection, its session id and message endpoint.
struct OpenStream {
  std::unique_ptr<RawHttp> conn;
  RawReply head;
  std::string firstEvent;
  std::string id;
  std::string endpoint;  // path and query of the message endpoint URL
};

// The HTTP transport on a loopback port, serving a core with two test tools:
// "echo" answers its "text" argument, "hold" waits at the gate.
class HttpTransportTest : public ::testing::Test {
 protected:
  // echo returns its "text" argument. hold blocks in gate.pass until the gate is released or the
  // call's stop token fires, and returns what pass gives, which the tests see as "released" or
  // "cancelled".
  HttpTransportTest() {
    core.addTool({{"echo", "Echoes.", {mcp::stringParam("text", "Text.")}},
                  [](const mcp::CallContext&, const mcp::ToolRequest& req) {
                    return mcp::textResult(mcp::stringArg(req, "text"));
                  }});
    core.addTool(
        {{"hold", "Waits.", {}}, [this](const mcp::CallContext& ctx, const mcp::ToolRequest&) {
           return mcp::textResult(gate.pass(ctx.stop));
         }});
  }

  // Releasing the gate first lets any held tool call return, so stop() is not left joining a
  // server that waits on that call.
  ~HttpTransportTest() override {
    gate.release();
    if (thread.joinable()) (void)stop();
  }

  // Four workers and a 300 ms shutdown limit; the open-stream shutdown test relies on the short
  // limit to fail quickly.
  static mcp::http::HttpOptions testOptions() {
    mcp::http::HttpOptions options;
    options.token = kToken;
    options.workers = 4;
    options.shutdownLimit = 300ms;
    return options;
  }

  // The port is picked before the thread starts and set in options inside it. The URL comes back
  // through onListening, and start waits up to 10 s for it; an ASSERT failure here returns only
  // from start.
  void start(mcp::http::HttpOptions options = testOptions()) {
    port = testsupport::freePort();
    std::promise<std::string> listening;
    auto ready = listening.get_future();
    options.onListening = [&listening](const std::string& url) { listening.set_value(url); };
    thread = std::thread([this, options]() mutable {
      options.port = std::to_string(port);
      status = mcp::http::startHTTP(stopper.get_token(), core, options);
    });
    ASSERT_EQ(ready.wait_for(10s), std::future_status::ready) << "server did not start";
    baseURL = ready.get();
    ASSERT_EQ(baseURL, "http://127.0.0.1:" + std::to_string(port));
  }

  // The thread is joined here, so callers check joinable() first, as the destructor and restart
  // do, to avoid stopping twice.
  util::Status stop() {
    stopper.request_stop();
    thread.join();
    return status;
  }

  // Stops serving so that start() may serve again.
  void restart(mcp::http::HttpOptions options) {
    if (thread.joinable()) (void)stop();
    stopper = util::StopSource();
    start(std::move(options));
  }

  // The session id is taken as the 36 characters after "sessionId=" in the first event. If that
  // text is absent, id stays empty and endpoint ends in "sessionId=". A non-zero receiveBuffer is
  // handed to RawHttp as given.
  OpenStream openStream(int receiveBuffer = 0, const std::string& auth = kAuth) {
    OpenStream s;
    s.conn = std::make_unique<RawHttp>(port, receiveBuffer);
    s.conn->sendRequest("GET", "/sse", {auth, "Accept: text/event-stream"});
    s.head = s.conn->readHead();
    s.firstEvent = s.conn->readBodyUntil("\r\n\r\n");
    auto at = s.firstEvent.find("sessionId=");
    if (at != std::string::npos) s.id = s.firstEvent.substr(at + 10, 36);
    s.endpoint = "/message?sessionId=" + s.id;
    return s;
  }

  // Each post uses a fresh connection carrying the token and a JSON content type.
  RawReply post(const std::string& target, const std::string& body) {
    return rawRequest(port, "POST", target, {kAuth, "Content-Type: application/json"}, body);
  }

  // The event the core's answer to `message` makes on a stream.
  std::string answerEvent(const std::string& message) {
    // Runs the message through the same core directly to build the expected event, so tests need
    // not spell out core answers. "<no answer>" marks a message the core leaves unanswered.
    auto answer = core.handle(*util::parseJson(message), "expected");
    return "event: message\ndata: " + (answer ? answer->text : "<no answer>") + "\n\n";
  }

  // Message events end in "\n\n", while the first endpoint event ends in "\r\n\r\n", which
  // openStream reads on its own.
  static std::string nextEvent(OpenStream& s) { return s.conn->readBodyUntil("\n\n"); }

  testsupport::FakeHome home;
  api::Client client{api::ClientOptions{home.path(), 1s}};
  // Instructions as long as the real ones, so initialize answers fill buffers.
  mcp::Server core{"corvan", "0.1.0", std::string(17000, 'i')};
  Gate gate;
  int port = 0;
  std::string baseURL;
  util::StopSource stopper;
  std::thread thread;
  util::Status status;
};

// /health answers any method and any query without a token. /sse and /message check the token
// before the method, so a wrong method without a token gets 401, not 405. Paths match exactly and
// case-sensitively, so trailing slashes, "/SSE" and "/messages" get 404. GET /message with the
// token gets a 400 JSON-RPC error.
TEST_F(HttpTransportTest, RoutesByExactPathWithTheTokenWhereRequired) {
  start();
  const std::string json = "application/json";
  const std::string text = "text/plain; charset=utf-8";
  struct Case {
    std::string method, target;
    bool withToken;
    int status;
    std::string contentType, body;  // not checked when empty
  } cases[] = {
      {"GET", "/health", false, 200, json, "{\"status\":\"ok\"}\n"},
      {"POST", "/health", false, 200, json, "{\"status\":\"ok\"}\n"},
      {"GET", "/health?probe=1", false, 200, json, "{\"status\":\"ok\"}\n"},
      {"GET", "/sse", false, 401, text, "unauthorized\n"},
      {"POST", "/sse", false, 401, text, "unauthorized\n"},
      {"POST", "/sse", true, 405, text, "Method not allowed\n"},
      {"DELETE", "/sse", true, 405, text, "Method not allowed\n"},
      {"GET", "/message", false, 401, text, "unauthorized\n"},
      {"GET", "/message", true, 400, json, rpcError(-32600, "Method not allowed")},
      {"GET", "/", false, 404, "", ""},
      {"GET", "/sse/", true, 404, "", ""},
      {"GET", "/SSE", true, 404, "", ""},
      {"GET", "/health/", false, 404, "", ""},
      {"POST", "/messages", true, 404, "", ""},
  };
  // An empty contentType or body in a row skips that check.
  for (const auto& c : cases) {
    std::vector<std::string> headers;
    if (c.withToken) headers.push_back(kAuth);
    RawReply r = rawRequest(port, c.method, c.target, headers);
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(r.status, c.status);
    if (!c.contentType.empty()) {
      EXPECT_EQ(r.header("content-type"), c.contentType);
    }
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
  }
}

// Each head announces a body that is never sent, so an answer can only come from the head. The
// 9000000-byte size is past the 8 MiB body limit, so a 413 here would show the size being judged
// before the token. Without the token, Expect: 100-continue must not draw an interim 100.
TEST_F(HttpTransportTest, RequestWithoutTheTokenIsRefusedBeforeItsBodyIsRead) {
  start();
  struct Case {
    std::string target, auth, framing;  // framing: the header lines that announce the body
  };
  // Bodies announced and never sent: the answer must come from the head alone,
  // and an announced size past the body limit must not be reported first.
  const Case cases[] = {
      {"/message?sessionId=x", "Authorization: Bearer wrong", "Content-Length: 1000"},
      {"/message?sessionId=x", "X-Other: 1", "Content-Length: 9000000"},
      {"/mcp", "Authorization: Bearer wrong", "Content-Length: 1000"},
      {"/mcp", "Authorization: Bearer wrong", "Content-Length: 9000000"},
      {"/sse", "Authorization: Bearer " + kToken + "x", "Content-Length: 1000"},
      {"/message?sessionId=x", "X-Other: 1", "Transfer-Encoding: chunked"},
      {"/mcp", "Authorization: Bearer wrong", "Transfer-Encoding: chunked"},
      // No "100 Continue" first: the client is never asked for the body.
      {"/mcp", "X-Other: 1", "Content-Length: 1000\r\nExpect: 100-continue"},
      {"/message?sessionId=x", "Authorization: Bearer wrong",
       "Transfer-Encoding: chunked\r\nExpect: 100-continue"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.framing);
    testsupport::RawHttp conn(port);
    conn.send("POST " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.auth +
              "\r\nContent-Type: application/json\r\n" + c.framing + "\r\n\r\n");
    testsupport::RawReply reply = conn.readReply();
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.body, "unauthorized\n");
    // The server must close the connection, since the announced body was never read.
    EXPECT_TRUE(conn.waitClosed());
  }
}

// With the token, the server sends 100 Continue before the body is sent, then the usual 202, and
// the answer arrives on the stream.
TEST_F(HttpTransportTest, ExpectContinueWithTheTokenAsksForTheBody) {
  start();
  OpenStream s = openStream();
  const std::string body = ping("1");
  RawHttp conn(port);
  conn.send("POST " + s.endpoint + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kAuth +
            "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n");
  EXPECT_EQ(conn.readHead().status, 100);
  conn.send(body);
  EXPECT_EQ(conn.readReply().status, 202);
  EXPECT_EQ(nextEvent(s), answerEvent(body));
}

// Both requests are written before any reply is read. The HEAD reply carries a Content-Length of
// 16, the size of "{\"status\":\"ok\"}\n", but no body bytes; otherwise the GET's readReply would
// take those bytes as its status line.
TEST_F(HttpTransportTest, HeadAnswerHasNoBodyAndKeepsTheConnectionUsable) {
  start();
  RawHttp conn(port);
  conn.sendRequest("HEAD", "/health");
  conn.sendRequest("GET", "/health");
  RawReply head = conn.readHead();
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "16");
  RawReply get = conn.readReply();
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "{\"status\":\"ok\"}\n");
}

// "Bearer " is optional but, when present, matched case-sensitively with exactly one space. The
// header name is matched without case. The token must match exactly. Of two Authorization headers,
// only the first counts.
TEST_F(HttpTransportTest, TokenRules) {
  start();
  // GET /message answers 400 once admitted, 401 when not.
  struct Case {
    std::vector<std::string> headers;
    bool admitted;
  } cases[] = {
      {{"Authorization: Bearer secret-token"}, true},
      {{"Authorization: secret-token"}, true},
      {{"authorization: Bearer secret-token"}, true},
      {{"Authorization: Bearer secret-token", "Authorization: Bearer wrong"}, true},
      {{}, false},
      {{"Authorization: bearer secret-token"}, false},
      {{"Authorization: Bearer  secret-token"}, false},
      {{"Authorization: Bearer"}, false},
      {{"Authorization: Bearer secret-tokenx"}, false},
      {{"Authorization: Bearer secret-toke"}, false},
      {{"Authorization: Basic secret-token"}, false},
      {{"Authorization: Bearer Bearer secret-token"}, false},
      {{"Authorization: Bearer wrong", "Authorization: Bearer secret-token"}, false},
  };
  for (const auto& c : cases) {
    RawReply r = rawRequest(port, "GET", "/message", c.headers);
    SCOPED_TRACE(c.headers.empty() ? std::string("no header") : c.headers.front());
    EXPECT_EQ(r.status, c.admitted ? 400 : 401);
  }
}

TEST_F(HttpTransportTest, StreamOpensWithTheEndpointEvent) {
  start();
  OpenStream s = openStream();
  EXPECT_EQ(s.head.status, 200);
  EXPECT_EQ(s.head.header("content-type"), "text/event-stream");
  EXPECT_EQ(s.head.header("cache-control"), "no-cache");
  EXPECT_EQ(s.head.header("connection"), "keep-alive");
  EXPECT_EQ(s.head.header("access-control-allow-origin"), "*");
  // Each stream gets a fresh v4 UUID, and the endpoint URL in the event is built from the
  // listening URL.
  EXPECT_TRUE(isUuidV4(s.id)) << s.id;
  EXPECT_EQ(s.firstEvent,
            "event: endpoint\ndata: " + baseURL + "/message?sessionId=" + s.id + "\r\n\r\n");

  OpenStream other = openStream();
  EXPECT_NE(other.id, s.id);
}

// Rows follow the order of the checks. The method comes first, so GET with a valid session and PUT
// with a bad body both get "Method not allowed". Next is the sessionId parameter: missing, empty
// or named differently. Then whether the session exists, which is checked before the body, and
// last whether the body parses. The first sessionId wins when repeated, text after a complete JSON
// value is accepted, and %2D decodes to '-'.
TEST_F(HttpTransportTest, MessagePostAnswersInTheOrderOfItsChecks) {
  start();
  OpenStream s = openStream();
  const std::string good = ping("1");
  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;
  } cases[] = {
      {"GET", s.endpoint, good, 400, rpcError(-32600, "Method not allowed")},
      {"PUT", "/message", "not json", 400, rpcError(-32600, "Method not allowed")},
      {"POST", "/message", good, 400, rpcError(-32602, "Missing sessionId")},
      {"POST", "/message?sessionId=", good, 400, rpcError(-32602, "Missing sessionId")},
      {"POST", "/message?session=" + s.id, good, 400, rpcError(-32602, "Missing sessionId")},
      {"POST", "/message?sessionId=made-up", "not json", 400,
       rpcError(-32602, "Invalid session ID")},
      {"POST", "/message?sessionId=made-up&sessionId=" + s.id, good, 400,
       rpcError(-32602, "Invalid session ID")},
      {"POST", s.endpoint, "not json", 400, rpcError(-32700, "Parse error")},
      {"POST", s.endpoint, "", 400, rpcError(-32700, "Parse error")},
      {"POST", s.endpoint, R"({"jsonrpc":"2.0","id":1)", 400, rpcError(-32700, "Parse error")},
      {"POST", s.endpoint + "&sessionId=made-up", good, 202, ""},
      {"POST", s.endpoint, good + " trailing words", 202, ""},
      {"POST", "/message?sessionId=" + s.id.substr(0, 8) + "%2D" + s.id.substr(9), good, 202, ""},
  };
  for (const auto& c : cases) {
    RawReply r = rawRequest(port, c.method, c.target, {kAuth}, c.body);
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    // Every 400 here is a JSON-RPC error with a null id.
    if (c.status == 400) {
      EXPECT_EQ(r.header("content-type"), "application/json");
    }
  }
}

// The POST gets 202 with an empty body. The initialize result travels as a stream event and
// carries the protocol version that was requested.
TEST_F(HttpTransportTest, InitializeIsAnsweredOnTheStream) {
  start();
  OpenStream s = openStream();
  const std::string init =
      R"({"jsonrpc":"2.0","id":"init-1","method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
  RawReply r = post(s.endpoint, init);
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "");
  std::string event = nextEvent(s);
  EXPECT_EQ(event, answerEvent(init));
  EXPECT_NE(event.find(R"("protocolVersion":"2024-11-05")"), std::string::npos);
}

// A notification and a response object each get 202 but no event, so the next event on the stream
// is the ping's answer.
TEST_F(HttpTransportTest, NotificationPutsNothingOnTheStream) {
  start();
  OpenStream s = openStream();
  EXPECT_EQ(post(s.endpoint, R"({"jsonrpc":"2.0","method":"notifications/initialized"})").status,
            202);
  EXPECT_EQ(post(s.endpoint, R"({"jsonrpc":"2.0","id":5,"result":{}})").status, 202);
  EXPECT_EQ(post(s.endpoint, ping("7")).status, 202);
  EXPECT_EQ(nextEvent(s), answerEvent(ping("7")));
}

TEST_F(HttpTransportTest, ToolCallsAreAnsweredOnTheirOwnStream) {
  start();
  OpenStream a = openStream();
  OpenStream b = openStream();
  std::string call = toolCall("\"c1\"", "echo", R"({"text":"<a&b>"})");
  EXPECT_EQ(post(b.endpoint, call).status, 202);
  EXPECT_EQ(
      nextEvent(b),
      "event: message\ndata: "
      R"({"jsonrpc":"2.0","id":"c1","result":{"content":[{"type":"text","text":"\u003ca\u0026b\u003e"}]}})"
      "\n\n");
  EXPECT_EQ(post(a.endpoint, ping("2")).status, 202);
  EXPECT_EQ(nextEvent(a), answerEvent(ping("2")));
}

// Both streams hold a call with the same id 1, and gate.waitFor(2) makes sure both have entered
// the gate first. The cancel sent on a ends only a's call, which answers "cancelled". waitFor(1)
// shows one call, b's, still waits, and it answers "released" once the gate opens.
TEST_F(HttpTransportTest, CancellationReachesOnlyTheStreamThatSentIt) {
  start();
  OpenStream a = openStream();
  OpenStream b = openStream();
  ASSERT_EQ(post(a.endpoint, toolCall("1", "hold")).status, 202);
  ASSERT_EQ(post(b.endpoint, toolCall("1", "hold")).status, 202);
  ASSERT_TRUE(gate.waitFor(2));

  // A ping is answered while both calls hold their workers.
  EXPECT_EQ(post(b.endpoint, ping("9")).status, 202);
  EXPECT_EQ(nextEvent(b), answerEvent(ping("9")));

  const std::string cancel =
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})";
  EXPECT_EQ(post(a.endpoint, cancel).status, 202);
  EXPECT_NE(
      nextEvent(a).find(R"("id":1,"result":{"content":[{"type":"text","text":"cancelled"}]})"),
      std::string::npos);
  EXPECT_TRUE(gate.waitFor(1));
  gate.release();
  EXPECT_NE(nextEvent(b).find(R"("id":1,"result":{"content":[{"type":"text","text":"released"}]})"),
            std::string::npos);
}

// With one worker and a queue of one, call 1 runs and call 2 is queued while call 3 has no room
// yet. The ping is still answered, so it does not wait behind tool calls. After release, the
// answers arrive in the order 1, 2, 3.
TEST_F(HttpTransportTest, PostsWaitForRoomWhenEveryWorkerIsBusy) {
  mcp::http::HttpOptions options = testOptions();
  options.workers = 1;
  options.callQueue = 1;
  start(options);
  OpenStream s = openStream();
  ASSERT_EQ(post(s.endpoint, toolCall("1", "hold")).status, 202);
  ASSERT_TRUE(gate.waitFor(1));
  ASSERT_EQ(post(s.endpoint, toolCall("2", "hold")).status, 202);  // queued
  ASSERT_EQ(post(s.endpoint, toolCall("3", "hold")).status, 202);  // waits for room

  EXPECT_EQ(post(s.endpoint, ping("4")).status, 202);
  EXPECT_EQ(nextEvent(s), answerEvent(ping("4")));

  gate.release();
  for (const char* id : {"1", "2", "3"}) {
    std::string event = nextEvent(s);
    EXPECT_NE(event.find(std::string("\"id\":") + id +
                         ",\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"released\"}]}"),
              std::string::npos)
        << event;
  }
}

// 2 << 20 is 2 MiB of text, past one mebibyte, and it must echo back whole. (8 << 20) + 1 is one
// byte past 8 MiB and gets 413. EXPECT_TRUE on == keeps gtest from printing both multi-megabyte
// strings on failure.
TEST_F(HttpTransportTest, BodiesPastOneMebibyteAreServedUpToTheLimit) {
  start();
  OpenStream s = openStream();
  std::string text(2 << 20, 'x');
  ASSERT_EQ(post(s.endpoint, toolCall("\"big\"", "echo", R"({"text":")" + text + "\"}")).status,
            202);
  std::string expected =
      std::string("event: message\ndata: ") +
      R"({"jsonrpc":"2.0","id":"big","result":{"content":[{"type":"text","text":")" + text +
      "\"}]}}\n\n";
  EXPECT_TRUE(nextEvent(s) == expected);

  RawReply tooLarge = post(s.endpoint, std::string((8 << 20) + 1, ' '));
  EXPECT_EQ(tooLarge.status, 413);
}

// The session lives until the server sees the close, so posts are retried every 10 ms, up to 200
// times, until one is refused.
TEST_F(HttpTransportTest, StreamClosedByTheClientRejectsLaterPosts) {
  start();
  OpenStream s = openStream();
  ASSERT_EQ(post(s.endpoint, ping("1")).status, 202);
  ASSERT_EQ(nextEvent(s), answerEvent(ping("1")));
  s.conn->close();

  // The server notices the close on its own; until then posts still pass.
  RawReply r;
  for (int i = 0; i < 200; ++i) {
    r = post(s.endpoint, ping("2"));
    if (r.status != 202) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, rpcError(-32602, "Invalid session ID"));
}

// The queue is full at 100 answers, or at the stream's backlog of bytes when
// fewer answers fill that.
TEST_F(HttpTransportTest, FullEventQueueDropsAnswersAndKeepsTheStream) {
  // Runs once with the default backlog and once with 64 KiB, restarting the server each time.
  const std::size_t backlogs[] = {mcp::http::HttpOptions{}.streamBacklog, 64 << 10};
  std::vector<int> postsToFirstDrop;
  for (std::size_t backlog : backlogs) {
    SCOPED_TRACE("backlog " + std::to_string(backlog));
    mcp::http::HttpOptions options = testOptions();
    options.streamBacklog = backlog;
    restart(options);
    // The small receive buffer and the lack of reading make answers pile up on the server side.
    OpenStream s = openStream(4096);  // this client reads nothing more for a while
    ASSERT_FALSE(s.id.empty());
    StderrCapture log;
    // The drop is logged to stderr as this text following the date prefix.
    const std::string dropLine = " Event queue full for session " + s.id + "\n";
    // Each answer holds the 17,000 bytes of the instructions.
    const std::string init = R"({"jsonrpc":"2.0","method":"initialize","params":{},"id":)";

    RawHttp poster(port);
    int posted = 0;
    // Posts initialize requests with ids 1, 2 and so on over one kept-alive connection, each
    // answer holding about 17,000 bytes, until the drop line appears or 5000 posts were made.
    while (posted < 5000 && log.text().find(dropLine) == std::string::npos) {
      ++posted;
      poster.sendRequest("POST", s.endpoint, {kAuth}, init + std::to_string(posted) + "}");
      ASSERT_EQ(poster.readReply().status, 202);
    }
    ASSERT_NE(log.text().find(dropLine), std::string::npos)
        << "no drop after " << posted << " posts";
    postsToFirstDrop.push_back(posted);
    std::string text = log.text();
    // Finds the start of the line holding the first drop. The message begins at offset 19 because
    // the 19-character date and time is followed by the space that starts dropLine.
    auto lineStart = text.rfind('\n', text.find(dropLine));
    lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
    EXPECT_TRUE(isDated(text.substr(lineStart))) << text.substr(lineStart, 120);
    EXPECT_EQ(text.find(dropLine, lineStart), lineStart + 19);

    // Reading again: every answer either arrives, in order, or was logged as dropped.
    int received = 0;
    int lastId = 0;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (received + static_cast<int>(countOf(log.text(), dropLine)) < posted &&
           std::chrono::steady_clock::now() < deadline) {
      std::string event = nextEvent(s);
      if (event.empty()) continue;
      auto at = event.find("\"id\":");
      int id = std::stoi(event.substr(at + 5));
      EXPECT_GT(id, lastId);
      lastId = id;
      ++received;
    }
    // The log is counted again after the loop because drops may have been logged while reading.
    int dropped = static_cast<int>(countOf(log.text(), dropLine));
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(received + dropped, posted);

    // The stream stays open.
    EXPECT_EQ(post(s.endpoint, ping("\"after\"")).status, 202);
    EXPECT_EQ(nextEvent(s), answerEvent(ping("\"after\"")));
  }
  // The same connection buffers fill in both runs; only the queue differs.
  EXPECT_LT(postsToFirstDrop[1], postsToFirstDrop[0]);
}

// After an idle kept-alive connection got its answer, stop() must succeed and the server must
// close that connection.
TEST_F(HttpTransportTest, ShutdownClosesIdleConnectionsAndSucceeds) {
  start();
  RawHttp idle(port);
  idle.sendRequest("GET", "/health");
  ASSERT_EQ(idle.readReply().status, 200);
  util::Status st = stop();
  EXPECT_TRUE(st) << st.error().message;
  EXPECT_TRUE(idle.waitClosed());
}

// The open SSE stream holds shutdown past the 300 ms limit, so stop() returns an error mentioning
// "shutdown", and the stream is still closed.
TEST_F(HttpTransportTest, ShutdownWithAnOpenStreamFailsAtTheTimeLimit) {
  start();
  OpenStream s = openStream();
  util::Status st = stop();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("shutdown"), std::string::npos) << st.error().message;
  EXPECT_TRUE(s.conn->waitClosed());
}

// ---- the process: start-up lines, port checks and the token file -----------

class TempDir {
 public:
  // mkdtemp rewrites the XXXXXX in path_ and creates the directory; failure throws.
  TempDir() {
    path_ = (std::filesystem::temp_directory_path() / "corvan-http-XXXXXX").string();
    if (!::mkdtemp(path_.data())) throw std::runtime_error("mkdtemp failed");
  }
  // The error_code overload keeps the destructor from throwing.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A failed stat leaves st zeroed, so a missing path reads as 0.
unsigned permissions(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Only the nine permission bits are kept, for comparing with 0600 or 0700.
  return st.st_mode & 0777;
}

// Points HOME at another directory while it lives.
class ScopedHome {
 public:
  // HOME is process-wide, so a server started in this process sees the new value. The old value,
  // or its absence, is restored on destruction.
  explicit ScopedHome(const std::string& dir) {
    if (const char* home = std::getenv("HOME")) saved_ = home;
    ::setenv("HOME", dir.c_str(), 1);
  }
  ~ScopedHome() {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> saved_;
};

// Sends the same bytes on a connection every 20 ms, for ten seconds at most,
// until destroyed.
class Trickle {
 public:
  // Empty bytes start no thread. The thread holds conn by reference, so the Trickle must be
  // destroyed before conn. 500 rounds of 20 ms give the ten-second cap.
  Trickle(RawHttp& conn, std::string bytes) {
    if (bytes.empty()) return;
    thread_ = std::thread([this, &conn, bytes = std::move(bytes)] {
      for (int i = 0; i < 500 && !stop_; ++i) {
        conn.send(bytes);
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  // stop_ is checked between sends, so destruction waits for at most one send and one sleep.
  ~Trickle() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Each hostile client, against a listener whose limit in question is made
// small, gets its answer or a close; the listener serves a client that plays
// by the rules afterwards.
TEST_F(HttpTransportTest, HostileClientsAreAnsweredOrClosedAndServingGoesOn) {
  using Options = mcp::http::HttpOptions;
  // What is set up before the hostile connection: nothing, the connection limit filled with open
  // streams, or the token file replaced by a symlink to another file.
  enum class Before { nothing, fillTheConnections, linkTheTokenFile };
  const std::string host = "Host: 127.0.0.1\r\n";
  const std::string health = "GET /health HTTP/1.1\r\n" + host;
  // Deadlines end trickled heads and bodies with no answer, though an earlier complete request on
  // the same connection still gets its 200. An oversized head gets 431 whether sent at once or
  // trickled, and a body announced where none is taken gets 413. Past the connection limit, or
  // during three failing accepts, a new connection is closed unanswered and the matter is logged
  // once. With the token cleared, the server generates one itself.
  struct Case {
    std::string name;
    Before before;
    std::function<void(Options&)> limit;
    std::string sent;      // once, on a new connection
    std::string trickled;  // then every 20 ms until the server closes
    int status;            // the answer, 0 for none
    bool closed;           // the server ends the connection
    std::string loggedOnce;
  } cases[] = {
      {"head trickled past its deadline", Before::nothing,
       [](Options& o) { o.headDeadline = 200ms; }, health, "X-Slow: 1\r\n", 0, true, ""},
      {"next head trickled on a kept-alive connection", Before::nothing,
       [](Options& o) { o.headDeadline = 200ms; }, health + "\r\n" + health, "X-Slow: 1\r\n", 200,
       true, ""},
      {"kept-alive connection left idle", Before::nothing, [](Options& o) { o.idleLimit = 200ms; },
       health + "\r\n", "", 200, true, ""},
      {"body trickled past its deadline", Before::nothing,
       [](Options& o) { o.bodyDeadline = 200ms; },
       "POST /message?sessionId=x HTTP/1.1\r\n" + host + kAuth +
           "\r\nContent-Length: 100000\r\n\r\n",
       "x", 0, true, ""},
      {"head past the size limit", Before::nothing, [](Options& o) { o.headLimit = 4096; },
       health + "X-Big: " + std::string(5000, 'b') + "\r\n\r\n", "", 431, true, ""},
      {"head trickled past the size limit", Before::nothing, [](Options& o) { o.headLimit = 4096; },
       health, "X-Slow: " + std::string(500, 's') + "\r\n", 431, true, ""},
      {"body announced to /health", Before::nothing, [](Options&) {},
       "POST /health HTTP/1.1\r\n" + host + "Content-Length: 8388608\r\n\r\n", "", 413, true, ""},
      {"chunked body to an unknown path", Before::nothing, [](Options&) {},
       "PUT /nowhere HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", "", 413, true,
       ""},
      {"body announced to GET /sse", Before::nothing, [](Options&) {},
       "GET /sse HTTP/1.1\r\n" + host + kAuth + "\r\nContent-Length: 5\r\n\r\n", "", 413, true, ""},
      {"connection past the limit", Before::fillTheConnections,
       [](Options& o) { o.connectionLimit = 2; }, health + "\r\n", "", 0, true,
       "http: 2 connections open; closing new connections until some end"},
      {"accepts that fail", Before::nothing,
       [](Options& o) { o.acceptFault = [left = 3]() mutable { return left-- > 0 ? EPROTO : 0; }; },
       health + "\r\n", "", 0, true, "http: Accept error: "},
      {"token file linked to another file", Before::linkTheTokenFile,
       [](Options& o) { o.token.clear(); }, health + "\r\n", "", 200, false, ""},
  };
  // One capture spans every case, and logStart marks where each case's own log text begins.
  StderrCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options options = testOptions();
    c.limit(options);
    std::vector<OpenStream> held;
    TempDir home;
    const std::string victim = home.path() + "/notes.txt";
    const std::string tokenFile = home.path() + "/.corvan/mcp.token";
    // HOME is changed only for the token-file case, so the server looks for its token file under
    // the temporary home.
    std::optional<ScopedHome> homeForToken;
    if (c.before == Before::linkTheTokenFile) {
      std::ofstream(victim) << "the user's own notes";
      std::filesystem::create_directories(home.path() + "/.corvan");
      std::filesystem::create_symlink(victim, tokenFile);
      homeForToken.emplace(home.path());
    }
    const std::size_t logStart = log.text().size();
    restart(options);
    // Each held stream takes one of the connectionLimit slots.
    for (std::size_t i = 0; c.before == Before::fillTheConnections && i < options.connectionLimit;
         ++i) {
      held.push_back(openStream());
      ASSERT_EQ(held.back().head.status, 200);
    }

    {
      // Leaving this block destroys trickle before conn, stopping the sending thread before the
      // socket goes.
      RawHttp conn(port);
      conn.send(c.sent);
      Trickle trickle(conn, c.trickled);
      EXPECT_EQ(conn.readReply().status, c.status);
      if (c.closed) {
        EXPECT_TRUE(conn.waitClosed());
      }
    }
    // Dropping the held streams frees their connection slots before the health check.
    held.clear();

    std::string token = kToken;
    // The server must have replaced the symlink with a regular owner-only file holding a UUID
    // token, and left the linked file unchanged.
    if (c.before == Before::linkTheTokenFile) {
      token = readFile(tokenFile);
      EXPECT_TRUE(isUuidV4(token)) << token;
      EXPECT_FALSE(std::filesystem::is_symlink(tokenFile));
      EXPECT_EQ(permissions(tokenFile), 0600u);
      EXPECT_EQ(readFile(victim), "the user's own notes");
    }
    // Connections just ended may still count against the limit a moment.
    RawReply healthy;
    // Up to 250 tries, 20 ms apart. Status 0 means no reply, as when a new connection is closed at
    // the limit.
    for (int i = 0; i < 250 && healthy.status == 0; ++i) {
      if (i > 0) std::this_thread::sleep_for(20ms);
      healthy = rawRequest(port, "GET", "/health");
    }
    EXPECT_EQ(healthy.status, 200);
    const std::string auth = "Authorization: Bearer " + token;
    // A full round trip with the token in force shows the listener still serves a well-behaved
    // client.
    OpenStream s = openStream(0, auth);
    EXPECT_EQ(rawRequest(port, "POST", s.endpoint, {auth}, ping("1")).status, 202);
    EXPECT_EQ(nextEvent(s), answerEvent(ping("1")));
    s.conn->close();
    (void)stop();

    // Only this case's part of the log is searched for its single message.
    std::string logged = log.text().substr(logStart);
    if (!c.loggedOnce.empty()) {
      EXPECT_EQ(countOf(logged, c.loggedOnce), 1u) << logged;
    }
  }
}

// The exact line the binary writes to stderr once it is listening.
std::string listeningLine(int port) {
  return "corvan-core MCP server listening on http://127.0.0.1:" + std::to_string(port) + "\n";
}

struct Started {
  std::unique_ptr<testsupport::ChildProcess> process;
  int port;
};

// Launches the binary in HTTP mode on a free port, adding -token when one is given, and returns
// only after the listening line appears.
Started startProcess(const std::map<std::string, std::string>& env,
                     const std::vector<std::string>& unset = {}, const std::string& token = "") {
  int port = testsupport::freePort();
  std::vector<std::string> argv = {CORVAN_MCP_BINARY, "-mode", "http", "-port",
                                   std::to_string(port)};
  if (!token.empty()) argv.insert(argv.end(), {"-token", token});
  auto p = std::make_unique<testsupport::ChildProcess>(argv, env, unset);
  p->waitForStderr(listeningLine(port));
  return {std::move(p), port};
}

// A zero or empty port makes the process exit with 1 and a dated error that quotes the value
// given.
TEST(HttpStartupTest, RejectsAnEmptyOrZeroPort) {
  for (const auto& [port, shown] : {std::pair{"0", "\"0\""}, std::pair{"", "\"\""}}) {
    testsupport::ChildProcess p({CORVAN_MCP_BINARY, "-mode", "http", "-port", port}, {});
    EXPECT_EQ(p.wait(), 1);
    std::string err = p.stderrText();
    EXPECT_TRUE(isDated(err)) << err;
    EXPECT_NE(err.find(std::string("port must be a non-zero value (got ") + shown + ")\n"),
              std::string::npos)
        << err;
  }
}

// A second process on a port already in use, and a port past 65535, each exit with 1 and a "failed
// to bind port N: " message.
TEST(HttpStartupTest, ReportsAPortItCannotBind) {
  TempDir home;
  Started first = startProcess({{"HOME", home.path()}}, {}, "t");
  ASSERT_NE(first.process->stderrText().find(listeningLine(first.port)), std::string::npos);

  testsupport::ChildProcess second(
      {CORVAN_MCP_BINARY, "-mode", "http", "-port", std::to_string(first.port), "-token", "t"}, {});
  EXPECT_EQ(second.wait(), 1);
  EXPECT_NE(second.stderrText().find("failed to bind port " + std::to_string(first.port) + ": "),
            std::string::npos)
      << second.stderrText();

  testsupport::ChildProcess outOfRange(
      {CORVAN_MCP_BINARY, "-mode", "http", "-port", "70000", "-token", "t"}, {});
  EXPECT_EQ(outOfRange.wait(), 1);
  EXPECT_NE(outOfRange.stderrText().find("failed to bind port 70000: "), std::string::npos);
}

// A token passed with -token is used verbatim, space included, and nothing is created under HOME.
// stderr holds only the listening line, and a prefix of the token is refused.
TEST(HttpStartupTest, GivenTokenIsUsedAsItIsAndWrittenNowhere) {
  TempDir home;
  Started s = startProcess({{"HOME", home.path()}}, {}, "given token");
  EXPECT_EQ(s.process->stderrText(), listeningLine(s.port));
  EXPECT_FALSE(std::filesystem::exists(home.path() + "/.corvan"));
  EXPECT_EQ(rawRequest(s.port, "GET", "/message", {"Authorization: Bearer given token"}).status,
            400);
  EXPECT_EQ(rawRequest(s.port, "GET", "/message", {"Authorization: Bearer given"}).status, 401);
}

// Without -token, each run writes a new UUID token to the token file under HOME, with mode 0700 on
// the directory and 0600 on the file. stderr names the file but never the token, and the token is
// accepted with or without "Bearer ".
TEST(HttpStartupTest, GeneratedTokenIsLeftInTheTokenFile) {
  TempDir home;
  const std::string dir = home.path() + "/.corvan";
  const std::string file = dir + "/mcp.token";
  std::string previous;
  for (int run = 0; run < 2; ++run) {
    Started s = startProcess({{"HOME", home.path()}});
    EXPECT_EQ(s.process->stderrText(),
              "auth token written to " + file + "\n" + listeningLine(s.port));
    std::string token = readFile(file);
    EXPECT_TRUE(isUuidV4(token)) << token;
    EXPECT_EQ(permissions(dir), 0700u);
    EXPECT_EQ(permissions(file), 0600u);
    EXPECT_NE(token, previous);
    previous = token;
    EXPECT_EQ(rawRequest(s.port, "GET", "/message", {"Authorization: Bearer " + token}).status,
              400);
    EXPECT_EQ(rawRequest(s.port, "GET", "/message", {"Authorization: " + token}).status, 400);
    EXPECT_EQ(s.process->stderrText().find(token), std::string::npos);
  }
}

// A world-readable file holding a longer text must end up holding exactly a UUID, so no old bytes
// remain after it, with mode 0600.
TEST(HttpStartupTest, ExistingTokenFileIsRewrittenForItsOwnerOnly) {
  TempDir home;
  std::filesystem::create_directories(home.path() + "/.corvan");
  const std::string file = home.path() + "/.corvan/mcp.token";
  std::ofstream(file) << "an older and much longer token text\n";
  ::chmod(file.c_str(), 0644);
  Started s = startProcess({{"HOME", home.path()}});
  EXPECT_TRUE(isUuidV4(readFile(file))) << readFile(file);
  EXPECT_EQ(permissions(file), 0600u);
}

// Storing fails in four ways: HOME unset, HOME empty, HOME a plain file, or a directory at the
// token file's path. Each gives a one-line warning naming where it failed, if anywhere, then the
// listening line, and /health still answers.
TEST(HttpStartupTest, TokenThatCannotBeStoredGivesAWarningAndServingGoesOn) {
  TempDir tmp;
  const std::string fileHome = tmp.path() + "/plain-file";
  std::ofstream(fileHome) << "not a directory";
  const std::string dirHome = tmp.path() + "/home";
  std::filesystem::create_directories(dirHome + "/.corvan/mcp.token");  // a directory in the way

  struct Case {
    std::map<std::string, std::string> set;
    std::vector<std::string> unset;
    std::string warning;
  } cases[] = {
      {{}, {"HOME"}, "warning: generated auth token could not be persisted: "},
      {{{"HOME", ""}}, {}, "warning: generated auth token could not be persisted: "},
      {{{"HOME", fileHome}},
       {},
       "warning: generated auth token could not be persisted to " + fileHome + "/.corvan: "},
      {{{"HOME", dirHome}},
       {},
       "warning: generated auth token could not be written to " + dirHome + "/.corvan/mcp.token: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    Started s = startProcess(c.set, c.unset);
    const std::string& err = s.process->stderrText();
    // rfind with position 0 checks that stderr begins with the warning.
    EXPECT_EQ(err.rfind(c.warning, 0), 0u) << err;
    auto lineEnd = err.find('\n');
    ASSERT_NE(lineEnd, std::string::npos);
    EXPECT_EQ(err.substr(lineEnd + 1), listeningLine(s.port));
    EXPECT_EQ(rawRequest(s.port, "GET", "/health").status, 200);
  }
}

}  // namespace
