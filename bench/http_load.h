#pragma once

// Clients of HTTP mode for the benchmark: SSE streams and posts, Streamable
// HTTP calls on several connections, and a crowd of hostile connections
// without the token. Raw sockets on 127.0.0.1 only.
#include <sys/types.h>

#include <string>
#include <string_view>

namespace bench {

struct HttpPeer {
  int port;
  std::string token;

  std::string sseRequest() const;
  // POST /message?sessionId=... with `body`.
  std::string post(const std::string& session, std::string_view body) const;
};

struct SseStream {
  int fd = -1;
  std::string session;
  std::string buffer;
};

// GET /sse, read up to the endpoint event's session id.
SseStream openSseStream(const HttpPeer& peer);

// Posts one message and reads the 202 that accepts it.
void postMessage(int fd, std::string& buffer, const HttpPeer& peer, const std::string& session,
                 std::string_view body);

// Throughput and latency of `calls` list_folders calls.
struct Throughput {
  double callsPerSecond = 0;
  double p50Micros = 0;
  double p99Micros = 0;
};

// list_folders over one SSE stream, `inFlight` calls waiting at any time: a
// new call is posted as each answer comes in on the stream.
Throughput sseInFlight(const HttpPeer& peer, int calls, int inFlight);

// list_folders over Streamable HTTP (/mcp) in one session, on `connections`
// keep-alive connections, each posting its next call when its answer is in.
Throughput mcpConnections(const HttpPeer& peer, int calls, int connections);

// A thousand connections without the token, while a real client calls
// list_folders over /mcp a hundred times a second. Half trickle a request head
// that never ends (a 1 KiB field every 250 ms); the other half announce 8 MiB
// bodies to /health and to unknown paths and send them at 160 KiB/s. Ends
// when the server has closed every hostile connection, at `limitSeconds`, or
// when the server's resident memory passes 2 GiB.
struct HostileOutcome {
  double peakResidentMiB = 0;   // VmHWM of the server at the end
  double serverCpuSeconds = 0;  // over the phase, the real client's calls included
  double clientP99Millis = 0;
  int clientCalls = 0;
  int clientFailures = 0;
  double longestTrickleSeconds = 0;  // the phase's length for one never closed
  double longestBodySeconds = 0;
  int stillOpen = 0;  // hostile connections the server had not closed at the end
  bool memoryStop = false;
};
HostileOutcome hostilePhase(const HttpPeer& peer, pid_t server, int connections,
                            double limitSeconds);

}  // namespace bench
