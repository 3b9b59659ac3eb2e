// corvan-bench: runs corvan-mcp as a whole process against the workspace
// stand-in on loopback and prints the figures of bench/README.md as a table,
// also saved as Markdown. CPU figures are the server's own utime + stime
// (/proc/PID/stat) divided by the calls; on a shared machine they hold steadier
// than wall-clock ones. Every figure is the median over the runs.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http_load.h"
#include "messages.h"
#include "process.h"
#include "sockets.h"
#include "target_server.h"

namespace {

using namespace bench;
namespace json = boost::json;
using std::chrono::milliseconds;

// 2^20 + 1 = 1,048,577 bytes: one byte past 1 MiB, so any cut at 1 MiB has to take effect. Used as
// the target server's body size and in SendFloor's imitation of the saved response.
constexpr std::size_t kBigBody = (std::size_t{1} << 20) + 1;
// Number of send_request calls sent together in each round of measureSendRequest. It is also the
// divisor that turns peak memory into a per-call figure.
constexpr int kConcurrentSends = 4;
// Calls kept outstanding in the in-flight phases, both over stdio and in HTTP mode.
constexpr int kInFlight = 8;
constexpr int kStreams = 1000;
// Hostile connection count and time budget, both passed unchanged to hostilePhase.
constexpr int kHostile = 1000;
constexpr double kHostileLimitSeconds = 40;

struct Options {
  std::string server;
  std::string sim;
  std::string floor;
  std::string out;
  std::string label;
  // Clamped to at least 1 by parseOptions; every figure gets one value per run.
  int runs = 5;
  int divisor = 1;  // --quick: a tenth of every count
  // Comma-separated list of phase names; `has` does a plain substring search of it rather than
  // splitting on commas.
  std::string phases = "startup,list,send,read,http,inflight,hostile";
  bool has(std::string_view phase) const { return phases.find(phase) != std::string::npos; }
};

// Call counts per run.
struct Counts {
  // Defaults for a full run; the constructor divides each by Options::divisor.
  int startups = 20;
  int warmup = 500;
  int sequential = 20000;
  int inFlight = 20000;
  int floor = 20000;
  int sendRounds = 8;  // rounds of kConcurrentSends calls
  int sends = 40;
  int pings = 5000;
  int httpCalls = 20000;

