#include "http_load.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

#include "messages.h"
#include "process.h"
#include "sockets.h"

namespace bench {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Takes the next whole answer event off a stream's buffer (chunk framing
// included) and returns its data; empty when none is whole yet.
std::string takeEvent(std::string& buffer) {
  // Text before "data: " (chunk-size lines, event lines) is dropped along with the event. When
  // "data: " is found but its blank line has not arrived, the buffer is left as it is, so a later
  // read can complete the event. For example, "1f\r\ndata: {x}\n\nrest" returns "{x}" and leaves
  // "rest".
  auto data = buffer.find("data: ");
  if (data == std::string::npos) return {};
  auto end = buffer.find("\n\n", data);
  if (end == std::string::npos) return {};
  // 6 is the length of "data: ".
  std::string text = buffer.substr(data + 6, end - data - 6);
  buffer.erase(0, end + 2);
  return text;
}

struct Reply {
  int status = 0;
  std::string session;  // Mcp-Session-Id
  std::string body;
};

// The lookup ignores case because it searches a lowercased copy; tolower keeps the length, so
// offsets found in the copy cut the value from the original with its case kept. The key starts
// with "\r\n", so only the start of a header line matches, never the status line. `name` must be
// lowercase, and `head` must end in "\r\n" so the last header's value has an end.
std::string headerValue(std::string_view head, std::string_view name) {
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string key = "\r\n" + std::string(name) + ":";
  auto at = lower.find(key);
  if (at == std::string::npos) return {};
  // Skips the spaces after the colon.
  auto start = head.find_first_not_of(' ', at + key.size());
  auto end = head.find("\r\n", start);
  return std::string(head.substr(start, end - start));
}

// Reads one response with a Content-Length body; status 0 on failure.
Reply readReply(int fd, std::string& buffer) {
  Reply r;
  // The head and the body share one 10 s deadline.
  auto deadline = Clock::now() + seconds(10);
  auto end = readUntil(fd, buffer, "\r\n\r\n", deadline);
  if (end == std::string::npos || !buffer.starts_with("HTTP/1.1 ")) return r;
  std::string head = buffer.substr(0, end + 2);
  // Without a Content-Length header, strtoul sees an empty string and gives 0, so the body is
  // empty.
  std::size_t length = std::strtoul(headerValue(head, "content-length").c_str(), nullptr, 10);
  if (!readAtLeast(fd, buffer, end + 4 + length, deadline)) return r;
  // The status code starts at offset 9, just after "HTTP/1.1 ".
  r.status = std::atoi(head.c_str() + 9);
  r.session = headerValue(head, "mcp-session-id");
  r.body = buffer.substr(end + 4, length);
  // Only this reply is erased. Bytes of a later reply on the same keep-alive connection stay in
  // `buffer` for the next call.
  buffer.erase(0, end + 4 + length);
  return r;
}

std::string mcpPost(const HttpPeer& peer, const std::string& session, std::string_view body) {
  // The Accept header names both JSON and event streams. The session header is left out only for
  // initialize, which is called with an empty session.
  std::string req = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer.port) +
                    "\r\nAuthorization: Bearer " + peer.token +
                    "\r\nAccept: application/json, text/event-stream\r\n"
                    "Content-Type: application/json\r\n";
  if (!session.empty()) req += "Mcp-Session-Id: " + session + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  req += body;
  return req;
}

// A Streamable HTTP session: initialize, then the initialized notification.
std::string openMcpSession(const HttpPeer& peer) {
  // The connection is used only for the handshake and then closed. Other connections reuse the
  // returned session id.
  int fd = connectLoopback(peer.port);
  if (fd < 0) throw std::runtime_error("/mcp: connect");
  std::string buffer;
  writeAll(fd, mcpPost(peer, "", kInitialize));
  Reply init = readReply(fd, buffer);
  if (init.status != 200 || init.session.empty()) {
    ::close(fd);
    throw std::runtime_error("/mcp: initialize failed");
  }
  writeAll(fd, mcpPost(peer, init.session, kInitialized));
  Reply note = readReply(fd, buffer);
  ::close(fd);
  // The notification counts as accepted only when it gets status 202.
  if (note.status != 202) throw std::runtime_error("/mcp: initialized notification refused");
  return init.session;
}

// One list_folders call over /mcp on a keep-alive connection; false when it
// fails or is not answered with a result.
bool mcpListFolders(int fd, std::string& buffer, const HttpPeer& peer, const std::string& session,
                    long id) {
  if (!writeAll(fd, mcpPost(peer, session, toolCall(id, "list_folders", "{}")))) return false;
  Reply r = readReply(fd, buffer);
  bool ok = false;
  // The reply must carry the same id that was sent, and answerId must judge it a result that is
  // not an error.
  return r.status == 200 && answerId(r.body, ok) == id && ok;
}

}  // namespace

