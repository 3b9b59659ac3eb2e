/*
 * Tests for the stdio JSON-RPC transport and for the built server binary. StdioHarness runs
 * mcp::runStdio on an async thread over two pipes: the test writes requests into one pipe, and a
 * reader thread appends everything the transport writes to a string that waitForLines polls under
 * a mutex. The StdioTest fixture registers a "hold" tool that blocks on a Gate, so tests can pin
 * workers and watch queueing, cancellation and end-of-input handling. The Binary tests run the
 * executable through the shell with files for its standard streams, and check flags, exit codes
 * and one full exchange against a FakeService.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "mcp/server.h"
#include "mcp/stdio.h"
#include "support/fake_service.h"
#include "support/gate.h"

namespace {

using namespace std::chrono_literals;

// std::getline drops the newline and yields no empty piece after a trailing one, so "a\nb\n" gives
// {"a","b"}; a "\r" would stay in its line.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Matches `"id":<idJson>,` with the comma, so id "1" does not match `"id":12,`; returns
// lines.size() when no line matches.
std::size_t indexOfId(const std::vector<std::string>& lines, const std::string& idJson) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("\"id\":" + idJson + ",") != std::string::npos) return i;
  }
  return lines.size();
}

// idJson is raw JSON, so a string id is passed with its quotes, as in "\"p\"".
std::string pingLine(const std::string& idJson) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + idJson + ",\"method\":\"ping\"}\n";
}

std::string holdCall(int id) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
         ",\"method\":\"tools/call\",\"params\":{\"name\":\"hold\"}}\n";
}

// Runs the stdio transport on pipes, feeding it `input` (written in pieces
// with pauses when `pause` is set) and collecting everything it writes.
class StdioHarness {
 public:
  // The transport reads in[0] and writes out[1], while the test writes in[1] and reads out[0];
  // server is captured by reference, so it must outlive the harness.
  StdioHarness(mcp::Server& server, mcp::StdioOptions options) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    writeFd_ = in[1];
    readFd_ = out[0];
    options.inFd = in[0];
    options.outFd = out[1];
    // The lambda closes the transport's pipe ends only after runStdio returns, so the reader sees
    // end of file on out[0] only once serving is over.
    transport_ = std::async(std::launch::async, [&server, options, in0 = in[0], out1 = out[1]] {
      auto st = mcp::runStdio({}, server, options);
      ::close(in0);
      ::close(out1);
      return st;
    });
    reader_ = std::thread([this] {
      char buf[4096];
      // Loops until read returns 0 at end of file or -1 on error; each chunk is appended under mu_
      // and wakes waitForLines.
      for (ssize_t n; (n = ::read(readFd_, buf, sizeof buf)) > 0;) {
        std::lock_guard lock(mu_);
        output_.append(buf, static_cast<std::size_t>(n));
        grew_.notify_all();
      }
    });
  }

  // Destroying a joinable std::thread calls std::terminate, so a test that returns early through a
  // failed ASSERT still has its input closed and both threads joined here.
  ~StdioHarness() {
    if (reader_.joinable()) finish();
  }

  // Pipe writes block once the pipe buffer fills, so a large send such as the 200000-byte line
  // depends on the transport reading at the same time; a failed ASSERT here returns only from
  // send.
  void send(const std::string& text) {
    ASSERT_EQ(::write(writeFd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // True once `n` whole lines have come out (within five seconds).
  bool waitForLines(std::size_t n) {
    std::unique_lock lock(mu_);
    // The predicate counts '\n' in the whole output each time the reader notifies, so only
    // terminated lines count.
    return grew_.wait_for(lock, std::chrono::seconds(5), [&] {
      return static_cast<std::size_t>(std::count(output_.begin(), output_.end(), '\n')) >= n;
    });
  }

  // Closing the write end gives the transport end of file; setting -1 makes a second call do
  // nothing.
  void closeInput() {
    if (writeFd_ >= 0) ::close(writeFd_);
    writeFd_ = -1;
  }

  // Ends the input and returns the transport's status and all output lines.
  std::pair<util::Status, std::vector<std::string>> finish() {
    // The order matters: input is closed so runStdio can return, get() waits for it and for its
    // output end to close, and only then can the reader's read return 0 and join; joining first
    // would hang. output_ is read without the lock because the reader has already ended.
    closeInput();
    auto st = transport_.get();
    reader_.join();
    ::close(readFd_);
    return {st, splitLines(output_)};
  }

 private:
  int writeFd_, readFd_;
  std::future<util::Status> transport_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable grew_;
  std::string output_;
};

// A core with one tool, "hold", whose calls wait at the gate.
class StdioTest : public ::testing::Test {
 protected:
  // The handler hands ctx.stop to gate.pass and wraps its result as text; the cancellation test
  // expects that text to be "cancelled".
  StdioTest() : server("corvan", "0.1.0", "") {
    server.addTool({{"hold", "waits at the gate", {}},
                    [this](const mcp::CallContext& ctx, const mcp::ToolRequest&) {
                      return mcp::textResult(gate.pass(ctx.stop));
                    }});
  }

  api::Client client{api::ClientOptions{"/nonexistent-home"}};
  mcp::Server server;
  testsupport::Gate gate;
};

// The CRLF line is still answered, the empty line gets a parse error with id null, the line split
// across writes is joined, the notification gets no reply, the 200000-byte line is answered, and
// id 4 has no newline before end of input, so four replies remain.
TEST_F(StdioTest, AnswersInArrivalOrderAndDropsTheUnterminatedLastLine) {
  StdioHarness h(server, {});
  h.send("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\r\n");
  h.send("\n");
  h.send("{\"jsonrpc\":\"2.0\",\"id\":2,");  // one line split across writes
  // The pause makes it likely that the split line reaches the transport in two reads.
  std::this_thread::sleep_for(10ms);
  h.send("\"method\":\"ping\"}\n");
  h.send("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
  h.send(std::string("{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\",\"params\":{\"pad\":\"") +
         std::string(200000, 'x') + "\"}}\n");
  h.send("{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"ping\"}");
  auto [st, lines] = h.finish();
  EXPECT_TRUE(st);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_EQ(lines[1],
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","id":2,"result":{}})");
  EXPECT_EQ(lines[3], R"({"jsonrpc":"2.0","id":3,"result":{}})");
}

TEST_F(StdioTest, ManyLinesInOneReadAndALineCarriedOverToTheNext) {
  StdioHarness h(server, {});
  auto ping = [](int id) {
    return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"ping\"}";
  };
  std::string batch;
  for (int id = 1; id <= 300; ++id) batch += ping(id) + "\n";
  std::string last = ping(301);
  h.send(batch + last.substr(0, 10));
  std::this_thread::sleep_for(10ms);
  h.send(last.substr(10) + "\n" + ping(302) + "\n");
  auto [st, lines] = h.finish();
  EXPECT_TRUE(st);
  ASSERT_EQ(lines.size(), 302u);
  for (int id = 1; id <= 302; ++id) {
    EXPECT_EQ(lines[static_cast<std::size_t>(id - 1)],
              "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"result\":{}}");
  }
}

// All 20 calls are sent and input is closed before any call can finish; finish then succeeds only
// if runStdio still answers every call, queued ones included.
TEST_F(StdioTest, QueuedCallsAreFinishedAtEndOfInput) {
  StdioHarness h(server, {});
  for (int i = 0; i < 20; ++i) h.send(holdCall(i));
  h.closeInput();
  EXPECT_TRUE(gate.waitFor(5));  // every worker holds a call, the rest are queued
  gate.release();
  auto [st, lines] = h.finish();
  EXPECT_TRUE(st);
  EXPECT_EQ(lines.size(), 20u);
}

// If tools/call ran on the reader thread, the ping could not be answered while call 1 waits at the
// gate, and waitForLines(2) would time out.
TEST_F(StdioTest, ToolCallsRunOffTheReaderAndCanBeCancelled) {
  StdioHarness h(server, {});
  h.send(holdCall(1));
  EXPECT_TRUE(gate.waitFor(1));
  // The reader answers the ping while call 1 holds its worker, then reads the
  // cancel, which ends call 1.
  h.send(pingLine("\"p\"") +
         "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/"
         "cancelled\",\"params\":{\"requestId\":1}}\n");
  EXPECT_TRUE(h.waitForLines(2));
  gate.release();  // a call wrongly held on the reader goes on, so the test ends
  auto [st, lines] = h.finish();
  EXPECT_TRUE(st);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"jsonrpc":"2.0","id":"p","result":{}})");
  EXPECT_EQ(
      lines[1],
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"cancelled"}]}})");
}

// Trace: call 1 takes the only worker, calls 2 and 3 fill the queue of 2, and call 4 finds it
// full, so the reader runs call 4 itself; gate count 2 is reached while the ping is still unread,
// which puts call 4's reply ahead of the ping's.
TEST_F(StdioTest, FullQueueMakesTheReaderHandleTheCallBeforeReadingOn) {
  StdioHarness h(server, {.workers = 1, .queueCapacity = 2});
  h.send(holdCall(1));
  EXPECT_TRUE(gate.waitFor(1));                     // the worker is busy with call 1
  h.send(holdCall(2) + holdCall(3) + holdCall(4));  // 2 and 3 fill the queue; 4 overflows
  h.send(pingLine("\"p\""));
  EXPECT_TRUE(gate.waitFor(2));  // the reader holds call 4 before it reads the ping
  gate.release();
  auto [st, lines] = h.finish();
  EXPECT_TRUE(st);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_LT(indexOfId(lines, "4"), indexOfId(lines, "\"p\""));
}

// Writes to /dev/full fail, so the one ping, already in a closed pipe, is read and its reply
// cannot be written; runStdio runs on this thread with no harness. rfind with position 0 checks
// that the message starts with the prefix.
TEST_F(StdioTest, WriteFailureEndsServing) {
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  int full = ::open("/dev/full", O_WRONLY);
  if (full < 0) GTEST_SKIP() << "no /dev/full here";
  std::string line = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n";
  ASSERT_EQ(::write(in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::close(in[1]);
  auto st = mcp::runStdio({}, server, {.inFd = in[0], .outFd = full});
  ::close(in[0]);
  ::close(full);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message.rfind("failed to write response: ", 0), 0u) << st.error().message;
}

// The binary as a whole: options, exit status, and an end-to-end exchange.
struct RunResult {
  // The exit code when the process exited normally, otherwise -1.
  int status;
  std::string out, err;
};

// args go into the command unquoted, so the shell splits them into separate arguments; the paths
// and HOME are put in single quotes, and std::system returns a wait status decoded with WIFEXITED
// and WEXITSTATUS.
RunResult runBinary(const std::string& args, const std::string& input,
                    const std::string& home = "/nonexistent") {
  testsupport::FakeHome dir;
  std::string in = dir.path() + "/in", out = dir.path() + "/out", err = dir.path() + "/err";
  std::ofstream(in, std::ios::binary) << input;
  std::string cmd = "HOME='" + home + "' '" CORVAN_MCP_BINARY "' " + args + " <'" + in + "' >'" +
                    out + "' 2>'" + err + "'";
  int raw = std::system(cmd.c_str());
  auto slurp = [](const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
}

// Each case runs with empty standard input and must leave standard output empty; "-mode stdio
// extra -bogus" exits 0 because "extra" ends option parsing before -bogus is seen.
TEST(Binary, CommandLine) {
  struct Case {
    std::string args;
    int status;
    std::string errContains;  // "" when nothing may be written to standard error
  } cases[] = {
      {"", 0, ""},
      {"-mode stdio -port 0", 0, ""},
      {"--mode=stdio", 0, ""},
      {"-mode stdio extra -bogus", 0, ""},
      {"-mode HTTP", 1, "unknown mode \"HTTP\" — must be \"stdio\" or \"http\""},
      {"-mode=", 1, "unknown mode \"\" — must be \"stdio\" or \"http\""},
      {"-bogus", 2, "flag provided but not defined: -bogus"},
      {"-mode", 2, "flag needs an argument: -mode"},
      {"-h", 0, "Transport mode: stdio or http (default \"stdio\")"},
      {"-help", 0, "Port to listen on in http mode (default \"7878\")"},
      // -read-only is a switch: alone, or with =value; never the next argument.
      {"-read-only", 0, ""},
      {"--read-only=true", 0, ""},
      {"-read-only=0", 0, ""},
      {"-read-only false -mode HTTP", 0, ""},  // "false" ends the options
      {"-read-only=yes", 2, "invalid boolean value \"yes\" for -read-only: parse error"},
      {"-read-only=", 2, "invalid boolean value \"\" for -read-only: parse error"},
      {"-h", 0, "  -read-only\n    \t"},
      // -token-file takes a value, excludes -token, and is read in http mode only.
      {"-token-file /nonexistent/token", 0, ""},
      {"-token-file", 2, "flag needs an argument: -token-file"},
      {"-token t -token-file f", 2, "-token and -token-file cannot be used together"},
      {"--token-file=f -token=", 2, "-token and -token-file cannot be used together"},
      {"-h", 0, "  -token-file string\n"},
  };
  for (const auto& c : cases) {
    auto r = runBinary(c.args, "");
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
    if (c.errContains.empty()) {
      EXPECT_EQ(r.err, "") << c.args;
    } else {
      EXPECT_NE(r.err.find(c.errContains), std::string::npos) << c.args << "\n" << r.err;
    }
    EXPECT_EQ(r.out, "") << c.args;
  }
  // In "yyyy/mm/dd hh:mm:ss ", index 4 and index 7 are '/' and index 19 is the space before the
  // message, so a dated line gives "// "; output of 20 bytes or fewer gives "" and fails.
  auto bad = runBinary("-mode HTTP", "");
  // Dated: "yyyy/mm/dd hh:mm:ss " before the message.
  EXPECT_EQ(bad.err.size() > 20
                ? bad.err.substr(4, 1) + bad.err.substr(7, 1) + bad.err.substr(19, 1)
                : "",
            "// ");
}

// The fake service answers every request with one folder; the port and token written into the home
// let the binary reach it, and the ping has no final newline, so it is dropped and only call 1 is
// answered, with the service body escaped as text content.
TEST(Binary, ListFoldersOverStdioAgainstTheService) {
  testsupport::FakeService service([](const testsupport::FakeRequest&) {
    return testsupport::FakeResponse{
        200, R"([{"id":"f1","name":"Users","icon":"folder","parentId":null}])"};
  });
  testsupport::FakeHome home;
  home.writePort(service.port());
  home.writeToken("t");
  auto r = runBinary("",
                     "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/"
                     "call\",\"params\":{\"name\":\"list_folders\"}}\n"
                     "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}",
                     home.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"content\":[{\"type\":\"text\",\"text\":"
            "\"[{\\\"id\\\":\\\"f1\\\",\\\"name\\\":\\\"Users\\\",\\\"icon\\\":\\\"folder\\\","
            "\\\"parentId\\\":null}]\"}]}}\n");
  EXPECT_EQ(service.lastRequest().header("authorization"), "Bearer t");
}

}  // namespace