  // Each count is divided with integer division and kept at 2 or more. Example with --quick
  // (divisor 10): sendRounds 8/10 = 0 becomes 2, sends 40/10 = 4, and sequential 20000/10 = 2000.
  // The floor of 2 keeps the per-call divisions further down away from zero.
  explicit Counts(int divisor) {
    for (int* n : {&startups, &warmup, &sequential, &inFlight, &floor, &sendRounds, &sends, &pings,
                   &httpCalls}) {
      *n = std::max(2, *n / divisor);
    }
  }
};

// ---- statistics ----------------------------------------------------------

double median(std::vector<double> v) {
  // An empty vector yields 0 instead of indexing out of range. Otherwise the middle element is
  // taken, or the mean of the two middle ones: {3,1,2,4} sorts to 1,2,3,4 and gives (2+3)/2 = 2.5.
  // The vector is taken by value, so sorting leaves the caller's order untouched.
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One row of the table: a figure measured once per run.
struct Figure {
  // A null `meets` leaves the "met" column blank in render, even when `target` holds text;
  // sendPeak is such a row.
  Figure(std::string n, std::string u, int d, std::string t, std::function<bool(double)> m)
      : name(std::move(n)), unit(std::move(u)), decimals(d), target(std::move(t)), meets(m) {}

  std::string name;
  std::string unit;
  int decimals = 1;
  std::string target;
  // When set, decides whether the median meets the target.
  std::function<bool(double)> meets;
  // One value per completed run, in run order; render takes their median and their low and high.
  std::vector<double> runs;
};

// Fixed-point with `decimals` digits after the point, e.g. format(12.3456, 2) gives "12.35". 64
// bytes hold any figure this table produces.
std::string format(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// ---- the MCP server over stdio -------------------------------------------

class StdioServer {
 public:
  // child_ is declared before reader_, so the process exists before the LineReader is built on its
  // output descriptor. Reordering the two members would hand reader_ a descriptor that is not set
  // yet.
  StdioServer(const Options& o, const std::string& home)
      : child_(spawn({o.server}, home, true, home + "/server.log")), reader_(child_.out) {}
  // Each StdioServer owns one child process and reaps it when it goes out of scope, including when
  // an exception unwinds a measurement.
  ~StdioServer() { reap(child_); }

  pid_t pid() const { return child_.pid; }
  // Sends one message as a line.
  void send(std::string_view message) {
    // One JSON-RPC message per line: the newline is what frames the message for the server.
    std::string line(message);
    line += '\n';
    if (!writeAll(child_.in, line)) throw std::runtime_error("server input closed");
  }
  // The returned view points into reader_; every caller here uses it before calling receive again.
  std::string_view receive() {
    std::string_view line;
    if (!reader_.next(line)) throw std::runtime_error("server output ended");
    return line;
  }
  // Follows the MCP handshake order: the initialize request, its answer, then the initialized
  // notification. The answer only has to contain "protocolVersion" somewhere; it is not parsed.
  void initialize() {
    send(kInitialize);
    if (receive().find("protocolVersion") == std::string_view::npos) {
      throw std::runtime_error("initialize failed");
    }
    send(kInitialized);
  }

 private:
  Child child_;
  LineReader reader_;
};

// ---- the workspace stand-in ------------------------------------------------

struct Workspace {
  Child child;
  int port = 0;
  std::string token;
};

// Twelve folders with a subfolder each, and one holding the request that
// send_request sends to the target server.
std::string seedText(int targetPort) {
  // Builds 12 top-level folders named "Service i API", each with one subfolder "Cases i". A 13th
  // folder, "Bench", holds the single request.
  json::array folders;
  for (int i = 0; i < 12; ++i) {
    json::array sub;
    sub.push_back(json::object{{"name", "Cases " + std::to_string(i)}, {"icon", "folder"}});
    folders.push_back(json::object{{"id", "folder-" + std::to_string(i)},
                                   {"name", "Service " + std::to_string(i) + " API"},
                                   {"icon", "folder"},
                                   {"folders", std::move(sub)}});
  }
  json::array requests;
  // The request's URL is the target server on loopback; its port is known only at run time, so the
  // seed is built per invocation rather than stored.
  requests.push_back(json::object{
      {"id", "big-body"},
      {"name", "Large listing"},
      {"httpMethod", "GET"},
      {"url", "http://127.0.0.1:" + std::to_string(targetPort) + "/pets"},
      {"headers", json::array{json::object{{"key", "Accept"}, {"value", "application/json"}}}}});
  folders.push_back(
      json::object{{"id", "bench"}, {"name", "Bench"}, {"requests", std::move(requests)}});
  return json::serialize(json::object{{"folders", std::move(folders)}});
}

Workspace startWorkspace(const Options& o, const std::string& home, int targetPort) {
  std::ofstream(home + "/seed.json") << seedText(targetPort);
  Workspace ws;
  ws.child =
      spawn({o.sim, "--home", home, "--seed", home + "/seed.json"}, home, true, home + "/sim.log");
  LineReader reader(ws.child.out);
  std::string_view line;
  constexpr std::string_view prefix = "listening on 127.0.0.1:";
  if (!reader.next(line) || !line.starts_with(prefix)) {
    throw std::runtime_error("the workspace stand-in did not start; see " + home + "/sim.log");
  }
  ws.port = std::atoi(line.data() + prefix.size());
  // If the token file is missing or empty, `token` stays empty and every authorized request below
  // carries an empty bearer.
  std::ifstream tokenFile(home + "/.corvan/api.token");
  std::getline(tokenFile, ws.token);
  return ws;
}

// A body that reads like an API listing, so escaping costs what it would.
std::string bigBody() {
  // Records are appended until the body reaches kBigBody bytes; the final resize then trims to
  // exactly 1,048,577 bytes. The cut lands wherever that byte falls, usually inside a record.
  std::string body = "[";
  for (int i = 0; body.size() < kBigBody; ++i) {
    body += R"({"id":)" + std::to_string(i) +
            R"(,"name":"doggie","status":"available","tags":[{"id":1,"name":"good"}]},)";
  }
  body.resize(kBigBody);
  return body;
}

// ---- measurements ----------------------------------------------------------

struct Table {
  // Each member is one row of the output table. The lambda is the pass test on the median; nullptr
  // means the row is reported with no pass test.
  Figure startup{"start-up: spawn to initialize answer (wall)", "ms", 2, "≤ 5 ms",
                 [](double v) { return v <= 5; }};
  Figure startupCpu{"start-up: server CPU, spawn to exit", "ms", 2, "", nullptr};
  Figure floorStartup{"start-up floor: the server's libraries, no work (wall)", "ms", 2, "",
                      nullptr};
  Figure floorStartupCpu{"start-up floor: the server's libraries, no work: CPU", "ms", 2, "",
                         nullptr};
  Figure catStartup{"start-up floor: /bin/cat echoing the line (wall)", "ms", 2, "", nullptr};
  Figure idleRss{"resident memory after initialize, idle", "MiB", 2, "≤ 8 MiB",
                 [](double v) { return v <= 8; }};
  Figure idleRssUsed{"resident memory after one list_folders call, idle", "MiB", 2, "", nullptr};
  Figure floorRss{"resident memory floor: the server's libraries, no work", "MiB", 2, "", nullptr};
  Figure seqCpu{"list_folders (stdio): server CPU per call", "µs", 1, "≤ 30 µs",
                [](double v) { return v <= 30; }};
  Figure floorCpu{"floor: driver CPU per keep-alive libcurl GET /folders", "µs", 1, "", nullptr};
  // Ratio of the server's CPU per list_folders call to the driver's CPU per bare GET. Example: 24
  // µs over 16 µs gives 1.50×, which meets ≤ 2×.
  Figure floorRatio{"list_folders CPU / floor", "×", 2, "≤ 2×", [](double v) { return v <= 2; }};
  Figure wakeCpu{"floor: waking a sleeping thread and being woken back, CPU", "µs", 1, "", nullptr};
  Figure tokenCpu{"floor: reading the token file (open, read to the end, close), CPU", "µs", 1, "",
                  nullptr};
  Figure seqP50{"list_folders (stdio), 1 in flight: latency p50", "µs", 0, "", nullptr};
  Figure seqDriver{"list_folders (stdio): driver CPU per call", "µs", 1, "", nullptr};
  Figure seqSim{"list_folders (stdio): stand-in CPU per call", "µs", 1, "", nullptr};
  Figure rate{"list_folders (stdio), 8 in flight: calls per second", "/s", 0, "report", nullptr};
  Figure p50{"list_folders (stdio), 8 in flight: latency p50", "µs", 0, "report", nullptr};
  Figure p99{"list_folders (stdio), 8 in flight: latency p99", "µs", 0, "≤ 5000 µs",
             [](double v) { return v <= 5000; }};
  Figure rateCpu{"list_folders (stdio), 8 in flight: server CPU per call", "µs", 1, "", nullptr};
  Figure sendCpu{"send_request, 1 MiB + 1 byte answer: server CPU per call", "ms", 2, "≤ 4 ms",
                 [](double v) { return v <= 4; }};
  Figure sendSim{"send_request: stand-in CPU per call", "ms", 2, "", nullptr};
  Figure sendFaults{"send_request: server page faults per call", "", 0, "", nullptr};
  Figure sendP50{"send_request, 1 in flight: latency p50", "ms", 2, "≤ 10 ms",
                 [](double v) { return v <= 10; }};
  Figure sendFloorP50{
      "floor: the same three exchanges done by the driver itself (load, fetch, save), p50", "ms", 2,
      "", nullptr};
  Figure sendFloorSim{"floor: stand-in CPU per round of those exchanges", "ms", 2, "", nullptr};
  Figure sendIdle{"send_request: idle resident memory before", "MiB", 2, "", nullptr};
  // The target text is shown, but with no lambda the "met" column stays empty; sendPeakOver and
  // sendPeakOverWarm carry the tests instead.
  Figure sendPeak{"send_request, 4 concurrent: peak resident memory", "MiB", 2, "≤ idle + 32 MiB",
                  nullptr};
  Figure sendPeakOver{"send_request, 4 concurrent: peak over idle, per call", "MiB", 2, "≤ 8 MiB",
                      [](double v) { return v <= 8; }};
  Figure sendWarmIdle{"send_request: resident memory after one list_folders call, idle", "MiB", 2,
                      "", nullptr};
  Figure sendPeakOverWarm{"send_request, 4 concurrent: peak over that, per call", "MiB", 2,
                          "≤ 4 MiB", [](double v) { return v <= 4; }};
  Figure readCpu{"read_response, 1 MiB stored body: server CPU per call", "ms", 2, "≤ 3 ms",
                 [](double v) { return v <= 3; }};
  Figure readP50{"read_response, 1 in flight: latency p50", "ms", 2, "", nullptr};
  Figure httpIdle{"HTTP mode: resident memory, no stream open", "MiB", 2, "", nullptr};
  Figure httpRss{"HTTP mode: resident memory with 1,000 streams open", "MiB", 2, "≤ 64 MiB",
                 [](double v) { return v <= 64; }};
  Figure httpAnswered{"HTTP mode: streams answered out of 1,000", "", 0, "all 1,000",
                      [](double v) { return v >= kStreams; }};
  Figure pingP50{"HTTP mode: posted ping to answer on the stream, p50", "µs", 0, "≤ 250 µs",
                 [](double v) { return v <= 250; }};
  Figure pingP99{"HTTP mode: posted ping to answer on the stream, p99", "µs", 0, "report", nullptr};
  Figure pingCpu{"HTTP mode: server CPU per ping", "µs", 1, "", nullptr};
  Figure sseRate{"HTTP mode, SSE: list_folders, 8 in flight on one stream: calls per second", "/s",
                 0, "≥ 5000 /s", [](double v) { return v >= 5000; }};
  Figure sseP50{"HTTP mode, SSE, 8 in flight: latency p50", "µs", 0, "report", nullptr};
  Figure sseP99{"HTTP mode, SSE, 8 in flight: latency p99", "µs", 0, "≤ 5000 µs",
                [](double v) { return v <= 5000; }};
  Figure sseCpu{"HTTP mode, SSE, 8 in flight: server CPU per call", "µs", 1, "", nullptr};
  Figure mcpRate{"HTTP mode, /mcp: list_folders on 8 connections: calls per second", "/s", 0,
                 "≥ 5000 /s", [](double v) { return v >= 5000; }};
  Figure mcpP50{"HTTP mode, /mcp, 8 connections: latency p50", "µs", 0, "report", nullptr};
  Figure mcpP99{"HTTP mode, /mcp, 8 connections: latency p99", "µs", 0, "report", nullptr};
  Figure mcpCpu{"HTTP mode, /mcp, 8 connections: server CPU per call", "µs", 1, "", nullptr};
  Figure hostileRss{"hostile phase: server peak resident memory", "MiB", 2, "≤ 64 MiB",
                    [](double v) { return v <= 64; }};
  Figure hostileCpu{"hostile phase: server CPU over the phase", "s", 2, "", nullptr};
  Figure hostileP99{"hostile phase: real client's list_folders p99", "ms", 2, "≤ 20 ms",
                    [](double v) { return v <= 20; }};
  Figure hostileCalls{"hostile phase: real client's calls answered", "", 0, "", nullptr};
  Figure hostileFailures{"hostile phase: real client's calls failed", "", 0, "0",
                         [](double v) { return v == 0; }};
  Figure hostileTrickle{"hostile phase: longest life of a trickled-head connection", "s", 1,
                        "≤ 35 s", [](double v) { return v <= 35; }};
  Figure hostileBody{"hostile phase: longest life of an 8 MiB-body connection", "s", 1, "≤ 35 s",
                     [](double v) { return v <= 35; }};
  Figure hostileOpen{"hostile phase: hostile connections open at the end (40 s at most)", "", 0,
                     "0", [](double v) { return v == 0; }};

  // Fixes the row order of the rendered table. A Figure left out of this list is measured but
  // never printed.
  std::vector<Figure*> all() {
    // clang-format off
    return {
        &startup, &startupCpu, &floorStartup, &floorStartupCpu, &catStartup,
        &idleRss, &idleRssUsed, &floorRss,
        &seqCpu, &floorCpu, &floorRatio, &wakeCpu, &tokenCpu, &seqP50, &seqDriver, &seqSim,
        &rate, &p50, &p99, &rateCpu,
        &sendCpu, &sendSim, &sendFaults, &sendP50, &sendFloorP50, &sendFloorSim,
        &sendIdle, &sendPeak, &sendPeakOver, &sendWarmIdle, &sendPeakOverWarm,
        &readCpu, &readP50,
        &httpIdle, &httpRss, &httpAnswered, &pingP50, &pingP99, &pingCpu,
        &sseRate, &sseP50, &sseP99, &sseCpu,
        &mcpRate, &mcpP50, &mcpP99, &mcpCpu,
        &hostileRss, &hostileCpu, &hostileP99, &hostileCalls, &hostileFailures,
        &hostileTrickle, &hostileBody, &hostileOpen,
    };
    // clang-format on
  }
};

// Turns a failed call into an exception that ends the whole benchmark, naming the call's id and
// what it was.
void requireOk(bool ok, long id, std::string_view what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": call " + std::to_string(id) + " failed");
}

// Spawns `argv`, writes the initialize line and returns the microseconds to
// the first answer line. With `cpuMs`, the CPU of the whole life of the
// process; with `rssMiB`, its resident memory 300 ms after answering.
double spawnToAnswer(const std::vector<std::string>& argv, const std::string& home,
                     double* cpuMs = nullptr, double* rssMiB = nullptr) {
  // The clock starts before spawn, so process creation, loading and the first answer all count
  // toward the time.
  auto t0 = Clock::now();
  Child c = spawn(argv, home, true, home + "/server.log");
  // Only the initialize request is written; spawnToAnswer never sends the initialized notification
  // or any tool call.
  writeAll(c.in, kInitialize + "\n");
  LineReader reader(c.out);
  std::string_view line;
  // For /bin/cat the "answer" is the echoed initialize line itself, which makes this a floor for
  // spawning a process and passing a pipe line.
  bool answered = reader.next(line);
  auto t1 = Clock::now();
  // Memory is sampled 300 ms after the answer, while the process is still alive; reap comes only
  // afterwards.
  if (rssMiB) {
    std::this_thread::sleep_for(milliseconds(300));
    *rssMiB = residentKiB(c.pid) / 1024.0;
  }
  // reap runs before the `answered` check, so the child is collected even when it gave no answer.
  // cpuMs is filled from reap's value times 1e3.
  double cpu = reap(c) * 1e3;
  if (cpuMs) *cpuMs = cpu;
  if (!answered) throw std::runtime_error("start-up: no answer from " + argv[0]);
  // The value returned is micros(t0, t1)/1e3, i.e. milliseconds, the unit of the start-up figures.
  return micros(t0, t1) / 1e3;
}

void measureStartup(const Options& o, const Counts& n, const std::string& home, Table& t) {
  std::vector<double> wall, cpu, floorWall, floorCpu, catWall;
  // Server, floor program and cat are started in turn inside each iteration, so slow drift on the
  // machine hits all three series alike. Each series is reduced to its median before one value is
  // pushed for this run.
  for (int i = 0; i < n.startups; ++i) {
    double c = 0;
    wall.push_back(spawnToAnswer({o.server}, home, &c));
    cpu.push_back(c);
    floorWall.push_back(spawnToAnswer({o.floor}, home, &c));
    floorCpu.push_back(c);
    catWall.push_back(spawnToAnswer({"/bin/cat"}, home));
  }
  t.startup.runs.push_back(median(wall));
  t.startupCpu.runs.push_back(median(cpu));
  t.floorStartup.runs.push_back(median(floorWall));
  t.floorStartupCpu.runs.push_back(median(floorCpu));
  t.catStartup.runs.push_back(median(catWall));
  double rss = 0;
  // Floor memory is taken from a single extra spawn per run, not from the timed ones, so the 300
  // ms wait never enters the start-up times.
  spawnToAnswer({o.floor}, home, nullptr, &rss);
  t.floorRss.runs.push_back(rss);
}

// A handle of the driver's own: straight to loopback, the answer into `body`.
void directInto(CURL* h, std::string& body) {
  // An empty proxy string makes libcurl ignore proxy environment variables, so requests go
  // straight to 127.0.0.1.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The unary + turns the captureless lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs. Returning s * c tells libcurl that every byte was taken.
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char* d, std::size_t s, std::size_t c, void* u) {
        static_cast<std::string*>(u)->append(d, s * c);
        return s * c;
      });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
}