std::string HttpPeer::sseRequest() const {
  return "GET /sse HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAuthorization: Bearer " + token + "\r\nAccept: text/event-stream\r\n\r\n";
}

std::string HttpPeer::post(const std::string& session, std::string_view body) const {
  return "POST /message?sessionId=" + session +
         " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " +
         token +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

// The session id is the text between "sessionId=" (10 bytes) and the next "\r\n". Both reads share
// one 10 s deadline, and the second search starts at `at`.
SseStream openSseStream(const HttpPeer& peer) {
  SseStream s;
  s.fd = connectLoopback(peer.port);
  if (s.fd < 0 || !writeAll(s.fd, peer.sseRequest())) throw std::runtime_error("SSE: connect");
  auto deadline = Clock::now() + seconds(10);
  auto at = readUntil(s.fd, s.buffer, "sessionId=", deadline);
  if (at == std::string::npos) throw std::runtime_error("SSE: no endpoint event");
  auto end = readUntil(s.fd, s.buffer, "\r\n", deadline, at);
  if (end == std::string::npos) throw std::runtime_error("SSE: endpoint event cut short");
  s.session = s.buffer.substr(at + 10, end - at - 10);
  // Everything read so far is discarded, so takeEvent starts from the bytes that follow.
  s.buffer.clear();
  return s;
}

void postMessage(int fd, std::string& buffer, const HttpPeer& peer, const std::string& session,
                 std::string_view body) {
  if (!writeAll(fd, peer.post(session, body))) throw std::runtime_error("POST: write");
  // Only the response head is consumed, up to its blank line. Any body bytes would stay in
  // `buffer`.
  auto end = readUntil(fd, buffer, "\r\n\r\n", Clock::now() + seconds(10));
  if (end == std::string::npos || !buffer.starts_with("HTTP/1.1 202")) {
    throw std::runtime_error("POST /message: no 202");
  }
  buffer.erase(0, end + 4);
}

Throughput sseInFlight(const HttpPeer& peer, int calls, int inFlight) {
  SseStream stream = openSseStream(peer);
  int poster = connectLoopback(peer.port);
  if (poster < 0) throw std::runtime_error("SSE: connect poster");
  std::string postBuffer;
  // sentAt maps each outstanding id to its send time, so answers may arrive in any order.
  std::map<long, Clock::time_point> sentAt;
  std::vector<double> latency;
  latency.reserve(calls);
  long next = 1;
  auto send = [&] {
    sentAt[next] = Clock::now();
    postMessage(poster, postBuffer, peer, stream.session, toolCall(next, "list_folders", "{}"));
    ++next;
  };
  auto start = Clock::now();
  // Sends the first window: min(inFlight, calls) posts before any answer is read.
  for (int i = 0; i < inFlight && next <= calls; ++i) send();
  while (static_cast<int>(latency.size()) < calls) {
    std::string event = takeEvent(stream.buffer);
    if (event.empty()) {
      // With no whole event buffered, waits up to 10 s for another event end, then tries again.
      if (readUntil(stream.fd, stream.buffer, "\n\n", Clock::now() + seconds(10)) ==
          std::string::npos) {
        throw std::runtime_error("SSE: no answer on the stream within 10 s");
      }
      continue;
    }
    auto now = Clock::now();
    bool ok = false;
    long id = answerId(event, ok);
    auto it = sentAt.find(id);
    if (!ok || it == sentAt.end()) throw std::runtime_error("SSE: list_folders failed: " + event);
    latency.push_back(micros(it->second, now));
    sentAt.erase(it);
    // Each answer frees a slot, and a new call is posted until `calls` have been sent, so at most
    // inFlight calls are outstanding.
    if (next <= calls) send();
  }
  double elapsed = micros(start, Clock::now()) / 1e6;
  ::close(poster);
  ::close(stream.fd);
  // For example, 1000 calls in 0.5 s give 2000 calls per second.
  return {calls / elapsed, percentile(latency, 50), percentile(latency, 99)};
}

Throughput mcpConnections(const HttpPeer& peer, int calls, int connections) {
  const std::string session = openMcpSession(peer);
  // Rounds down to at least 1 per connection. For example, 1000 calls on 3 connections make 333
  // each (999 in all), and 2 calls on 4 connections make 1 each (4 in all). Throughput counts the
  // calls actually made.
  const int each = std::max(1, calls / connections);
  std::vector<std::vector<double>> latencies(connections);
  std::atomic<int> failures{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      int fd = connectLoopback(peer.port);
      std::string buffer;
      latencies[c].reserve(each);
      // The ready counter and the go flag make every thread connect before the clock starts, so
      // connect time stays out of `elapsed`.
      ++ready;
      while (!go) std::this_thread::yield();
      for (int i = 0; i < each && fd >= 0; ++i) {
        // Ids do not overlap between threads: thread c uses c*each+1 through c*each+each.
        long id = static_cast<long>(c) * each + i + 1;
        auto t0 = Clock::now();
        if (!mcpListFolders(fd, buffer, peer, session, id)) {
          ++failures;
          // A thread stops at its first failure. The failure is reported only after all threads
          // are joined.
          break;
        }
        // Each thread writes only its own vector. The vectors are merged after join.
        latencies[c].push_back(micros(t0, Clock::now()));
      }
      if (fd >= 0) ::close(fd);
    });
  }
  while (ready < connections) std::this_thread::yield();
  auto start = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  double elapsed = micros(start, Clock::now()) / 1e6;
  if (failures > 0) throw std::runtime_error("/mcp: list_folders failed");
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  return {static_cast<double>(all.size()) / elapsed, percentile(all, 50), percentile(all, 99)};
}

