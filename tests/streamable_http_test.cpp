#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/client.h"
#include "mcp/http/serve.h"
#include "mcp/http/streamable.h"
#include "mcp/server.h"
#include "support/fake_service.h"
#include "support/gate.h"
#include "support/raw_http.h"
#include "util/json.h"
#include "util/stop.h"

namespace {

using namespace std::chrono_literals;
using testsupport::RawReply;

const std::string kToken = "secret-token";
const std::string kAuth = "Authorization: Bearer " + kToken;
const std::string kAcceptBoth = "Accept: application/json, text/event-stream";

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";

std::string ping(const std::string& id) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})";
}

std::string toolCall(const std::string& id, const std::string& tool,
                     const std::string& args = "{}") {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + args + "}}";
}

std::string rpcError(int code, const std::string& message) {
  return R"({"jsonrpc":"2.0","id":null,"error":{"code":)" + std::to_string(code) +
         R"(,"message":")" + message + "\"}}\n";
}

bool isUuidV4(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    bool hex = (s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f');
    if (dash ? s[i] != '-' : !hex) return false;
  }
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

using testsupport::Gate;

// The HTTP transport on a loopback port with two test tools: "echo" answers
// its "text" argument, "hold" waits at the gate.
class StreamableHttpTest : public ::testing::Test {
 protected:
  StreamableHttpTest() {
    core.addTool({{"echo", "Echoes.", {mcp::stringParam("text", "Text.")}},
                  [](const mcp::CallContext&, const mcp::ToolRequest& req) {
                    return mcp::textResult(mcp::stringArg(req, "text"));
                  }});
    core.addTool(
        {{"hold", "Waits.", {}}, [this](const mcp::CallContext& ctx, const mcp::ToolRequest&) {
           return mcp::textResult(gate.pass(ctx.stop));
         }});
  }

  ~StreamableHttpTest() override {
    gate.release();
    if (thread.joinable()) (void)stop();
  }

  void start(mcp::http::HttpOptions options = {}) {
    options.shutdownLimit = 300ms;
    port = testsupport::freePort();
    std::promise<void> listening;
    auto ready = listening.get_future();
    options.onListening = [&listening](const std::string&) { listening.set_value(); };
    thread = std::thread([this, options]() mutable {
      options.port = std::to_string(port);
      options.token = kToken;
      status = mcp::http::startHTTP(stopper.get_token(), core, options);
    });
    ASSERT_EQ(ready.wait_for(10s), std::future_status::ready) << "server did not start";
  }

  util::Status stop() {
    stopper.request_stop();
    thread.join();
    return status;
  }

  // POST /mcp with the token and the Accept header that clients send.
  RawReply post(const std::string& body, std::vector<std::string> headers = {}) {
    headers.insert(headers.begin(), {kAuth, kAcceptBoth, "Content-Type: application/json"});
    return testsupport::rawRequest(port, "POST", "/mcp", headers, body);
  }

  RawReply postIn(const std::string& session, const std::string& body,
                  std::vector<std::string> headers = {}) {
    headers.push_back("Mcp-Session-Id: " + session);
    return post(body, std::move(headers));
  }

  // A new session, opened as a client opens it.
  std::string openSession() {
    RawReply r = post(kInitialize);
    EXPECT_EQ(r.status, 200);
    return r.header("mcp-session-id");
  }

  // The core's own answer line to `message`.
  std::string answerTo(const std::string& message) {
    auto answer = core.handle(*util::parseJson(message), "expected");
    return answer ? answer->text : "<no answer>";
  }

  testsupport::FakeHome home;
  api::Client client{api::ClientOptions{home.path(), 1s}};
  mcp::Server core{"corvan", "0.1.0", std::string(17000, 'i')};
  Gate gate;
  int port = 0;
  util::StopSource stopper;
  std::thread thread;
  util::Status status;
};

TEST_F(StreamableHttpTest, InitializeOpensASessionAndIsAnsweredAsJson) {
  start();
  RawReply r = post(kInitialize);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, answerTo(kInitialize));
  std::string session = r.header("mcp-session-id");
  EXPECT_TRUE(isUuidV4(session)) << session;
  EXPECT_NE(openSession(), session);

  // The session serves what follows; answers carry no session header.
  RawReply pong = postIn(session, ping("\"p\""), {"MCP-Protocol-Version: 2025-11-25"});
  EXPECT_EQ(pong.status, 200);
  EXPECT_EQ(pong.body, R"({"jsonrpc":"2.0","id":"p","result":{}})");
  EXPECT_EQ(pong.header("mcp-session-id"), "");

  // Initialize again inside the session: answered there, no new session.
  RawReply again = postIn(session, kInitialize);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, answerTo(kInitialize));
  EXPECT_FALSE(again.headers.count("mcp-session-id"));
}