// N keep-alive GETs of /folders by one libcurl handle: the one exchange a
// list_folders call cannot do without.
double floorCpuPerGet(const Workspace& ws, int warmup, int count) {
  // A single handle for all requests keeps one connection alive across them, so connection setup
  // is not repeated in each measured GET.
  CURL* h = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(ws.port) + "/folders";
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + ws.token).c_str());
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  directInto(h, body);
  auto get = [&] {
    body.clear();
    long status = 0;
    if (curl_easy_perform(h) != CURLE_OK ||
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
      throw std::runtime_error("floor: GET /folders failed");
    }
  };
  // Warm-up GETs run before the CPU bracket opens. Only the driver thread's CPU is counted, e.g.
  // 0.3 s over 20000 GETs reports 15 µs.
  for (int i = 0; i < warmup; ++i) get();
  double c0 = threadCpuSeconds();
  for (int i = 0; i < count; ++i) get();
  double c1 = threadCpuSeconds();
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  // count is never below 2 here (Counts enforces it), so the division is always defined.
  return (c1 - c0) / count * 1e6;
}

// Two threads handing a turn back and forth through a condition variable,
// as a stdio reader hands a call to a worker: the CPU of both threads per
// round trip (two wake-ups, two sleeps).
double wakeRoundTripCpu(int count) {
  std::mutex mu;
  std::condition_variable cv;
  // turn is 1 when the helper thread must act and 0 when the main thread must. Each side sets the
  // value the other waits for and notifies, so one loop iteration is one wake each way.
  int turn = 0;
  // The bracket covers the whole driver process from before the helper thread is created, so
  // thread start and join are spread over the count as well.
  double c0 = processCpuSeconds(::getpid());
  std::thread other([&] {
    std::unique_lock lock(mu);
    for (int i = 0; i < count; ++i) {
      cv.wait(lock, [&] { return turn == 1; });
      turn = 0;
      cv.notify_one();
    }
  });
  {
    std::unique_lock lock(mu);
    for (int i = 0; i < count; ++i) {
      turn = 1;
      cv.notify_one();
      // The predicate form of wait absorbs spurious wake-ups and the case where the helper already
      // flipped turn before this wait began.
      cv.wait(lock, [&] { return turn == 0; });
    }
  }
  other.join();
  return (processCpuSeconds(::getpid()) - c0) / count * 1e6;
}

