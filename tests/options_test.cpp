// The binary under -token-file and -read-only, in both modes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/fake_service.h"
#include "support/raw_http.h"
#include "util/json.h"

namespace {

using testsupport::rawRequest;

std::string listeningLine(int port) {
  return "corvan-core MCP server listening on http://127.0.0.1:" + std::to_string(port) + "\n";
}

// "yyyy/mm/dd hh:mm:ss " and then `message`, as one line.
bool isDatedLine(const std::string& text, const std::string& message) {
  return text.size() == 20 + message.size() + 1 && text.substr(20) == message + "\n" &&
         text[4] == '/' && text[7] == '/' && text[13] == ':' && text[19] == ' ';
}

// --- -token-file ---------------------------------------------------------

class TokenFileTest : public ::testing::Test {
 protected:
  // Writes `contents` as a file of the home directory and returns its path.
  std::string write(const std::string& name, const std::string& contents) {
    std::string path = home.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }

  testsupport::ChildProcess* start(const std::string& tokenFile, int port) {
    process = std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string>{CORVAN_MCP_BINARY, "-mode", "http", "-port", std::to_string(port),
                                 "-token-file", tokenFile},
        std::map<std::string, std::string>{{"HOME", home.path()}});
    return process.get();
  }

  // The status of a request that only a holder of the token gets past (400:
  // it passed the token check; 401: it did not).
  static int statusWith(int port, const std::string& authorization) {
    return rawRequest(port, "GET", "/message", {"Authorization: " + authorization}).status;
  }

  testsupport::FakeHome home;
  std::unique_ptr<testsupport::ChildProcess> process;
};