// ---- the hostile phase ------------------------------------------------------

namespace {

// Each body connection sends 16 KiB every 100 ms, which is 160 KiB/s, so an 8 MiB body needs 512
// pieces (about 51 s). kMemoryStopKiB is 2 GiB expressed in KiB.
constexpr std::size_t kHostileBody = std::size_t{8} << 20;
constexpr std::size_t kBodyPiece = 16 << 10;
constexpr auto kBodyPeriod = milliseconds(100);
constexpr auto kTricklePeriod = milliseconds(250);
constexpr long kMemoryStopKiB = 2L << 20;

struct HostileConnection {
  int fd = -1;
  bool trickles = false;
  Clock::time_point opened;
  Clock::time_point nextPiece;
  std::string pending;       // bytes of the current piece not yet sent
  std::size_t bodyLeft = 0;  // body bytes not yet put into a piece
  // A negative value means the connection is open. A failed connect is set to 0.
  double lifeSeconds = -1;   // set once the server has closed it
};

void setNonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// The real client: a list_folders call every 10 ms over /mcp until `stop`.
void politeClient(const HttpPeer& peer, const std::atomic<bool>& stop, std::vector<double>& millis,
                  int& failures) {
  // After any failure, it reconnects on a fresh buffer but keeps the session and keeps counting
  // ids upward. `millis` and `failures` are touched only by this thread until it is joined.
  const std::string session = openMcpSession(peer);
  int fd = -1;
  std::string buffer;
  for (long id = 1; !stop; ++id) {
    auto t0 = Clock::now();
    if (fd < 0) {
      fd = connectLoopback(peer.port);
      buffer.clear();
    }
    if (fd >= 0 && mcpListFolders(fd, buffer, peer, session, id)) {
      millis.push_back(micros(t0, Clock::now()) / 1e3);
    } else {
      ++failures;
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    // Each call starts at most every 10 ms. A call that takes longer is followed by the next one
    // at once.
    std::this_thread::sleep_until(t0 + milliseconds(10));
  }
  if (fd >= 0) ::close(fd);
}

// Queues the connection's next piece when it is due.
void nextPiece(HostileConnection& c, Clock::time_point now) {
  // No piece is queued while part of the previous one is unsent. nextPiece advances from its
  // schedule, not from `now`, so a late loop catches up with back-to-back pieces. Body connections
  // stop once bodyLeft reaches 0, and trickling never stops.
  if (!c.pending.empty() || now < c.nextPiece) return;
  if (c.trickles) {
    c.pending = "X-Trickle: " + std::string(1000, 't') + "\r\n";
    c.nextPiece += kTricklePeriod;
  } else if (c.bodyLeft > 0) {
    std::size_t n = std::min(kBodyPiece, c.bodyLeft);
    c.pending.assign(n, 'b');
    c.bodyLeft -= n;
    c.nextPiece += kBodyPeriod;
  }
}

}  // namespace

HostileOutcome hostilePhase(const HttpPeer& peer, pid_t server, int connections,
                            double limitSeconds) {
  HostileOutcome out;
  std::atomic<bool> stopClient{false};
  std::vector<double> clientMillis;
  int clientFailures = 0;
  // The client starts before the crowd, so its latencies cover the whole phase.
  std::thread client([&] { politeClient(peer, stopClient, clientMillis, clientFailures); });

  const auto start = Clock::now();
  const double cpuAtStart = processCpuSeconds(server);
  std::vector<HostileConnection> crowd(connections);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(peer.port) + "\r\n";
  for (int i = 0; i < connections; ++i) {
    HostileConnection& c = crowd[i];
    // Even indices trickle and odd indices send bodies. Among the body connections, i%4==1 targets
    // /health and i%4==3 targets an unknown path; for example, i=1 gets /health and i=3 gets
    // /no-such-path-3. None of the heads carries an Authorization header.
    c.trickles = i % 2 == 0;
    c.fd = connectLoopback(peer.port);
    c.opened = Clock::now();
    if (c.fd < 0) {
      c.lifeSeconds = 0;
      continue;
    }
    setNonBlocking(c.fd);
    // Spread the pieces over the period so they do not all arrive at once.
    auto period = c.trickles ? kTricklePeriod : kBodyPeriod;
    // For example, with 1000 connections and a 250 ms trickle period, connection 500 sends its
    // first field 125 ms after opening.
    c.nextPiece = c.opened + period * i / connections;
    if (c.trickles) {
      // This head never gets its blank line, because each later piece adds one more header field.
      c.pending = "GET /health HTTP/1.1\r\n" + host;
    } else {
      std::string target = i % 4 == 1 ? "/health" : "/no-such-path-" + std::to_string(i);
      c.pending = "POST " + target + " HTTP/1.1\r\n" + host +
                  "Content-Type: application/octet-stream\r\nContent-Length: " +
                  std::to_string(kHostileBody) + "\r\n\r\n";
      c.bodyLeft = kHostileBody;
    }
  }

  std::vector<pollfd> polled;
  std::vector<HostileConnection*> owners;
  for (;;) {
    auto now = Clock::now();
    double elapsed = micros(start, now) / 1e6;
    if (elapsed >= limitSeconds) break;
    if (residentKiB(server) > kMemoryStopKiB) {
      out.memoryStop = true;
      break;
    }
    polled.clear();
    owners.clear();
    for (auto& c : crowd) {
      if (c.lifeSeconds >= 0) continue;
      nextPiece(c, now);
      while (!c.pending.empty()) {
        ssize_t n = ::send(c.fd, c.pending.data(), c.pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          c.pending.erase(0, static_cast<std::size_t>(n));
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
        // A send that returns 0, or fails with anything but a retryable errno, marks the
        // connection as closed at this moment. MSG_NOSIGNAL keeps a reset peer from raising
        // SIGPIPE.
        c.lifeSeconds = micros(c.opened, Clock::now()) / 1e6;  // reset by the server
        break;
      }
      if (c.lifeSeconds >= 0) continue;
      polled.push_back({c.fd, POLLIN, 0});
      owners.push_back(&c);
    }
    // The phase ends early once the server has closed every connection.
    if (polled.empty()) break;
    // The 20 ms timeout keeps the loop coming back to send pieces on time even when nothing is
    // readable.
    if (::poll(polled.data(), polled.size(), 20) <= 0) continue;
    for (std::size_t i = 0; i < polled.size(); ++i) {
      if (polled[i].revents == 0) continue;
      char scratch[4096];
      ssize_t n;
      // Whatever the server sends is read and thrown away. End of file or a hard error marks the
      // connection closed.
      while ((n = ::recv(polled[i].fd, scratch, sizeof scratch, MSG_DONTWAIT)) > 0) {
      }
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        owners[i]->lifeSeconds = micros(owners[i]->opened, Clock::now()) / 1e6;
      }
    }
  }
  // The end time is taken before joining the client, so the client's last call does not lengthen
  // open connections' lives.
  auto end = Clock::now();
  stopClient = true;
  client.join();

  out.peakResidentMiB = peakResidentKiB(server) / 1024.0;
  out.serverCpuSeconds = processCpuSeconds(server) - cpuAtStart;
  for (auto& c : crowd) {
    double life = c.lifeSeconds;
    // A connection still open is given the phase's length as its life.
    if (life < 0) {
      ++out.stillOpen;
      life = micros(c.opened, end) / 1e6;
    }
    double& longest = c.trickles ? out.longestTrickleSeconds : out.longestBodySeconds;
    longest = std::max(longest, life);
    // Descriptors are closed only here, including those the server already closed.
    if (c.fd >= 0) ::close(c.fd);
  }
  out.clientP99Millis = percentile(clientMillis, 99);
  out.clientCalls = static_cast<int>(clientMillis.size());
  out.clientFailures = clientFailures;
  return out;
}

}  // namespace bench
