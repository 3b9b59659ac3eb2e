// Hostile or broken input from both sides: the client on standard input and
// the workspace service. Each case gets a clear answer, and serving goes on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/client.h"
#include "mcp/tools/register.h"
#include "support/fake_service.h"
#include "support/tool_fixture.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using testsupport::FakeRequest;
using testsupport::FakeResponse;

struct Run {
  int status = -1;
  std::vector<std::string> lines;
};

// Feeds `input` to the real binary and collects its answer lines.
Run runServer(const std::string& input, const std::string& home = "/nonexistent") {
  testsupport::FakeHome dir;
  std::string in = dir.path() + "/in", out = dir.path() + "/out";
  std::ofstream(in, std::ios::binary) << input;
  std::string cmd =
      "HOME='" + home + "' '" CORVAN_MCP_BINARY "' <'" + in + "' >'" + out + "' 2>/dev/null";
  int raw = std::system(cmd.c_str());
  Run r;
  if (WIFEXITED(raw)) r.status = WEXITSTATUS(raw);
  std::ifstream f(out, std::ios::binary);
  for (std::string line; std::getline(f, line);) r.lines.push_back(line);
  return r;
}

// Runs the binary on `input` with standard output a pipe that nobody reads
// any more, SIGPIPE at its default action; returns the raw wait status.
int runWithClosedStdout(const std::string& input) {
  testsupport::FakeHome dir;
  std::string in = dir.path() + "/in";
  std::ofstream(in, std::ios::binary) << input;
  int out[2];
  if (::pipe(out) != 0) return -1;
  ::close(out[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  char* argv[] = {const_cast<char*>(CORVAN_MCP_BINARY), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, CORVAN_MCP_BINARY, &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  int status = -1;
  if (rc != 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

std::string ping(const std::string& id) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})";
}

TEST(BadClientInput, EachLineGetsItsAnswerAndServingGoesOn) {
  const std::string nested(100000, '[');
  const std::string hugeString(50u << 20, 'x');
  struct Case {
    const char* name;
    std::string line;
    std::string answer;  // "" when the line must get no answer
  } cases[] = {
      {"empty line", "",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {"blank line with CR", " \r",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {"100,000 nested arrays", nested + std::string(100000, ']'),
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {"100,000 unclosed arrays", nested,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {"50 MiB line",
       R"({"jsonrpc":"2.0","id":"big","method":"ping","params":{"pad":")" + hugeString + "\"}}",
       R"({"jsonrpc":"2.0","id":"big","result":{}})"},
      {"invalid UTF-8 and NUL in the id",
       "{\"jsonrpc\":\"2.0\",\"id\":\"a\xff\\u0000b\",\"method\":\"ping\"}",
       R"({"jsonrpc":"2.0","id":"a\ufffd\u0000b","result":{}})"},
      {"id true", R"({"jsonrpc":"2.0","id":true,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Failed to parse message"}})"},
      {"id object", R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Failed to parse message"}})"},
      {"id array", R"({"jsonrpc":"2.0","id":[1],"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Failed to parse message"}})"},
      {"id null is a notification", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", ""},
      {"huge id number", R"({"jsonrpc":"2.0","id":1e400,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {"big whole id", R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":18446744073709551615,"result":{}})"},
      {"duplicate keys: the last wins",
       R"({"jsonrpc":"2.0","id":1,"id":2,"method":"nope","method":"ping"})",
       R"({"jsonrpc":"2.0","id":2,"result":{}})"},
      {"enormous tool arguments",
       R"({"jsonrpc":"2.0","id":"t","method":"tools/call","params":{"name":"delete_folder","arguments":{"x":")" +
           std::string(8u << 20, 'y') + R"("}}})",
       R"({"jsonrpc":"2.0","id":"t","result":{"content":[{"type":"text","text":"folder_id is required"}],"isError":true}})"},
      {"NUL byte outside strings", std::string("{\"jsonrpc\":\"2.0\",\0\"id\":1}", 25),
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
  };
  for (const auto& c : cases) {
    auto r = runServer(c.line + "\n" + ping("\"after\"") + "\n");
    EXPECT_EQ(r.status, 0) << c.name;
    std::vector<std::string> expected;
    if (!c.answer.empty()) expected.push_back(c.answer);
    expected.push_back(R"({"jsonrpc":"2.0","id":"after","result":{}})");
    // A tool call's answer may come before or after the reader's answers.
    std::sort(expected.begin(), expected.end());
    std::sort(r.lines.begin(), r.lines.end());
    EXPECT_EQ(r.lines, expected) << c.name;
  }
}

TEST(BadClientInput, ClosedStandardOutputEndsTheProcessWithAWriteError) {
  // Closing stdout under the server: it ignores SIGPIPE, so the write fails
  // and serving ends with status 1; nothing hangs, no signal ends it.
  std::string input;
  for (int i = 0; i < 1000; ++i) input += ping(std::to_string(i)) + "\n";
  int status = runWithClosedStdout(input);
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

class BadServiceAnswers : public testsupport::ToolFixture {};

TEST_F(BadServiceAnswers, EachBecomesAClearToolError) {
  const std::string unreachable =
      "failed to list folders: corvan app not reachable — is it running?";
  struct Case {
    const char* name;
    FakeResponse response;
    std::string text;
  } cases[] = {
      {"garbage body", {200, "<html>oops</html>"}, "failed to list folders: syntax error"},
      {"wrong JSON type",
       {200, R"({"id":"x"})"},
       "failed to list folders: json: cannot unmarshal object into value of type []Folder"},
      {"record of wrong types",
       {200, R"([{"name":["a"]}])"},
       "failed to list folders: json: cannot unmarshal array into field Folder.name of type "
       "string"},
      {"garbage status line", {.raw = {"SOMETHING ELSE\r\n\r\n"}}, unreachable},
      {"content length longer than the body",
       {.raw = {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[]"}},
       unreachable},
      {"closes mid-answer",
       {.raw = {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n[{\"id\""}},
       unreachable},
      {"closes with no answer", {.drop = true}, unreachable},
      {"a body past the answer limit",
       {.raw = {"HTTP/1.1 200 OK\r\nContent-Length: 41943040\r\n\r\n[",
                std::string(40u << 20, ' ')}},
       unreachable},
  };
  for (const auto& c : cases) {
    service.setHandler([&](const FakeRequest&) { return c.response; });
    auto r = call(mcp::tools::ListFolders(*client));
    EXPECT_TRUE(r.isError) << c.name;
    EXPECT_EQ(r.text, c.text) << c.name;
  }
  // The client still works afterwards.
  answer(200, "[]");
  EXPECT_EQ(call(mcp::tools::ListFolders(*client)).text, "[]");
}

}  // namespace
