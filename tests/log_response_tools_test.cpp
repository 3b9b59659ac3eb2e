/*
 * Tests the read_response, read_docker_logs and read_terminal_logs tools against a scripted fake
 * service. Each case sets the service's status and body with `answer`, runs a tool through `call`
 * with JSON arguments, and then checks the returned text and error flag. Where it matters, it also
 * checks the HTTP request that `service` recorded. Together the cases cover id validation,
 * percent-encoding, rewriting the response record into a fixed form, parsing and capping the line
 * count, log formatting, mapping HTTP statuses to messages, and an unreachable app.
 */
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <string>
#include <utility>

#include "mcp/tools/register.h"
#include "support/tool_fixture.h"
#include "util/json.h"

namespace {

class LogResponseToolsTest : public testsupport::ToolFixture {};

// One table row for `ReadResponse`: arguments, the scripted reply, the target path the tool must
// request, and the expected result.
struct ResponseCase {
  const char* name;
  std::string args;
  int status;
  std::string answer;
  const char* target;  // nullptr: no service call expected
  std::string text;
  bool isError;
};

TEST_F(LogResponseToolsTest, ReadResponse) {
  // The expected output when the service answers "{}": every field is filled with an empty or zero
  // default, and the headers are null.
  const std::string sparse = R"({"id":"","response":"","responseStatus":"","responseStatusCode":0,)"
                             R"("responseTime":0,"responseSize":0,"responseHeaders":null})";
  const ResponseCase cases[] = {
      {"missing id", "{}", 200, "{}", nullptr, "request id is required", true},
      {"blank id", R"({"request_id":" \t\n"})", 200, "{}", nullptr, "request id is required", true},
      {"non-string id", R"({"request_id":12})", 200, "{}", nullptr, "request id is required", true},
      {"id sent untrimmed", R"({"request_id":" r1 "})", 200, "{}", "/responses/%20r1%20", sparse,
       false},
      {"keys in record order, extras dropped, headers sorted", R"({"request_id":"r/1"})", 200,
       R"({"extra":true,"responseHeaders":{"X-B":"2","Content-Type":"<j&>"},"responseSize":42,)"
       R"("responseTime":12.5,"responseStatusCode":201,"responseStatus":"201 Created",)"
       R"("response":"{\"ok\":1}","id":"s1"})",
       "/responses/r%2F1",
       R"({"id":"s1","response":"{\"ok\":1}","responseStatus":"201 Created",)"
       R"("responseStatusCode":201,"responseTime":12.5,"responseSize":42,)"
       R"("responseHeaders":{"Content-Type":"\u003cj\u0026\u003e","X-B":"2"}})",
       false},
      {"whole time without fraction", R"({"request_id":"r1"})", 200, R"({"responseTime":7.0})",
       "/responses/r1",
       R"({"id":"","response":"","responseStatus":"","responseStatusCode":0,)"
       R"("responseTime":7,"responseSize":0,"responseHeaders":null})",
       false},
      {"time out of range is a decoding failure", R"({"request_id":"r1"})", 200,
       R"({"responseTime":1e400})", "/responses/r1", "number out of range", true},
      {"404 has no prefix", R"({"request_id":"r1"})", 404, "", "/responses/r1", "not found", true},
      {"403 is not a log refusal", R"({"request_id":"r1"})", 403, "", "/responses/r1",
       "server error 403: Forbidden", true},
      {"401", R"({"request_id":"r1"})", 401, "", "/responses/r1",
       "unauthorized — start the Agentic AI server in Corvan first", true},
      {"empty answer", R"({"request_id":"r1"})", 200, "", "/responses/r1",
       "unexpected end of JSON input", true},
  };
  for (const auto& c : cases) {
    // Clearing the recorded requests keeps `requests` limited to this row's call.
    service.clearRequests();
    answer(c.status, c.answer);
    auto r = call(mcp::tools::ReadResponse(*client), c.args);
    EXPECT_EQ(r.text, c.text) << c.name;
    EXPECT_EQ(r.isError, c.isError) << c.name;
    auto requests = service.requests();
    // A rejected id must stop the tool before it sends any request.
    if (!c.target) {
      EXPECT_TRUE(requests.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_EQ(requests[0].method, "GET") << c.name;
    EXPECT_EQ(requests[0].target, c.target) << c.name;
  }
}

// `lines` is read as a leading decimal integer; the client caps it at 500.
// A long body is taken over from the service's text without being decoded
// first; the answer must still be what decoding and encoding give, whatever
// escaping the service used.
TEST_F(LogResponseToolsTest, ReadResponseBodyInAnyEscaping) {
  // The repeated chunk mixes multibyte UTF-8, a line separator, an escaped newline, a quote-heavy
  // URL and two raw non-text bytes, until the body passes 5000 bytes.
  std::string body;
  for (int i = 0; body.size() < 5000; ++i) {
    body += "{\"id\":" + std::to_string(i) +
            ",\"url\":\"http://x/a?b=1&c=<2>\",\"t\":\"caf\xc3\xa9 \xe2\x80\xa8\\n\"}\n\xff\x01";
  }
  const std::string rest =
      R"(,"responseStatus":"200 OK","responseStatusCode":200,"responseHeaders":{"A":"b"}})";
  // The independently built answer: the body re-encoded by `util::jsonString`, with time and size
  // defaulted to 0 and keys in record order.
  const std::string expected = R"({"id":"s1","response":)" + util::jsonString(body) +
                               R"(,"responseStatus":"200 OK","responseStatusCode":200,)"
                               R"("responseTime":0,"responseSize":0,"responseHeaders":{"A":"b"}})";
  const std::string asBoostWrites = boost::json::serialize(boost::json::string(body));
  std::string slashesEscaped;
  // JSON allows "/" to be written as "\/", so this is a third valid spelling of the same string.
  for (char c : asBoostWrites) slashesEscaped += c == '/' ? std::string("\\/") : std::string(1, c);
  const std::pair<const char*, std::string> spellings[] = {
      {"as written here", util::jsonString(body)},
      {"as Boost writes", asBoostWrites},
      {"slashes escaped", slashesEscaped},
      {"an emoji as a surrogate pair", asBoostWrites.substr(0, 100) + "\\ud83d\\ude00\""},
  };
  for (const auto& [name, spelled] : spellings) {
    answer(200, R"({"id":"s1","response":)" + spelled + rest);
    auto r = call(mcp::tools::ReadResponse(*client), R"({"request_id":"r1"})");
    // The expected text is worked out per spelling by decoding and re-encoding it, so the tool's
    // output must be the same canonical form whatever escaping came in.
    std::string decoded = util::parseJson(spelled)->as_string().c_str();
    EXPECT_EQ(r.text, R"({"id":"s1","response":)" + util::jsonString(decoded) +
                          R"(,"responseStatus":"200 OK","responseStatusCode":200,)"
                          R"("responseTime":0,"responseSize":0,"responseHeaders":{"A":"b"}})")
        << name;
    EXPECT_FALSE(r.isError) << name;
  }
  // The first three spell the same body.
  answer(200, R"({"id":"s1","response":)" + slashesEscaped + rest);
  EXPECT_EQ(call(mcp::tools::ReadResponse(*client), R"({"request_id":"r1"})").text, expected);
}

// If `lines` is missing, empty, not a string, zero, negative, unparseable or past the signed
// 64-bit range, the request uses 100. Leading spaces, tabs and Unicode spaces are skipped, but a
// newline before the digits gives 100. A single "+" is allowed, digits are read up to the first
// non-digit, and results over 500 become 500. Example: 9223372036854775807 caps to 500, while one
// more overflows and gives 100.
TEST_F(LogResponseToolsTest, LineCountAskedFor) {
  const struct {
    std::string args;
    int asked;
  } cases[] = {
      {"{}", 100},
      {R"({"lines":""})", 100},
      {R"({"lines":200})", 100},
      {R"({"lines":"250"})", 250},
      {R"({"lines":" 42"})", 42},
      {R"({"lines":"\t\r 42"})", 42},
      {R"({"lines":"\u00a0\u3000 9"})", 9},
      {R"({"lines":"+7"})", 7},
      {R"({"lines":"12 lines"})", 12},
      {R"({"lines":"12abc"})", 12},
      {R"({"lines":"3.9"})", 3},
      {R"({"lines":"1"})", 1},
      {R"({"lines":"500"})", 500},
      {R"({"lines":"600"})", 500},
      {R"({"lines":"9223372036854775807"})", 500},
      {R"({"lines":"9223372036854775808"})", 100},
      {R"({"lines":"abc"})", 100},
      {R"({"lines":"0"})", 100},
      {R"({"lines":"-5"})", 100},
      {R"({"lines":"0x10"})", 100},
      {R"({"lines":"+-5"})", 100},
      {R"({"lines":"- 5"})", 100},
      {R"({"lines":"   "})", 100},
      {R"({"lines":"\n5"})", 100},
      {R"({"lines":" \r\n5"})", 100},
      {R"({"lines":"\uff15"})", 100},
  };
  // One canned reply serves every row, because only the request target is checked.
  answer(200, R"({"lines":["x"]})");
  for (const auto& c : cases) {
    service.clearRequests();
    auto r = call(mcp::tools::ReadDockerLogs(*client), c.args);
    EXPECT_FALSE(r.isError) << c.args << ": " << r.text;
    EXPECT_EQ(service.lastRequest().target, "/logs/docker?lines=" + std::to_string(c.asked))
        << c.args;
  }
  // The terminal tool parses the count the same way, and a trailing space is ignored.
  call(mcp::tools::ReadTerminalLogs(*client), R"({"lines":" 17 "})");
  EXPECT_EQ(service.lastRequest().target, "/logs/terminal?lines=17");
}

// The tool-factory pointer lets Docker and terminal rows share one table.
struct LogCase {
  const char* name;
  mcp::Tool (*tool)(api::Client&);
  int status;
  std::string answer;
  std::string text;
  bool isError;
};

TEST_F(LogResponseToolsTest, LogTexts) {
  using mcp::tools::ReadDockerLogs;
  using mcp::tools::ReadTerminalLogs;
  const std::string noDocker =
      "No Docker logs available. Make sure a container is connected and running in Corvan.";
  const std::string noTerminal =
      "No terminal logs available. Make sure a terminal session is running in Corvan.";
  const std::string disabled = "log access is disabled — enable it in Corvan settings";
  // The heading counts the lines actually returned, not the lines requested. Lines are joined with
  // "\n" with no trailing break, and empty lines are kept. An empty, null or missing list is a
  // non-error message specific to each tool. A 403 means log access is disabled for both log
  // tools.
  const LogCase cases[] = {
      {"docker lines joined, no trailing break", ReadDockerLogs, 200,
       R"({"lines":["GET /a 200","  <b> & c","done"]})",
       "Docker logs (last 3 lines):\n\nGET /a 200\n  <b> & c\ndone", false},
      {"terminal heading", ReadTerminalLogs, 200, R"({"lines":["one"]})",
       "Terminal logs (last 1 lines):\n\none", false},
      {"empty lines kept", ReadDockerLogs, 200, R"({"lines":["","x",""]})",
       "Docker logs (last 3 lines):\n\n\nx\n", false},
      {"docker empty list", ReadDockerLogs, 200, R"({"lines":[]})", noDocker, false},
      {"docker null lines", ReadDockerLogs, 200, R"({"lines":null})", noDocker, false},
      {"docker no lines key", ReadDockerLogs, 200, R"({"other":1})", noDocker, false},
      {"terminal empty", ReadTerminalLogs, 200, R"({})", noTerminal, false},
      {"docker 403", ReadDockerLogs, 403, "", disabled, true},
      {"terminal 403", ReadTerminalLogs, 403, "", disabled, true},
      {"401", ReadTerminalLogs, 401, "",
       "unauthorized — start the Agentic AI server in Corvan first", true},
      {"404", ReadDockerLogs, 404, "", "not found", true},
      {"500", ReadDockerLogs, 500, "", "server error 500: Internal Server Error", true},
      {"empty body", ReadDockerLogs, 200, "", "unexpected end of JSON input", true},
  };
  for (const auto& c : cases) {
    answer(c.status, c.answer);
    // Empty arguments, so each request uses the default line count.
    auto r = call(c.tool(*client), "{}");
    EXPECT_EQ(r.text, c.text) << c.name;
    EXPECT_EQ(r.isError, c.isError) << c.name;
  }
}

TEST_F(LogResponseToolsTest, AppNotRunning) {
  service.stop();
  for (auto tool :
       {mcp::tools::ReadResponse, mcp::tools::ReadDockerLogs, mcp::tools::ReadTerminalLogs}) {
    // The arguments carry a valid id so `ReadResponse` gets past validation and reaches the
    // stopped service; the log tools get the same arguments.
    auto r = call(tool(*client), R"({"request_id":"r1"})");
    EXPECT_TRUE(r.isError);
    EXPECT_EQ(r.text, "corvan app not reachable — is it running?");
  }
}

}  // namespace