TEST_F(StreamableHttpTest, InitializeThatFailsOpensNoSession) {
  start();
  const std::string bad =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":7}})";
  RawReply r = post(bad);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, answerTo(bad));
  EXPECT_NE(r.body.find("unparsable initialize request"), std::string::npos);
  EXPECT_FALSE(r.headers.count("mcp-session-id"));
}

TEST_F(StreamableHttpTest, SessionAndHeaderRules) {
  start();
  const std::string session = openSession();
  ASSERT_TRUE(isUuidV4(session));
  const std::string sessionHeader = "Mcp-Session-Id: " + session;
  const std::string unknown = "Mcp-Session-Id: 00000000-0000-4000-8000-000000000000";
  const std::string notification = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
  const std::string missing = rpcError(-32000, "Bad Request: Mcp-Session-Id header is required");
  const std::string notFound = rpcError(-32001, "Session not found");
  const std::string forbidden = rpcError(-32000, "Forbidden: Origin not allowed");
  struct Case {
    std::string name, method;
    std::vector<std::string> headers;  // Accept added when not given
    std::string body;
    int status;
    std::string answer;  // checked when not empty
  } cases[] = {
      {"foreign origin, before the token",
       "POST",
       {"Origin: http://evil.example.com"},
       ping("1"),
       403,
       forbidden},
      {"foreign origin with the token",
       "POST",
       {kAuth, sessionHeader, "Origin: http://evil.example.com"},
       ping("1"),
       403,
       forbidden},
      {"origin that only starts like loopback",
       "POST",
       {kAuth, sessionHeader, "Origin: http://127.0.0.1.evil.example.com"},
       ping("1"),
       403,
       forbidden},
      {"opaque origin", "POST", {kAuth, sessionHeader, "Origin: null"}, ping("1"), 403, forbidden},
      {"loopback origin",
       "POST",
       {kAuth, sessionHeader, "Origin: http://localhost:5173"},
       ping("1"),
       200,
       answerTo(ping("1"))},
      {"loopback origin, then a foreign one",
       "POST",
       {kAuth, sessionHeader, "Origin: http://localhost:5173", "Origin: http://evil.example.com"},
       ping("1"),
       403,
       forbidden},
      {"no token", "POST", {sessionHeader}, ping("1"), 401, "unauthorized\n"},
      {"wrong token",
       "POST",
       {"Authorization: Bearer nope", sessionHeader},
       ping("1"),
       401,
       "unauthorized\n"},
      {"GET offers no stream",
       "GET",
       {kAuth, sessionHeader},
       "",
       405,
       rpcError(-32000, "Method not allowed")},
      {"PUT", "PUT", {kAuth, sessionHeader}, ping("1"), 405, ""},
      {"nothing acceptable",
       "POST",
       {kAuth, sessionHeader, "Accept: text/html"},
       ping("1"),
       406,
       rpcError(-32000,
                "Not Acceptable: Client must accept application/json or text/event-stream")},
      {"not JSON",
       "POST",
       {kAuth, sessionHeader},
       "{\"jsonrpc\"",
       400,
       rpcError(-32700, "Parse error")},
      {"no session", "POST", {kAuth}, ping("1"), 400, missing},
      {"empty session", "POST", {kAuth, "Mcp-Session-Id: "}, ping("1"), 400, missing},
      {"notification without session", "POST", {kAuth}, notification, 400, missing},
      {"unknown session", "POST", {kAuth, unknown}, ping("1"), 404, notFound},
      {"initialize in an unknown session", "POST", {kAuth, unknown}, kInitialize, 404, notFound},
      {"unsupported revision",
       "POST",
       {kAuth, sessionHeader, "MCP-Protocol-Version: 2099-01-01"},
       ping("1"),
       400,
       rpcError(-32000, "Bad Request: Unsupported protocol version: 2099-01-01")},
      {"oldest revision",
       "POST",
       {kAuth, sessionHeader, "MCP-Protocol-Version: 2024-11-05"},
       ping("1"),
       200,
       answerTo(ping("1"))},
      {"no revision: 2025-03-26 assumed",
       "POST",
       {kAuth, sessionHeader},
       ping("1"),
       200,
       answerTo(ping("1"))},
      {"notification", "POST", {kAuth, sessionHeader}, notification, 202, ""},
      {"client answer",
       "POST",
       {kAuth, sessionHeader},
       R"({"jsonrpc":"2.0","id":5,"result":{}})",
       202,
       ""},
      // Appended, not "[" + ... + "]", which GCC 12 at -O3 misreports under -Wrestrict.
      {"batch",
       "POST",
       {kAuth, sessionHeader},
       std::string("[").append(ping("1")).append("]"),
       400,
       answerTo(std::string("[").append(ping("1")).append("]"))},
      {"bad notification",
       "POST",
       {kAuth, sessionHeader},
       R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":[1]})",
       400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Failed to parse notification"}})"},
      {"request with a wrong version",
       "POST",
       {kAuth, sessionHeader},
       R"({"jsonrpc":"1.0","id":3,"method":"ping"})",
       200,
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"Invalid JSON-RPC version"}})"},
      {"unknown method",
       "POST",
       {kAuth, sessionHeader},
       R"({"jsonrpc":"2.0","id":4,"method":"x"})",
       200,
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Method x not found"}})"},
      {"DELETE without session", "DELETE", {kAuth}, "", 400, missing},
      {"DELETE of an unknown session", "DELETE", {kAuth, unknown}, "", 404, notFound},
      {"DELETE with an unsupported revision",
       "DELETE",
       {kAuth, sessionHeader, "MCP-Protocol-Version: 1.0"},
       "",
       400,
       rpcError(-32000, "Bad Request: Unsupported protocol version: 1.0")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> headers = c.headers;
    if (std::none_of(headers.begin(), headers.end(),
                     [](const std::string& h) { return h.starts_with("Accept:"); })) {
      headers.push_back(kAcceptBoth);
    }
    headers.push_back("Content-Type: application/json");
    RawReply r = testsupport::rawRequest(port, c.method, "/mcp", headers, c.body);
    EXPECT_EQ(r.status, c.status);
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer);
    }
    if (c.status == 202) {
      EXPECT_EQ(r.body, "");
    }
    if (c.status == 405) {
      EXPECT_EQ(r.header("allow"), "POST, DELETE");
    }
  }
  // The session survived every refusal.
  EXPECT_EQ(postIn(session, ping("2")).status, 200);
}

