#include "mcp/http/sse.h"

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <exception>

#include "mcp/http/calls.h"
#include "util/json.h"
#include "util/log.h"

namespace mcp::http {

namespace bhttp = beast::http;
using net::experimental::awaitable_operators::operator||;

namespace {

constexpr std::size_t kEventQueue = 100;

using EventQueue = net::experimental::concurrent_channel<void(error_code, std::string)>;

}  // namespace

// One open GET /sse response: its id, and the queue its writer drains. The
// queue holds at most kEventQueue answers and at most `backlog` bytes of them.
struct Stream {
  Stream(const net::any_io_executor& ex, std::string streamId, std::size_t backlog)
      : id(std::move(streamId)), events(ex, kEventQueue), backlog(backlog) {}

  const std::string id;
  EventQueue events;
  std::atomic<bool> open{true};
  const std::size_t backlog;
  std::atomic<std::size_t> waitingBytes{0};

  void close() {
    open = false;
    events.close();
  }

  // Counts an event of `size` bytes as waiting, unless that would pass the
  // backlog. An event finding the queue empty always passes, so that an
  // answer larger than the backlog still gets through.
  bool reserve(std::size_t size) {
    std::size_t before = waitingBytes.fetch_add(size);
    if (before == 0 || before + size <= backlog) return true;
    waitingBytes.fetch_sub(size);
    return false;
  }
  void release(std::size_t size) { waitingBytes.fetch_sub(size); }
};

namespace {

// Puts an answer on its stream without waiting. A closed stream loses it
// silently; a full queue, by count or by bytes, loses it with a line in the
// log.
void deliver(Stream& stream, const Answer& answer) {
  if (!stream.open) return;
  std::string event = "event: message\ndata: " + answer.text + "\n\n";
  const std::size_t size = event.size();
  if (stream.reserve(size)) {
    if (stream.events.try_send(error_code{}, std::move(event))) return;
    stream.release(size);
  }
  if (stream.open) util::logLine("Event queue full for session " + stream.id);
}

// Writes the first event, then every event put on the queue, until a write
// fails or the queue is closed.
net::awaitable<void> pumpEvents(tcp::socket& socket, Stream& stream, bool chunked,
                                std::string event) {
  co_await net::this_coro::throw_if_cancelled(false);
  for (;;) {
    error_code ec;
    if (chunked) {
      std::tie(ec, std::ignore) =
          co_await net::async_write(socket, bhttp::make_chunk(net::buffer(event)), kAwaitTuple);
    } else {
      std::tie(ec, std::ignore) =
          co_await net::async_write(socket, net::buffer(event), kAwaitTuple);
    }
    if (ec) co_return;
    std::tie(ec, event) = co_await stream.events.async_receive(kAwaitTuple);
    if (ec) co_return;
    stream.release(event.size());
  }
}

// Closes the stream as soon as its client is gone. Closing the queue, rather
// than cancelling the writer's wait on it, is what ends the writer: Asio 1.81
// leaves a buffered channel refusing every send after a cancelled receive.
net::awaitable<void> closeWhenClientGone(tcp::socket& socket, Stream& stream) {
  co_await awaitClientGone(socket);
  stream.close();
}

}  // namespace

SseTransport::SseTransport(HttpCalls& calls, std::string baseURL, std::size_t backlog)
    : calls_(calls), baseURL_(std::move(baseURL)), backlog_(backlog) {}

SseTransport::~SseTransport() = default;

net::awaitable<void> SseTransport::openStream(Exchange& ex) {
  if (ex.req.method() != bhttp::verb::get) {
    co_await respondText(ex, bhttp::status::method_not_allowed, "Method not allowed");
    co_return;
  }
  std::string id = newStreamId();
  if (id.empty()) {
    co_await respondText(ex, bhttp::status::internal_server_error, "Failed to create session ID");
    co_return;
  }
  auto stream = std::make_shared<Stream>(ex.socket.get_executor(), id, backlog_);
  addStream(stream);

  bhttp::response<bhttp::empty_body> res{bhttp::status::ok, ex.req.version()};
  res.set(bhttp::field::content_type, "text/event-stream");
  res.set(bhttp::field::cache_control, "no-cache");
  res.set(bhttp::field::connection, "keep-alive");
  res.set(bhttp::field::access_control_allow_origin, "*");
  // HTTP/1.0 has no chunks: its stream simply runs until the connection ends.
  const bool chunked = ex.req.version() >= 11;
  res.chunked(chunked);
  ex.keepAlive = false;
  bhttp::response_serializer<bhttp::empty_body> serializer(res);
  auto [ec, n] = co_await bhttp::async_write_header(ex.socket, serializer, kAwaitTuple);
  if (!ec) {
    std::string first =
        "event: endpoint\ndata: " + baseURL_ + "/message?sessionId=" + id + "\r\n\r\n";
    co_await (pumpEvents(ex.socket, *stream, chunked, std::move(first)) ||
              closeWhenClientGone(ex.socket, *stream));
  }
  stream->close();
  removeStream(id);
}

net::awaitable<void> SseTransport::postMessage(Exchange& ex) {
  if (ex.req.method() != bhttp::verb::post) {
    co_await respondRpcError(ex, -32600, "Method not allowed");
    co_return;
  }
  std::string sessionId = queryValue(splitTarget(view(ex.req.target())).query, "sessionId");
  if (sessionId.empty()) {
    co_await respondRpcError(ex, -32602, "Missing sessionId");
    co_return;
  }
  auto stream = findStream(sessionId);
  if (!stream) {
    co_await respondRpcError(ex, -32602, "Invalid session ID");
    co_return;
  }
  auto message = util::parseLeadingJson(ex.req.body());
  if (!message) {
    co_await respondRpcError(ex, -32700, "Parse error");
    co_return;
  }
  co_await respond(ex, bhttp::status::accepted, {}, {});

  Call call{stream->id, std::move(*message), [stream](Outcome outcome) {
              if (outcome.answer) deliver(*stream, *outcome.answer);
            }};
  auto dispatched = co_await calls_.dispatch(call);
  if (dispatched.kind == CallPool::Dispatch::answered && dispatched.outcome.answer) {
    deliver(*stream, *dispatched.outcome.answer);
  }
}

// A fresh version-4 UUID, or nothing when the random source fails.
std::string SseTransport::newStreamId() {
  try {
    return boost::uuids::to_string(uuids_());
  } catch (const std::exception&) {
    return {};
  }
}

void SseTransport::addStream(std::shared_ptr<Stream> stream) {
  std::lock_guard lock(streamsMu_);
  std::string id = stream->id;
  streams_.emplace(std::move(id), std::move(stream));
}

std::shared_ptr<Stream> SseTransport::findStream(const std::string& id) {
  std::lock_guard lock(streamsMu_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void SseTransport::removeStream(const std::string& id) {
  std::lock_guard lock(streamsMu_);
  streams_.erase(id);
}

}  // namespace mcp::http