// What the client does for every request it builds: read the token file.
double tokenReadCpu(const std::string& home, int count) {
  const std::string path = home + "/.corvan/api.token";
  char buf[4096];
  // Each iteration opens, reads to end of file (read returns 0) and closes; only the calling
  // thread's CPU is counted.
  double c0 = threadCpuSeconds();
  for (int i = 0; i < count; ++i) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("floor: cannot open " + path);
    // The loop also stops on a read error (a negative value); the contents of buf are never used.
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  }
  return (threadCpuSeconds() - c0) / count * 1e6;
}

void measureListFolders(const Options& o, const Counts& n, const std::string& home,
                        const Workspace& ws, Table& t) {
  // A fresh server per run, so its memory figures begin from a process that has handled no tool
  // call.
  StdioServer s(o, home);
  s.initialize();
  // The 300 ms pause lets the server settle before its resident memory is read.
  std::this_thread::sleep_for(milliseconds(300));
  t.idleRss.runs.push_back(residentKiB(s.pid()) / 1024.0);

  const std::string args = "{}";
  long id = 1;
  bool ok = false;
  // Memory is read again after a first list_folders call, which shows what that call adds on top
  // of the idle figure.
  s.send(toolCall(id, "list_folders", args));
  answerId(s.receive(), ok);
  requireOk(ok, id++, "list_folders");
  std::this_thread::sleep_for(milliseconds(300));
  t.idleRssUsed.runs.push_back(residentKiB(s.pid()) / 1024.0);
  // Warm-up calls: the id advances with each one, so the measured calls below continue the same id
  // sequence.
  for (int i = 0; i < n.warmup; ++i, ++id) {
    s.send(toolCall(id, "list_folders", args));
    answerId(s.receive(), ok);
    requireOk(ok, id, "list_folders");
  }

  // One in flight.
  std::vector<double> latency;
  latency.reserve(n.sequential);
  double server0 = processCpuSeconds(s.pid()), sim0 = processCpuSeconds(ws.child.pid);
  double driver0 = threadCpuSeconds();
  for (int i = 0; i < n.sequential; ++i, ++id) {
    // The message is built before t0, so only the send and the wait for the answer fall inside the
    // latency.
    std::string line = toolCall(id, "list_folders", args);
    auto t0 = Clock::now();
    s.send(line);
    answerId(s.receive(), ok);
    latency.push_back(micros(t0, Clock::now()));
    requireOk(ok, id, "list_folders");
  }
  double driver1 = threadCpuSeconds();
  double server1 = processCpuSeconds(s.pid()), sim1 = processCpuSeconds(ws.child.pid);
  double perCall = (server1 - server0) / n.sequential * 1e6;
  t.seqCpu.runs.push_back(perCall);
  t.seqP50.runs.push_back(percentile(latency, 50));
  t.seqDriver.runs.push_back((driver1 - driver0) / n.sequential * 1e6);
  t.seqSim.runs.push_back((sim1 - sim0) / n.sequential * 1e6);

  // The floor, in the same run.
  double floor = floorCpuPerGet(ws, n.warmup, n.floor);
  t.floorCpu.runs.push_back(floor);
  t.floorRatio.runs.push_back(perCall / floor);
  t.wakeCpu.runs.push_back(wakeRoundTripCpu(n.floor));
  t.tokenCpu.runs.push_back(tokenReadCpu(home, n.floor));

  // Eight in flight: a new call goes out as each answer comes in.
  std::map<long, Clock::time_point> sentAt;
  latency.clear();
  const long first = id;
  // With default counts: id is 20502 here (1 + 1 + 500 warm-up + 20000 sequential). Ids
  // 20502–20509 go out first; each answer then sends the next id until id reaches 40502, giving
  // 20000 answers in total.
  const long last = id + n.inFlight;  // one past
  server0 = processCpuSeconds(s.pid());
  auto start = Clock::now();
  for (; id < first + kInFlight; ++id) {
    sentAt[id] = Clock::now();
    s.send(toolCall(id, "list_folders", args));
  }
  for (long received = 0; received < n.inFlight; ++received) {
    std::string_view line = s.receive();
    auto now = Clock::now();
    long answered = answerId(line, ok);
    requireOk(ok, answered, "list_folders, 8 in flight");
    auto it = sentAt.find(answered);
    if (it == sentAt.end()) throw std::runtime_error("answer to an unknown id");
    latency.push_back(micros(it->second, now));
    sentAt.erase(it);
    // When the window empties toward the end, no new call is sent; the loop still waits for the
    // remaining answers until n.inFlight have arrived.
    if (id < last) {
      sentAt[id] = Clock::now();
      s.send(toolCall(id, "list_folders", args));
      ++id;
    }
  }
  double elapsed = micros(start, Clock::now()) / 1e6;
  server1 = processCpuSeconds(s.pid());
  // The rate spans the first send to the last answer, e.g. 20000 calls in 2.5 s is 8000 /s.
  t.rate.runs.push_back(n.inFlight / elapsed);
  t.p50.runs.push_back(percentile(latency, 50));
  t.p99.runs.push_back(percentile(latency, 99));
  t.rateCpu.runs.push_back((server1 - server0) / n.inFlight * 1e6);
}