TEST_F(StreamableHttpTest, InitializeIgnoresTheRevisionHeader) {
  start();
  RawReply r = post(kInitialize, {"MCP-Protocol-Version: 2099-01-01"});
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(isUuidV4(r.header("mcp-session-id")));
}

TEST_F(StreamableHttpTest, ClientThatOnlyAcceptsAStreamGetsOneEvent) {
  start();
  const std::string session = openSession();
  struct Case {
    std::string accept;
    bool stream;
  } cases[] = {
      {"Accept: text/event-stream", true},
      {"Accept: application/json;q=0, text/event-stream", true},
      {"Accept: text/*", true},
      {"Accept: application/json", false},
      {"Accept: */*", false},
      {"Accept: text/event-stream;q=0.5, application/json;q=0.9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    RawReply r = testsupport::rawRequest(
        port, "POST", "/mcp", {kAuth, "Mcp-Session-Id: " + session, c.accept}, ping("7"));
    EXPECT_EQ(r.status, 200);
    if (c.stream) {
      EXPECT_EQ(r.header("content-type"), "text/event-stream");
      EXPECT_EQ(r.header("cache-control"), "no-cache");
      EXPECT_EQ(r.body, "event: message\ndata: " + answerTo(ping("7")) + "\n\n");
    } else {
      EXPECT_EQ(r.header("content-type"), "application/json");
      EXPECT_EQ(r.body, answerTo(ping("7")));
    }
  }
  RawReply noAccept = testsupport::rawRequest(port, "POST", "/mcp",
                                              {kAuth, "Mcp-Session-Id: " + session}, ping("8"));
  EXPECT_EQ(noAccept.header("content-type"), "application/json");

  // The initialize answer opens its session in either framing.
  RawReply init = testsupport::rawRequest(port, "POST", "/mcp",
                                          {kAuth, "Accept: text/event-stream"}, kInitialize);
  EXPECT_EQ(init.body, "event: message\ndata: " + answerTo(kInitialize) + "\n\n");
  EXPECT_TRUE(isUuidV4(init.header("mcp-session-id")));
}