TEST_F(TokenFileTest, GoodFilesGiveTheirFirstLineTrimmed) {
  struct Case {
    const char* name;
    std::string contents;
    std::string token;
    std::vector<std::string> refused;  // other readings of the file
  } cases[] = {
      {"one line", "file-token\n", "file-token", {"file-toke"}},
      {"no line break at the end", "file-token", "file-token", {}},
      {"blanks, tab and CR around it", " \t file-token \r\n", "file-token", {" \t file-token"}},
      {"inner blank kept", "two words\n", "two words", {"two", "twowords"}},
      {"later lines ignored", "first\nsecond\n", "first", {"second"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int port = testsupport::freePort();
    auto* p = start(write("token", c.contents), port);
    ASSERT_TRUE(p->waitForStderr(listeningLine(port))) << p->stderrText();
    // No token message, and no token file written for it.
    EXPECT_EQ(p->stderrText(), listeningLine(port));
    EXPECT_FALSE(std::filesystem::exists(home.path() + "/.corvan/mcp.token"));
    EXPECT_EQ(statusWith(port, "Bearer " + c.token), 400);
    EXPECT_EQ(statusWith(port, c.token), 400);
    for (const auto& other : c.refused)
      EXPECT_EQ(statusWith(port, "Bearer " + other), 401) << other;
    process.reset();
  }
}

TEST_F(TokenFileTest, AFileThatIsAPipeIsReadUpToItsFirstLine) {
  // As with `-token-file <(command)`: the writer keeps the pipe open.
  std::string fifo = home.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int port = testsupport::freePort();
  auto* p = start(fifo, port);
  // Opening for writing fails until the server has opened it for reading.
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < 500; ++tries) {
    fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(fd, 0) << "the server did not open the pipe";
  const std::string line = "piped-token\n";
  EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ASSERT_TRUE(p->waitForStderr(listeningLine(port))) << p->stderrText();
  ::close(fd);
  EXPECT_EQ(statusWith(port, "Bearer piped-token"), 400);
}

TEST_F(TokenFileTest, BadFilesStopTheStartWithoutShowingTheirContents) {
  const std::string missing = home.path() + "/missing";
  const std::string directory = home.path() + "/.corvan";
  const std::string unreadable = write("unreadable", "secret-token\n");
  ::chmod(unreadable.c_str(), 0);
  struct Case {
    std::string path;
    std::string reason;
    bool skip = false;
  } cases[] = {
      {missing, "No such file or directory"},
      {directory, "Is a directory"},
      {unreadable, "Permission denied", ::geteuid() == 0},  // root reads it anyway
      {"", "No such file or directory"},
      {write("empty", ""), "the file is empty"},
      {write("blank line", "\n"), "the first line holds no token"},
      {write("blanks only", " \t \r\n"), "the first line holds no token"},
      {write("token on the second line", "\nsecret-token\n"), "the first line holds no token"},
      {write("first line of 100000 bytes", std::string(100000, 's')),
       "the first line is longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.skip) continue;
    int port = testsupport::freePort();
    auto* p = start(c.path, port);
    EXPECT_EQ(p->wait(), 1);
    EXPECT_TRUE(
        isDatedLine(p->stderrText(), "failed to read token file \"" + c.path + "\": " + c.reason))
        << p->stderrText();
    EXPECT_EQ(p->stderrText().find("secret"), std::string::npos);
  }
}

// --- -read-only ----------------------------------------------------------

const std::set<std::string> kReadingTools = {
    "list_environments", "list_folders",  "read_docker_logs",   "read_environment",
    "read_folder",       "read_response", "read_terminal_logs",
};
const std::string kChangingTools[] = {
    "create_folder",      "create_request",     "send_request",       "modify_request",
    "move_items",         "rename_item",        "delete_folder",      "delete_request",
    "create_environment", "rename_environment", "delete_environment", "create_variable",
    "modify_variable",    "move_variable",      "delete_variable",
};
const std::string kReadOnlyRule = "\n- This Corvan MCP server is read-only: ";

std::string request(const std::string& id, const std::string& method,
                    const std::string& params = "{}") {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + R"(","params":)" + params +
         "}";
}

std::string toolCall(const std::string& id, const std::string& tool) {
  return request(id, "tools/call",
                 R"({"name":")" + tool + R"(","arguments":{"folder_id":"f1","request_id":"r1"}})");
}

// Sends each message to a server started with `args` and HOME, and returns
// the answer to each, in the same order.
using Exchange = std::function<std::vector<std::string>(const std::vector<std::string>& args,
                                                        const std::string& home,
                                                        const std::vector<std::string>& messages)>;

std::vector<std::string> overStdio(const std::vector<std::string>& args, const std::string& home,
                                   const std::vector<std::string>& messages) {
  testsupport::FakeHome dir;
  std::string in = dir.path() + "/in", out = dir.path() + "/out";
  std::ofstream input(in, std::ios::binary);
  for (const auto& m : messages) input << m << "\n";
  input.close();
  std::string cmd = "HOME='" + home + "' '" CORVAN_MCP_BINARY "' -mode stdio";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " <'" + in + "' >'" + out + "' 2>/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  // One answer line per message; tool calls may finish out of order, so
  // they are matched back to their messages by id.
  auto idOf = [](const std::string& text) {
    auto parsed = util::parseJson(text);
    return parsed ? boost::json::serialize(parsed->at("id")) : "";
  };
  std::map<std::string, std::string> byId;
  std::ifstream output(out, std::ios::binary);
  for (std::string line; std::getline(output, line);) byId[idOf(line)] = line;
  std::vector<std::string> answers;
  for (const auto& m : messages) answers.push_back(byId[idOf(m)]);
  return answers;
}

std::vector<std::string> overStreamableHttp(const std::vector<std::string>& args,
                                            const std::string& home,
                                            const std::vector<std::string>& messages) {
  int port = testsupport::freePort();
  std::vector<std::string> argv = {CORVAN_MCP_BINARY,    "-mode",  "http", "-port",
                                   std::to_string(port), "-token", "t"};
  argv.insert(argv.end(), args.begin(), args.end());
  testsupport::ChildProcess p(argv, {{"HOME", home}});
  EXPECT_TRUE(p.waitForStderr(listeningLine(port))) << p.stderrText();
  std::vector<std::string> headers = {"Authorization: Bearer t", "Content-Type: application/json",
                                      "Accept: application/json, text/event-stream"};
  auto opened = rawRequest(port, "POST", "/mcp", headers,
                           request("0", "initialize", R"({"protocolVersion":"2025-06-18"})"));
  headers.push_back("Mcp-Session-Id: " + opened.header("mcp-session-id"));
  std::vector<std::string> answers;
  for (const auto& m : messages)
    answers.push_back(rawRequest(port, "POST", "/mcp", headers, m).body);
  return answers;
}

struct Mode {
  const char* name;
  Exchange exchange;
};
void PrintTo(const Mode& mode, std::ostream* os) {
  *os << mode.name;
}

class ReadOnlyTest : public ::testing::TestWithParam<Mode> {
 protected:
  ReadOnlyTest() {
    home.writePort(service.port());
    home.writeToken("t");
  }

  testsupport::FakeService service{[](const testsupport::FakeRequest&) {
    return testsupport::FakeResponse{
        200, R"([{"id":"f1","name":"Users","icon":"folder","parentId":null}])"};
  }};
  testsupport::FakeHome home;
};

std::string instructionsOf(const std::string& initializeAnswer) {
  auto parsed = util::parseJson(initializeAnswer);
  if (!parsed) return "<not JSON>";
  return std::string(parsed->at("result").at("instructions").as_string());
}

std::set<std::string> toolNames(const std::string& listAnswer) {
  std::set<std::string> names;
  auto parsed = util::parseJson(listAnswer);
  if (!parsed) return names;
  for (const auto& tool : parsed->at("result").at("tools").as_array()) {
    names.insert(std::string(tool.at("name").as_string()));
  }
  return names;
}

TEST_P(ReadOnlyTest, OnlyTheReadingToolsAreThere) {
  const Exchange& exchange = GetParam().exchange;
  std::vector<std::string> messages = {request("1", "initialize"), request("2", "tools/list"),
                                       toolCall("3", "list_folders")};
  for (std::size_t i = 0; i < std::size(kChangingTools); ++i) {
    messages.push_back(toolCall(std::to_string(100 + i), kChangingTools[i]));
  }
  const std::string folders =
      R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"[{\"id\":\"f1\",\"name\":\"Users\",\"icon\":\"folder\",\"parentId\":null}]"}]}})";

  for (const char* flag : {"-read-only", "--read-only=true"}) {
    SCOPED_TRACE(flag);
    service.clearRequests();
    auto answers = exchange({flag}, home.path(), messages);
    ASSERT_EQ(answers.size(), messages.size());
    EXPECT_NE(instructionsOf(answers[0]).find(kReadOnlyRule), std::string::npos);
    EXPECT_EQ(toolNames(answers[1]), kReadingTools);
    EXPECT_EQ(answers[2], folders);
    for (std::size_t i = 0; i < std::size(kChangingTools); ++i) {
      EXPECT_EQ(answers[3 + i], R"({"jsonrpc":"2.0","id":)" + std::to_string(100 + i) +
                                    R"(,"error":{"code":-32602,"message":"tool ')" +
                                    kChangingTools[i] + R"(' not found: tool not found"}})");
    }
    // Only list_folders reached the workspace service.
    EXPECT_EQ(service.requests().size(), 1u);
  }

  // Without the switch, or switched off, everything is there as before.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"-read-only=false"}}) {
    auto answers =
        exchange(args, home.path(), {request("1", "initialize"), request("2", "tools/list")});
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(instructionsOf(answers[0]).find(kReadOnlyRule), std::string::npos);
    EXPECT_EQ(toolNames(answers[1]).size(), 22u);
  }
}

INSTANTIATE_TEST_SUITE_P(BothModes, ReadOnlyTest,
                         ::testing::Values(Mode{"stdio", overStdio},
                                           Mode{"http", overStreamableHttp}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