// What every send_request call must wait for, done by the driver itself with
// one keep-alive libcurl handle per peer: load the stored request from the
// stand-in, fetch the 1 MiB + 1 byte answer from the target, and save a
// payload of the same size as the server's, reading the echo. The p50 of a
// round is the latency no server can beat with this stand-in on this machine.
class SendFloor {
 public:
  SendFloor(const Workspace& ws, int targetPort)
      : sim_(curl_easy_init()), target_(curl_easy_init()) {
    std::string base = "http://127.0.0.1:" + std::to_string(ws.port);
    loadURL_ = base + "/requests/big-body";
    saveURL_ = base + "/responses/big-body";
    targetURL_ = "http://127.0.0.1:" + std::to_string(targetPort) + "/pets";
    headers_ = curl_slist_append(nullptr, ("Authorization: Bearer " + ws.token).c_str());
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    // An empty "Expect:" stops libcurl from sending Expect: 100-continue on the 1 MiB POST and
    // waiting for the interim reply.
    headers_ = curl_slist_append(headers_, "Expect:");
    for (CURL* h : {sim_, target_}) directInto(h, body_);
    // Only sim_ carries the authorization and content-type headers; the target handle sends none
    // of these.
    curl_easy_setopt(sim_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(target_, CURLOPT_URL, targetURL_.c_str());
  }
  ~SendFloor() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(sim_);
    curl_easy_cleanup(target_);
  }

  void round() {
    // HTTPGET is set again in every round because the save step below switches sim_ to POST by
    // setting POSTFIELDS.
    curl_easy_setopt(sim_, CURLOPT_URL, loadURL_.c_str());
    curl_easy_setopt(sim_, CURLOPT_HTTPGET, 1L);
    perform(sim_, "load");
    perform(target_, "fetch");
    // The body as the server saves it: cut to 1 MiB and marked.
    body_.resize(kBigBody - 1);
    body_ += "\n\n[response body truncated]";
    payload_ = json::serialize(json::object{{"statusCode", 200},
                                            {"status", "200 OK"},
                                            {"responseBody", body_},
                                            {"responseHeaders", json::object{}},
                                            {"responseTimeMs", 1.5},
                                            {"sizeBytes", kBigBody - 1}});
    curl_easy_setopt(sim_, CURLOPT_URL, saveURL_.c_str());
    // libcurl does not copy POSTFIELDS data, so payload_ is a member that stays alive through the
    // perform below. The explicit size avoids a strlen on the payload.
    curl_easy_setopt(sim_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload_.size()));
    curl_easy_setopt(sim_, CURLOPT_POSTFIELDS, payload_.data());
    perform(sim_, "save");
  }

 private:
  // Any transfer error, a failed status lookup, or a status of 300 or above throws. The message
  // includes at most 200 bytes of the answer body; status stays 0 when no response arrived.
  void perform(CURL* h, const char* what) {
    body_.clear();
    long status = 0;
    if (curl_easy_perform(h) != CURLE_OK ||
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status >= 300) {
      throw std::runtime_error(std::string("send floor: ") + what + " failed, status " +
                               std::to_string(status) + ": " + body_.substr(0, 200));
    }
  }

  CURL* sim_;
  CURL* target_;
  curl_slist* headers_ = nullptr;
  std::string loadURL_, saveURL_, targetURL_, body_, payload_;
};