TEST_F(StreamableHttpTest, DeleteEndsTheSession) {
  start();
  const std::string session = openSession();
  const std::string other = openSession();
  RawReply del =
      testsupport::rawRequest(port, "DELETE", "/mcp", {kAuth, "Mcp-Session-Id: " + session});
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.body, "");
  EXPECT_EQ(postIn(session, ping("1")).status, 404);
  EXPECT_EQ(
      testsupport::rawRequest(port, "DELETE", "/mcp", {kAuth, "Mcp-Session-Id: " + session}).status,
      404);
  EXPECT_EQ(postIn(other, ping("1")).status, 200);
}

TEST_F(StreamableHttpTest, ToolCallsAreAnsweredInTheResponse) {
  start();
  const std::string session = openSession();
  RawReply r = postIn(session, toolCall("\"c1\"", "echo", R"({"text":"<a&b>"})"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      R"({"jsonrpc":"2.0","id":"c1","result":{"content":[{"type":"text","text":"\u003ca\u0026b\u003e"}]}})");
  RawReply unknownTool = postIn(session, toolCall("2", "nope"));
  EXPECT_EQ(
      unknownTool.body,
      R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"tool 'nope' not found: tool not found"}})");
}

TEST_F(StreamableHttpTest, CancellationReachesOnlyItsOwnSession) {
  start();
  const std::string a = openSession();
  const std::string b = openSession();
  auto callA = std::async(std::launch::async, [&] { return postIn(a, toolCall("1", "hold")); });
  auto callB = std::async(std::launch::async, [&] { return postIn(b, toolCall("1", "hold")); });
  ASSERT_TRUE(gate.waitFor(2));

  // Other requests are answered while both calls hold their workers.
  EXPECT_EQ(postIn(b, ping("9")).body, answerTo(ping("9")));

  const std::string cancel =
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})";
  EXPECT_EQ(postIn(a, cancel).status, 202);
  EXPECT_EQ(
      callA.get().body,
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"cancelled"}]}})");
  EXPECT_TRUE(gate.waitFor(1));
  gate.release();
  EXPECT_EQ(callB.get().body,
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"released"}]}})");
}

TEST_F(StreamableHttpTest, ToolCallsShareTheBoundedWorkers) {
  mcp::http::HttpOptions options;
  options.workers = 1;
  options.callQueue = 1;
  start(options);
  const std::string session = openSession();
  auto first =
      std::async(std::launch::async, [&] { return postIn(session, toolCall("1", "hold")); });
  ASSERT_TRUE(gate.waitFor(1));
  auto queued = std::async(std::launch::async, [&] {
    return postIn(session, toolCall("2", "echo", R"({"text":"2"})"));
  });
  auto waiting = std::async(std::launch::async, [&] {
    return postIn(session, toolCall("3", "echo", R"({"text":"3"})"));  // no room: waits
  });
  // Not run while the only worker holds; other requests are still answered.
  EXPECT_EQ(queued.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(waiting.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(postIn(session, ping("4")).body, answerTo(ping("4")));
  gate.release();
  EXPECT_EQ(first.get().body,
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"released"}]}})");
  EXPECT_EQ(queued.get().body,
            R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"2"}]}})");
  EXPECT_EQ(waiting.get().body,
            R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"3"}]}})");
}

