/*
 * Drives mcp::Server::handle directly, with no process or transport, and compares each answer line
 * byte for byte with the expected JSON text. The fixture registers two tools, echo and wait, and
 * its exchange helper mimics a line reader. Unparsable text gets the server's ready-made
 * parse-error answer, and a message with no answer yields "". The cases cover how messages are
 * classed, how ids are echoed, the method table, choosing a protocol revision, tools/list paging
 * and tools/call. They also cover cancellation scoped to one session and the order of the full
 * registered catalogue.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "api/client.h"
#include "mcp/server.h"
#include "mcp/tools/register.h"
#include "support/gate.h"
#include "util/json.h"

namespace {

using namespace std::chrono_literals;

// Missing, non-string and empty text all reach the same error result: the ToolsCall cases show a
// number, a non-object arguments value and no arguments at all each giving "text is required".
mcp::Tool echoTool() {
  return {{"echo", "echoes", {mcp::stringParam("text", "the text", mcp::Required::yes)}},
          [](const mcp::CallContext&, const mcp::ToolRequest& req) {
            auto text = mcp::stringArg(req, "text");
            return text.empty() ? mcp::errorResult("text is required") : mcp::textResult(text);
          }};
}

class ProtocolTest : public ::testing::Test {
 protected:
  ProtocolTest() : server("corvan", "0.1.0", "Be <careful>.") {
    server.addTool(echoTool());
    server.addTool(
        {{"wait", "waits", {}}, [this](const mcp::CallContext& ctx, const mcp::ToolRequest&) {
           // Whatever gate.pass returns becomes the text. The cancel test expects "cancelled" once
           // the call's stop is triggered.
           return mcp::textResult(gate.pass(ctx.stop));
         }});
  }

  // The destructor body runs before any member is destroyed, so a wait call still held at the gate
  // is let through while the server and gate still exist.
  ~ProtocolTest() override { gate.release(); }

  // The answer line to one message line, or "" when there is none.
  std::string exchange(const std::string& line, std::string_view session = "s") {
    auto message = util::parseJson(line);
    // A line that is not JSON at all never reaches handle. It gets the server's fixed parse-error
    // answer, which Classification expects with id null and code -32700.
    if (!message) return mcp::Server::parseErrorAnswer().text;
    auto answer = server.handle(*message, session);
    // An empty optional means the message needs no answer, as with notifications and responses. It
    // is shown as "".
    return answer ? answer->text : "";
  }

  api::Client client{api::ClientOptions{"/nonexistent-home"}};
  mcp::Server server;
  testsupport::Gate gate;  // where calls of "wait" wait
};

// answer is "" where the server must stay silent.
struct Transcript {
  const char* request;
  const char* answer;
};

TEST_F(ProtocolTest, Classification) {
  const Transcript cases[] = {
      {"", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {"{", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {"[]",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Failed to parse message"}})"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Failed to parse message"}})"},
      {R"("ping")",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Failed to parse message"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":5})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Failed to parse message"}})"},
      {R"({"jsonrpc":2,"id":1,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Failed to parse message"}})"},
      {R"({"jsonrpc":"1.0","id":3,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"Invalid JSON-RPC version"}})"},
      {R"({"id":"x","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"x","error":{"code":-32600,"message":"Invalid JSON-RPC version"}})"},
      {R"({"jsonrpc":"2.0","id":7,"result":{}})", ""},
      {R"({"jsonrpc":"2.0","id":7,"result":null,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", ""},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized","params":[1]})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Failed to parse notification"}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99}})", ""},
  };
  // Each case is checked on its own, and the request text is printed with any mismatch.
  for (const auto& c : cases) EXPECT_EQ(exchange(c.request), c.answer) << c.request;
}

TEST_F(ProtocolTest, IdsAreEchoedAsSent) {
  const Transcript cases[] = {
      {R"({"jsonrpc":"2.0","id":"abc","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"abc","result":{}})"},
      {R"({"jsonrpc":"2.0","id":"1","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"1","result":{}})"},
      {R"({"jsonrpc":"2.0","id":42,"method":"ping"})", R"({"jsonrpc":"2.0","id":42,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":4.0,"method":"ping"})", R"({"jsonrpc":"2.0","id":4,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":-1.5,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":-1.5,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":"<&>","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"\u003c\u0026\u003e","result":{}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(exchange(c.request), c.answer) << c.request;
}

TEST_F(ProtocolTest, MethodsTable) {
  // Unsupported capability groups answer -32601 with a message naming the group. Any other method
  // gets "Method <name> not found", and a missing method leaves the name empty, hence the two
  // blanks.
  const Transcript cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{}})",
       R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"resources not supported"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/templates/list"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"resources not supported"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/read"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"resources not supported"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"prompts/list"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"prompts not supported"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"prompts/get"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"prompts not supported"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"logging/setLevel"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"logging not supported"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"completion/complete"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"completions not supported"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tasks/get"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"tasks not supported"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tasks/cancel"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"tasks not supported"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"foo/bar"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method foo/bar not found"}})"},
      {R"({"jsonrpc":"2.0","id":1})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method  not found"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(exchange(c.request), c.answer) << c.request;
}

TEST_F(ProtocolTest, InitializeChoosesRevision) {
  // Everything after protocolVersion is the same for every case. listChanged is true, the server
  // info comes from the constructor, and the instructions are escaped.
  const std::string tail =
      R"(,"capabilities":{"tools":{"listChanged":true}},"serverInfo":{"name":"corvan","version":"0.1.0"},)"
      R"("instructions":"Be \u003ccareful\u003e."}})";
  // Each known revision is echoed. An unknown non-empty one, such as 1999-01-01, gets 2025-11-25.
  // An empty or missing one gets 2025-03-26, and extra client fields change nothing.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"2025-11-25"})", "2025-11-25"},
      {R"({"protocolVersion":"1999-01-01"})", "2025-11-25"},
      {R"({"protocolVersion":""})", "2025-03-26"},
      {R"({})", "2025-03-26"},
      {R"({"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"c","version":"1"}})",
       "2024-11-05"},
  };
  for (const auto& [params, version] : cases) {
    std::string line =
        std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)") + params + "}";
    EXPECT_EQ(exchange(line),
              std::string(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":")") + version +
                  "\"" + tail)
        << params;
  }
  // With no params at all the answer is the same as for an empty object.
  EXPECT_EQ(
      exchange(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"),
      std::string(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26")") + tail);
  // A protocolVersion of the wrong JSON type is a -32600 error naming the field and both types,
  // not a fallback revision.
  EXPECT_EQ(
      exchange(R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":5}})"),
      R"({"jsonrpc":"2.0","id":2,"error":{"code":-32600,"message":"unparsable initialize request: )"
      R"(json: cannot unmarshal number into field protocolVersion of type string"}})");
}

TEST_F(ProtocolTest, ToolsListShapeAndCursor) {
  // Each tool carries the same annotation values here, since neither echo nor wait sets any.
  // Schema members are in byte order, and required is present even when empty, as wait shows.
  const std::string echo =
      R"({"annotations":{"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true},)"
      R"("description":"echoes","inputSchema":{"properties":{"text":{"description":"the text","type":"string"}},)"
      R"("required":["text"],"type":"object"},"name":"echo"})";
  const std::string wait =
      R"({"annotations":{"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true},)"
      R"("description":"waits","inputSchema":{"properties":{},"required":[],"type":"object"},"name":"wait"})";
  // Without a cursor both tools come back in name order.
  EXPECT_EQ(exchange(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)" + echo + "," + wait + "]}}");
  // "ZWNobw==" is "echo": the list resumes after it.
  EXPECT_EQ(
      exchange(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"ZWNobw=="}})"),
      R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)" + wait + "]}}");
  // A cursor that is not valid base64 is a -32602 error that reports the first bad byte.
  EXPECT_EQ(
      exchange(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"%%%"}})"),
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"illegal base64 data at input byte 0"}})");
}

TEST_F(ProtocolTest, ToolsCall) {
  // The echo argument problems are tool results with isError set, not JSON-RPC errors. An unknown
  // tool name is -32602, while a name or params of the wrong JSON type is -32600, with a type
  // message.
  const Transcript cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"hi"}]}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":5}}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"text is required"}],"isError":true}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":["hi"]}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"text is required"}],"isError":true}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"text is required"}],"isError":true}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"ech"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"tool 'ech' not found: tool not found"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":7}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"unparsable tools/call request: )"
       R"(json: cannot unmarshal number into field name of type string"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":"x"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"unparsable tools/call request: )"
       R"(json: cannot unmarshal string into params of type object"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(exchange(c.request), c.answer) << c.request;
}

TEST_F(ProtocolTest, CancelReachesOnlyTheSameClientsRequest) {
  auto call = R"({"jsonrpc":"2.0","id":"w1","method":"tools/call","params":{"name":"wait"}})";
  auto cancel =
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"w1"}})";

  // The call runs on its own thread because wait blocks at the gate until released or stopped.
  auto answer = std::async(std::launch::async, [&] { return exchange(call, "a"); });
  EXPECT_TRUE(gate.waitFor(1));          // the call is in flight
  EXPECT_EQ(exchange(cancel, "b"), "");  // another client's cancel is ignored
  // After session b's cancel the call must still be waiting, so no answer may be ready within 100
  // ms.
  EXPECT_EQ(answer.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(exchange(cancel, "a"), "");
  // Session a's cancel stops the call, and the tool still answers normally with the text the gate
  // returned.
  EXPECT_EQ(
      answer.get(),
      R"({"jsonrpc":"2.0","id":"w1","result":{"content":[{"type":"text","text":"cancelled"}]}})");
  // The request is gone now: a late cancel is ignored.
  EXPECT_EQ(exchange(cancel, "a"), "");
}

// Builds the full catalogue through mcp::tools::Register with a client whose home does not exist.
// No tool is called, so only the definitions matter.
TEST(Catalogue, RegisteredToolsAreListedInByteOrder) {
  api::Client client{api::ClientOptions{"/nonexistent-home"}};
  mcp::Server server("corvan", "0.1.0", "");
  mcp::tools::Register(server, client);
  auto defs = server.definitions();
  // These are the 22 tool names in byte order. For example "create_environment" sorts before
  // "create_folder" because 'e' < 'f' at the first difference.
  const std::vector<std::string> expected = {
      "create_environment", "create_folder", "create_request",     "create_variable",
      "delete_environment", "delete_folder", "delete_request",     "delete_variable",
      "list_environments",  "list_folders",  "modify_request",     "modify_variable",
      "move_items",         "move_variable", "read_docker_logs",   "read_environment",
      "read_folder",        "read_response", "read_terminal_logs", "rename_environment",
      "rename_item",        "send_request"};
  std::vector<std::string> names;
  for (const auto& d : defs) names.push_back(d.name);
  EXPECT_EQ(names, expected);
  // Every tool and every one of its parameters must carry a non-empty description.
  for (const auto& d : defs) {
    EXPECT_FALSE(d.description.empty()) << d.name;
    for (const auto& p : d.params) EXPECT_FALSE(p.description.empty()) << d.name << "." << p.name;
  }
}

}  // namespace