void measureSendRequest(const Options& o, const Counts& n, const std::string& home,
                        const Workspace& ws, int targetPort, Table& t) {
  // A separate server from the list_folders phase, so its idle and peak memory exclude anything
  // that phase left behind.
  StdioServer s(o, home);
  s.initialize();
  std::this_thread::sleep_for(milliseconds(300));
  double idle = residentKiB(s.pid()) / 1024.0;
  t.sendIdle.runs.push_back(idle);

  // The same after one small call: libcurl and its libraries are loaded with
  // the first call and stay, whatever the calls are.
  long id = 1;
  bool ok = false;
  s.send(toolCall(id, "list_folders", "{}"));
  // Unlike the other phases, this first call also checks that the answer's id matches the id that
  // was sent.
  requireOk(answerId(s.receive(), ok) == id && ok, id, "list_folders");
  ++id;
  std::this_thread::sleep_for(milliseconds(300));
  double warm = residentKiB(s.pid()) / 1024.0;
  t.sendWarmIdle.runs.push_back(warm);

  const std::string args = R"({"request_id":"big-body"})";
  // Each round sends kConcurrentSends calls before reading any answer, so they overlap inside the
  // server. Answers are read in arrival order and only their `ok` is checked. Ids run id … id+3
  // and then advance by 4.
  for (int round = 0; round < n.sendRounds; ++round) {
    for (int i = 0; i < kConcurrentSends; ++i) s.send(toolCall(id + i, "send_request", args));
    for (int i = 0; i < kConcurrentSends; ++i) {
      long answered = answerId(s.receive(), ok);
      requireOk(ok, answered, "send_request");
    }
    id += kConcurrentSends;
  }
  // Peak memory over the concurrent rounds is spread over the 4 calls. Example: a 30 MiB peak with
  // a 6 MiB idle gives (30 - 6)/4 = 6 MiB, which meets ≤ 8 MiB.
  double peak = peakResidentKiB(s.pid()) / 1024.0;
  t.sendPeak.runs.push_back(peak);
  t.sendPeakOver.runs.push_back((peak - idle) / kConcurrentSends);
  t.sendPeakOverWarm.runs.push_back((peak - warm) / kConcurrentSends);

  std::vector<double> latency;
  double server0 = processCpuSeconds(s.pid()), sim0 = processCpuSeconds(ws.child.pid);
  double faults0 = processMinorFaults(s.pid());
  // Sequential calls; latency and CPU are in ms here, because a call moves about 1 MiB each way.
  for (int i = 0; i < n.sends; ++i, ++id) {
    auto t0 = Clock::now();
    s.send(toolCall(id, "send_request", args));
    answerId(s.receive(), ok);
    latency.push_back(micros(t0, Clock::now()) / 1e3);
    requireOk(ok, id, "send_request");
  }
  double server1 = processCpuSeconds(s.pid()), sim1 = processCpuSeconds(ws.child.pid);
  // Minor page faults per call, from the difference in the server's counter across the same loop.
  t.sendFaults.runs.push_back((processMinorFaults(s.pid()) - faults0) / n.sends);
  t.sendCpu.runs.push_back((server1 - server0) / n.sends * 1e3);
  t.sendSim.runs.push_back((sim1 - sim0) / n.sends * 1e3);
  t.sendP50.runs.push_back(percentile(latency, 50));

  SendFloor floor(ws, targetPort);
  for (int i = 0; i < kConcurrentSends; ++i) floor.round();  // warm-up
  std::vector<double> floorLatency;
  sim0 = processCpuSeconds(ws.child.pid);
  for (int i = 0; i < n.sends; ++i) {
    auto t0 = Clock::now();
    floor.round();
    floorLatency.push_back(micros(t0, Clock::now()) / 1e3);
  }
  sim1 = processCpuSeconds(ws.child.pid);
  t.sendFloorP50.runs.push_back(percentile(floorLatency, 50));
  t.sendFloorSim.runs.push_back((sim1 - sim0) / n.sends * 1e3);
}

// The response stored by one send_request (the 1 MiB + 1 byte answer, cut to
// 1 MiB), read back by read_response one call at a time.
void measureReadResponse(const Options& o, const Counts& n, const std::string& home, Table& t) {
  // A new server: the single send_request below stores the response that every read_response call
  // then reads back.
  StdioServer s(o, home);
  s.initialize();
  const std::string args = R"({"request_id":"big-body"})";
  long id = 1;
  bool ok = false;
  s.send(toolCall(id, "send_request", args));
  answerId(s.receive(), ok);
  requireOk(ok, id, "send_request");
  for (int i = 0; i < kConcurrentSends; ++i) {  // warm-up
    // ++id inside the argument list means requireOk on the next lines checks the id that was just
    // sent.
    s.send(toolCall(++id, "read_response", args));
    answerId(s.receive(), ok);
    requireOk(ok, id, "read_response");
  }

  std::vector<double> latency;
  double server0 = processCpuSeconds(s.pid());
  for (int i = 0; i < n.sends; ++i) {
    auto t0 = Clock::now();
    s.send(toolCall(++id, "read_response", args));
    answerId(s.receive(), ok);
    latency.push_back(micros(t0, Clock::now()) / 1e3);
    requireOk(ok, id, "read_response");
  }
  double server1 = processCpuSeconds(s.pid());
  t.readCpu.runs.push_back((server1 - server0) / n.sends * 1e3);
  t.readP50.runs.push_back(percentile(latency, 50));
}

// ---- HTTP mode -------------------------------------------------------------

std::string pingBody(long id) {
  // A complete JSON-RPC ping request with a numeric id.
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})";
}

// The answer to ping `id` as it shows on a stream.
std::string pingAnswer(long id) {
  // Matched as a substring of the stream. The comma after the digits stops id 1 from matching the
  // answer to id 10, e.g. pingAnswer(7) is `"id":7,"result":{}`.
  return R"("id":)" + std::to_string(id) + R"(,"result":{})";
}

// HTTP mode as a process of its own, stopped when this goes.
class HttpServerProcess {
 public:
  // peer_ is declared before child_, so the port and token are set before spawn reads them to
  // build the command line.
  HttpServerProcess(const Options& o, const std::string& home)
      : peer_{freePort(), "bench-token-0123456789abcdef"},
        child_(spawn(
            {o.server, "-mode", "http", "-port", std::to_string(peer_.port), "-token", peer_.token},
            home, false, home + "/server-http.log")) {
    int probe = -1;
    // Polls for up to 1000 attempts 5 ms apart (about 5 s plus connect time) until the port
    // accepts a connection.
    for (int i = 0; i < 1000 && (probe = connectLoopback(peer_.port)) < 0; ++i) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    if (probe < 0) {
      stop(child_);
      throw std::runtime_error("HTTP mode did not start; see server-http.log");
    }
    ::close(probe);
    // Extra pause after the first successful connect, before the idle memory sample in
    // measureHttp.
    std::this_thread::sleep_for(milliseconds(300));
  }
  ~HttpServerProcess() { stop(child_); }
  // Copying is deleted because the destructor stops the child; a copy would stop the same process
  // a second time.
  HttpServerProcess(const HttpServerProcess&) = delete;
  HttpServerProcess& operator=(const HttpServerProcess&) = delete;

  const HttpPeer& peer() const { return peer_; }
  pid_t pid() const { return child_.pid; }

 private:
  HttpPeer peer_;
  Child child_;
};