TEST_F(StreamableHttpTest, ShutdownClosesAPostStillWaitingForItsCall) {
  start();
  const std::string session = openSession();
  testsupport::RawHttp call(port);
  call.sendRequest(
      "POST", "/mcp",
      {kAuth, kAcceptBoth, "Content-Type: application/json", "Mcp-Session-Id: " + session},
      toolCall("1", "hold"));
  ASSERT_TRUE(gate.waitFor(1));
  auto stopped = std::async(std::launch::async, [this] { return stop(); });
  // Closed at the time limit, without an answer.
  EXPECT_EQ(call.readReply().status, 0);
  EXPECT_TRUE(call.waitClosed());
  gate.release();  // the worker's call ends; serving can return
  util::Status st = stopped.get();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("shutdown"), std::string::npos) << st.error().message;
}

TEST(StreamableSessionsTest, TheLeastRecentlyUsedSessionMakesRoom) {
  mcp::http::StreamableSessions sessions(2);
  std::string a = sessions.open();
  std::string b = sessions.open();
  EXPECT_TRUE(sessions.use(a));
  std::string c = sessions.open();
  EXPECT_EQ(sessions.size(), 2u);
  EXPECT_TRUE(sessions.use(a));
  EXPECT_FALSE(sessions.use(b));
  EXPECT_TRUE(sessions.use(c));
  EXPECT_TRUE(sessions.close(a));
  EXPECT_FALSE(sessions.close(a));
  EXPECT_EQ(sessions.size(), 1u);
}

TEST(StreamableRulesTest, LoopbackOrigins) {
  struct Case {
    std::string origin;
    bool allowed;
  } cases[] = {
      {"http://127.0.0.1", true},
      {"http://127.0.0.1:7878", true},
      {"https://localhost:443", true},
      {"HTTP://LOCALHOST:3000", true},
      {"http://[::1]:8080", true},
      {"http://localhost:", false},
      {"http://localhost:123456", false},
      {"http://localhost:80/", false},
      {"http://localhost.evil.example.com", false},
      {"http://127.0.0.1@evil.example.com", false},
      {"http://127.0.0.2", false},
      {"http://[::2]", false},
      {"ws://localhost", false},
      {"file://", false},
      {"null", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mcp::http::isLoopbackOrigin(c.origin), c.allowed) << c.origin;
  }
}

TEST(StreamableRulesTest, AnswerFramingFollowsAccept) {
  using mcp::http::AnswerFraming;
  struct Case {
    std::string accept;
    AnswerFraming framing;
  } cases[] = {
      {"", AnswerFraming::json},
      {"application/json, text/event-stream", AnswerFraming::json},
      {"text/event-stream, application/json", AnswerFraming::json},
      {"TEXT/EVENT-STREAM", AnswerFraming::eventStream},
      {"text/event-stream; charset=utf-8", AnswerFraming::eventStream},
      {"application/json; q=0, */*", AnswerFraming::eventStream},
      {"application/*;q=0.2, text/event-stream;q=0.4", AnswerFraming::eventStream},
      {"application/*", AnswerFraming::json},
      {"text/html, image/png", AnswerFraming::unacceptable},
      {"text/event-stream;q=0, application/json;q=0", AnswerFraming::unacceptable},
      {"application/json;q=2", AnswerFraming::unacceptable},
      {"garbage", AnswerFraming::unacceptable},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mcp::http::answerFraming(c.accept), c.framing) << c.accept;
  }
}

}  // namespace