void measureHttp(const Options& o, const Counts& n, const std::string& home, Table& t) {
  HttpServerProcess server(o, home);
  const HttpPeer& peer = server.peer();
  // Idle memory is sampled right after start, before any stream exists.
  t.httpIdle.runs.push_back(residentKiB(server.pid()) / 1024.0);

  // A thousand streams at once, each then asked for one ping.
  std::vector<SseStream> streams;
  streams.reserve(kStreams);
  // All 1000 streams are open before any ping is posted. Memory is read both here and after the
  // answers, and the larger of the two is kept.
  for (int i = 0; i < kStreams; ++i) streams.push_back(openSseStream(peer));
  double rss = residentKiB(server.pid()) / 1024.0;
  // One connection carries every POST; postBuffer holds whatever postMessage reads back on it.
  int poster = connectLoopback(peer.port);
  std::string postBuffer;
  for (int i = 0; i < kStreams; ++i) {
    postMessage(poster, postBuffer, peer, streams[i].session, pingBody(i));
  }
  int answered = 0;
  // A single deadline shared by all 1000 reads: the 10 s is a budget for the whole check, not for
  // each stream. A stream without its answer by then simply does not count.
  auto deadline = Clock::now() + std::chrono::seconds(10);
  for (int i = 0; i < kStreams; ++i) {
    if (readUntil(streams[i].fd, streams[i].buffer, pingAnswer(i), deadline) != std::string::npos)
      ++answered;
  }
  rss = std::max(rss, residentKiB(server.pid()) / 1024.0);
  t.httpRss.runs.push_back(rss);
  t.httpAnswered.runs.push_back(answered);
  for (auto& s : streams) ::close(s.fd);
  streams.clear();

  // Ping after ping on one stream.
  SseStream stream = openSseStream(peer);
  std::vector<double> latency;
  double server0 = 0;
  // Up to 200 warm-up pings (fewer if n.pings is smaller) run on the same stream. The CPU bracket
  // opens when i reaches warmup, so exactly n.pings pings are counted.
  const int warmup = std::min(200, n.pings);
  for (long i = 0; i < warmup + n.pings; ++i) {
    if (i == warmup) server0 = processCpuSeconds(server.pid());
    std::string message = pingBody(i);
    auto t0 = Clock::now();
    if (!writeAll(poster, peer.post(stream.session, message))) throw std::runtime_error("POST");
    // First the answer's position is found, then the search for the blank line that ends that SSE
    // event starts from it. Latency therefore runs from the POST until the event is complete.
    auto at =
        readUntil(stream.fd, stream.buffer, pingAnswer(i), Clock::now() + std::chrono::seconds(10));
    if (at == std::string::npos ||
        readUntil(stream.fd, stream.buffer, "\n\n", Clock::now() + std::chrono::seconds(10), at) ==
            std::string::npos) {
      throw std::runtime_error("ping: no answer on the stream");
    }
    auto t1 = Clock::now();
    // Clearing the stream buffer after each event keeps a later search from matching text left
    // over from an earlier ping.
    stream.buffer.clear();
    if (i >= warmup) latency.push_back(micros(t0, t1));
    // The POST's 202 reply is read only after t1, so waiting for it is not part of the ping
    // latency. The header block up to CRLF CRLF is then dropped from postBuffer.
    auto end = readUntil(poster, postBuffer, "\r\n\r\n", Clock::now() + std::chrono::seconds(10));
    if (end == std::string::npos || !postBuffer.starts_with("HTTP/1.1 202")) {
      throw std::runtime_error("ping: no 202");
    }
    postBuffer.erase(0, end + 4);
  }
  double server1 = processCpuSeconds(server.pid());
  t.pingP50.runs.push_back(percentile(latency, 50));
  t.pingP99.runs.push_back(percentile(latency, 99));
  t.pingCpu.runs.push_back((server1 - server0) / n.pings * 1e6);
  ::close(stream.fd);
  ::close(poster);
}

// list_folders over HTTP mode with several calls at once: on one SSE stream,
// then on several Streamable HTTP connections.
void measureHttpInFlight(const Options& o, const Counts& n, const std::string& home, Table& t) {
  HttpServerProcess server(o, home);
  // An unmeasured warm-up of n.warmup calls comes first; the CPU bracket covers only the measured
  // n.httpCalls.
  sseInFlight(server.peer(), n.warmup, kInFlight);
  double cpu0 = processCpuSeconds(server.pid());
  Throughput sse = sseInFlight(server.peer(), n.httpCalls, kInFlight);
  double cpu1 = processCpuSeconds(server.pid());
  t.sseRate.runs.push_back(sse.callsPerSecond);
  t.sseP50.runs.push_back(sse.p50Micros);
  t.sseP99.runs.push_back(sse.p99Micros);
  t.sseCpu.runs.push_back((cpu1 - cpu0) / n.httpCalls * 1e6);

  // The same warm-up-then-measure pattern for the Streamable HTTP path, on the same server process
  // as the SSE figures.
  mcpConnections(server.peer(), n.warmup, kInFlight);
  cpu0 = processCpuSeconds(server.pid());
  Throughput mcp = mcpConnections(server.peer(), n.httpCalls, kInFlight);
  cpu1 = processCpuSeconds(server.pid());
  t.mcpRate.runs.push_back(mcp.callsPerSecond);
  t.mcpP50.runs.push_back(mcp.p50Micros);
  t.mcpP99.runs.push_back(mcp.p99Micros);
  t.mcpCpu.runs.push_back((cpu1 - cpu0) / n.httpCalls * 1e6);
}

void measureHostile(const Options& o, const std::string& home, Table& t) {
  // A fresh HTTP-mode server per run, so the hostile traffic cannot affect the earlier HTTP
  // figures.
  HttpServerProcess server(o, home);
  HostileOutcome h = hostilePhase(server.peer(), server.pid(), kHostile, kHostileLimitSeconds);
  // Printed inline on the stderr progress line; the outcome's figures are still recorded for the
  // run.
  if (h.memoryStop) std::cerr << " (hostile phase stopped: server past 2 GiB)";
  t.hostileRss.runs.push_back(h.peakResidentMiB);
  t.hostileCpu.runs.push_back(h.serverCpuSeconds);
  t.hostileP99.runs.push_back(h.clientP99Millis);
  t.hostileCalls.runs.push_back(h.clientCalls);
  t.hostileFailures.runs.push_back(h.clientFailures);
  t.hostileTrickle.runs.push_back(h.longestTrickleSeconds);
  t.hostileBody.runs.push_back(h.longestBodySeconds);
  t.hostileOpen.runs.push_back(h.stillOpen);
}

// ---- output ------------------------------------------------------------------

std::string firstLine(const std::string& path, std::string_view key) {
  // Returns the first line that starts with `key`, or the very first line when `key` is empty. It
  // returns an empty string when the file cannot be read or nothing matches.
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (key.empty() || line.starts_with(key)) return line;
  }
  return {};
}

std::string cpuModel() {
  std::string line = firstLine("/proc/cpuinfo", "model name");
  auto colon = line.find(':');
  // cpuinfo lines look like "model name\t: <text>"; the text starts two characters after the
  // colon. A missing line gives "unknown".
  return colon == std::string::npos ? "unknown" : line.substr(colon + 2);
}

std::string loadAverage() {
  // The first three whitespace-separated fields of /proc/loadavg are the 1, 5 and 15 minute
  // averages.
  std::string line = firstLine("/proc/loadavg", "");
  std::istringstream in(line);
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

std::string now() {
  std::time_t t = std::time(nullptr);
  char buf[64];
  // Local time with the zone abbreviation, the "date" line of the report.
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M %Z", std::localtime(&t));
  return buf;
}

// loadBefore is captured before any phase runs, and the current load is read here after all of
// them, so the report shows how busy the machine was around the benchmark.
std::string render(Table& t, const Options& o, const std::string& loadBefore) {
  long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  std::ostringstream md;
  md << "# corvan-mcp benchmark results\n\n";
  md << "- date: " << now() << (o.label.empty() ? "" : ", " + o.label) << "\n";
  md << "- machine: " << cores << " cores online, " << cpuModel() << "\n";
  md << "- load average (1, 5, 15 min): " << loadBefore << " before, " << loadAverage()
     << " after\n";
  md << "- each figure: the median of " << o.runs << " runs (range: lowest and highest run)"
     << (o.divisor > 1 ? "; --quick: a tenth of the calls" : "") << "\n\n";
  md << "| figure | median | runs (low–high) | target | met |\n";
  md << "|---|---:|---:|---|---|\n";
  for (Figure* f : t.all()) {
    // Rows without values (phases not selected) are skipped, so a partial run prints only what it
    // measured.
    if (f->runs.empty()) continue;
    double m = median(f->runs);
    auto [lo, hi] = std::minmax_element(f->runs.begin(), f->runs.end());
    std::string unit = f->unit.empty() ? "" : " " + f->unit;
    // The ratio unit attaches without a space, e.g. "1.50×", while other units get one, as in
    // "12.3 µs".
    if (f->unit == "×") unit = "×";
    // "no" is bolded in the Markdown so failed targets stand out; rows with no test leave the
    // column empty.
    std::string met = f->meets ? (f->meets(m) ? "yes" : "**no**") : "";
    md << "| " << f->name << " | " << format(m, f->decimals) << unit << " | "
       << format(*lo, f->decimals) << "–" << format(*hi, f->decimals) << " | " << f->target << " | "
       << met << " |\n";
  }
  return md.str();
}

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Consumes the next argument as this option's value by advancing i; an option at the very end
    // of the command line throws.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error("missing value after " + std::string(a));
      return argv[++i];
    };
    if (a == "--server") {
      o.server = value();
    } else if (a == "--sim") {
      o.sim = value();
    } else if (a == "--floor") {
      o.floor = value();
    } else if (a == "--out") {
      o.out = value();
    } else if (a == "--label") {
      o.label = value();
    } else if (a == "--runs") {
      // atoi gives 0 for non-numeric text, which the max turns into 1 run.
      o.runs = std::max(1, std::atoi(value().c_str()));
    } else if (a == "--phases") {
      o.phases = value();
    } else if (a == "--quick") {
      o.divisor = 10;
    } else {
      throw std::runtime_error("unknown option " + std::string(a));
    }
  }
  // The three program paths are required; runs, out, label, phases and quick fall back to their
  // defaults.
  if (o.server.empty() || o.sim.empty() || o.floor.empty()) {
    throw std::runtime_error(
        "usage: corvan-bench --server PATH --sim PATH --floor PATH [--runs N] [--out FILE] "
        "[--label TEXT] "
        "[--quick] [--phases startup,list,send,read,http,inflight,hostile]");
  }
  return o;
}

void raiseOpenFileLimit() {
  rlimit limit{};
  // Raises the soft limit on open descriptors to the hard limit, for the 1000 streams and the
  // hostile connections. A failed get or set is ignored, and the run goes on with the old limit.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

int run(int argc, char** argv) {
  Options o = parseOptions(argc, argv);
  Counts n(o.divisor);
  raiseOpenFileLimit();
  // libcurl's global state is set up once, before SendFloor or floorCpuPerGet create any handle.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::string loadBefore = loadAverage();

  // Each invocation works in its own temporary home, which holds the seed, the token and every
  // child's log.
  char tmpl[] = "/tmp/corvan-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  std::string home = tmpl;
  Table t;
  {
    TargetServer target(bigBody());
    Workspace ws = startWorkspace(o, home, target.port());
    // Every selected phase pushes one value per figure in every run; --runs N therefore gives N
    // values for each median.
    for (int r = 0; r < o.runs; ++r) {
      std::cerr << "run " << r + 1 << " of " << o.runs << ":";
      if (o.has("startup")) {
        std::cerr << " start-up";
        measureStartup(o, n, home, t);
      }
      if (o.has("list")) {
        std::cerr << " list_folders";
        measureListFolders(o, n, home, ws, t);
      }
      if (o.has("send")) {
        std::cerr << " send_request";
        measureSendRequest(o, n, home, ws, target.port(), t);
      }
      if (o.has("read")) {
        std::cerr << " read_response";
        measureReadResponse(o, n, home, t);
      }
      if (o.has("http")) {
        std::cerr << " HTTP-mode";
        measureHttp(o, n, home, t);
      }
      if (o.has("inflight")) {
        std::cerr << " HTTP-in-flight";
        measureHttpInFlight(o, n, home, t);
      }
      if (o.has("hostile")) {
        std::cerr << " hostile";
        measureHostile(o, home, t);
      }
      std::cerr << "\n";
    }
    stop(ws.child);
  }
  std::filesystem::remove_all(home);

  std::string table = render(t, o, loadBefore);
  std::cout << "\n" << table;
  if (!o.out.empty()) {
    // Opening with a default ofstream overwrites any existing file at that path.
    std::ofstream(o.out) << table;
    std::cout << "\nsaved to " << o.out << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Any std::exception from option parsing or a measurement ends the program with status 1 and a
  // one-line message on stderr.
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "corvan-bench: " << e.what() << "\n";
    return 1;
  }
}
