// MCP over HTTP, in two transports. HTTP with Server-Sent Events: GET /sse
// opens a stream whose first event names the URL to post messages to; POST
// /message hands one message to the protocol core and its answer comes back
// as an event on that stream. Streamable HTTP: POST /mcp hands one message to
// the core and its answer is the response, inside a session that the
// initialize answer opens.
//
// Threads: one io_context thread runs every socket (one coroutine per
// connection, one writer per open stream). Tool calls block on the network, so
// they run on a fixed pool of workers; everything else the core answers from
// memory, so it is answered on the io thread. Answers reach a stream's writer
// only through its event queue, and a waiting POST /mcp only through its reply
// slot; neither blocks the producer.
#include "mcp/http.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cctype>
#include <climits>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "mcp/server.h"
#include "mcp/streamable.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"

namespace mcp {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using net::ip::tcp;
using net::experimental::awaitable_operators::operator||;

constexpr auto kAwaitTuple = net::as_tuple(net::use_awaitable);
constexpr std::size_t kEventQueue = 100;
constexpr std::uint32_t kHeaderLimit = 1 << 20;
// Open Streamable HTTP sessions kept; past this the least recently used ends.
constexpr std::size_t kSessionLimit = 10000;
constexpr std::string_view kSessionHeader = "Mcp-Session-Id";
constexpr std::string_view kVersionHeader = "MCP-Protocol-Version";

using Request = http::request<http::string_body>;
using EventQueue = net::experimental::concurrent_channel<void(error_code, std::string)>;

std::string_view view(boost::beast::string_view s) {
  return {s.data(), s.size()};
}

// ---- the open event streams -------------------------------------------------

// One open GET /sse response: its id, and the queue its writer drains.
struct Stream {
  Stream(const net::any_io_executor& ex, std::string streamId)
      : id(std::move(streamId)), events(ex, kEventQueue) {}

  const std::string id;
  EventQueue events;
  std::atomic<bool> open{true};

  void close() {
    open = false;
    events.close();
  }
};

// Puts an answer on its stream without waiting. A closed stream loses it
// silently; a full queue loses it with a line in the log.
void deliver(Stream& stream, const std::string& answer) {
  if (!stream.open) return;
  if (stream.events.try_send(error_code{}, "event: message\ndata: " + answer + "\n\n")) return;
  if (stream.open) util::logLine("Event queue full for session " + stream.id);
}

// What handling one message produced: its answer, if it gets one, or a
// failure of the handling itself.
struct Outcome {
  bool failed = false;
  std::optional<std::string> answer;
};

// A message accepted by POST /message or POST /mcp: handled for `session`
// (the scope of its cancellations), the outcome handed to `done`.
struct Call {
  std::string session;
  boost::json::value message;
  std::function<void(Outcome)> done;
};

// Where a worker leaves the outcome of a call that a POST /mcp waits for.
using ReplySlot = net::experimental::concurrent_channel<void(error_code, Outcome)>;

// Runs tool calls on a fixed set of threads. At most `capacity` calls wait;
// when tryPush finds the queue full, `onRoom` runs once a call leaves it.
class CallPool {
 public:
  CallPool(std::size_t workers, std::size_t capacity, std::function<void(const Call&)> run,
           std::function<void()> onRoom)
      : capacity_(std::max<std::size_t>(capacity, 1)),
        run_(std::move(run)),
        onRoom_(std::move(onRoom)) {
    for (std::size_t i = 0; i < std::max<std::size_t>(workers, 1); ++i)
      threads_.emplace_back([this] { work(); });
  }
  ~CallPool() { stop(); }
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  // Takes the call when there is room; otherwise leaves it and asks for onRoom.
  bool tryPush(Call& call) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return true;  // dropped: nothing will run it any more
      if (queue_.size() >= capacity_) {
        roomWanted_ = true;
        return false;
      }
      queue_.push_back(std::move(call));
    }
    ready_.notify_one();
    return true;
  }

  // Drops the calls still waiting and waits for the running ones.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      queue_.clear();
    }
    ready_.notify_all();
    threads_.clear();
  }

 private:
  void work() {
    for (;;) {
      Call call;
      bool wakeWaiters = false;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
        if (queue_.empty()) return;
        call = std::move(queue_.front());
        queue_.pop_front();
        wakeWaiters = std::exchange(roomWanted_, false);
      }
      if (wakeWaiters) onRoom_();
      run_(call);
    }
  }

  std::size_t capacity_;
  std::function<void(const Call&)> run_;
  std::function<void()> onRoom_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Call> queue_;
  bool stopped_ = false;
  bool roomWanted_ = false;
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

// ---- requests and answers ---------------------------------------------------

// One request read from a connection, and whether the connection stays open.
struct Exchange {
  tcp::socket& socket;
  Request& req;
  bool keepAlive;
};

using Handler = std::function<net::awaitable<void>(Exchange&)>;
using Response = http::response<http::string_body>;

Response makeResponse(const Exchange& ex, http::status status, std::string_view contentType,
                      std::string body) {
  Response res{status, ex.req.version()};
  if (!contentType.empty()) res.set(http::field::content_type, contentType);
  res.body() = std::move(body);
  return res;
}

net::awaitable<void> send(Exchange& ex, Response& res) {
  res.keep_alive(ex.keepAlive);
  res.prepare_payload();
  error_code ec;
  if (ex.req.method() == http::verb::head) {
    http::response_serializer<http::string_body> headOnly(res);
    std::tie(ec, std::ignore) = co_await http::async_write_header(ex.socket, headOnly, kAwaitTuple);
  } else {
    std::tie(ec, std::ignore) = co_await http::async_write(ex.socket, res, kAwaitTuple);
  }
  if (ec) ex.keepAlive = false;
}

net::awaitable<void> respond(Exchange& ex, http::status status, std::string_view contentType,
                             std::string body) {
  Response res = makeResponse(ex, status, contentType, std::move(body));
  co_await send(ex, res);
}

net::awaitable<void> respondText(Exchange& ex, http::status status, std::string_view text) {
  co_await respond(ex, status, "text/plain; charset=utf-8", std::string(text) + "\n");
}

// A JSON-RPC error addressed to no request, the body of HTTP-level refusals.
std::string rpcErrorBody(int code, std::string_view message) {
  util::JsonWriter w;
  w.beginObject().key("jsonrpc").string("2.0").key("id").null();
  w.key("error").beginObject().key("code").integer(code).key("message").string(message);
  w.endObject().endObject();
  return w.text() + "\n";
}

net::awaitable<void> respondRpcError(Exchange& ex, int code, std::string_view message,
                                     http::status status = http::status::bad_request) {
  co_await respond(ex, status, "application/json", rpcErrorBody(code, message));
}

// The first value of a header, empty when it is absent.
std::string_view firstValue(const Request& req, std::string_view name) {
  auto it = req.find(name);
  return it == req.end() ? std::string_view() : view(it->value());
}

// Every value of a header, joined with commas as one list.
std::string joinedValues(const Request& req, http::field name) {
  std::string joined;
  auto [begin, end] = req.equal_range(name);
  for (auto it = begin; it != end; ++it) {
    if (!joined.empty()) joined += ",";
    joined += view(it->value());
  }
  return joined;
}

// The path and query of a request target; an absolute-form target
// (http://host/path) counts by its path.
struct Target {
  std::string_view path;
  std::string_view query;
};

Target splitTarget(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.starts_with(scheme)) {
      auto slash = target.find('/', scheme.size());
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      break;
    }
  }
  auto q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes a query component: "+" is a blank, %XX a byte; a bad escape fails.
std::optional<std::string> unescapeQuery(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The first value of `name` in a query string, empty when there is none.
// Pairs holding ";" or a bad escape are skipped.
std::string queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto key = unescapeQuery(pair.substr(0, eq));
    if (!key || *key != name) continue;
    auto value =
        unescapeQuery(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (value) return *value;
  }
  return {};
}

// Equal bytes, in a time that depends on the lengths only.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

// The first Authorization value, less one leading "Bearer ", must be the token.
bool carriesToken(const Request& req, std::string_view token) {
  std::string_view given;
  if (auto it = req.find(http::field::authorization); it != req.end()) given = view(it->value());
  if (given.starts_with("Bearer ")) given.remove_prefix(7);
  return constantTimeEqual(given, token);
}

net::awaitable<void> admit(Exchange& ex, const std::string& token, const Handler& next) {
  if (!carriesToken(ex.req, token)) {
    co_await respondText(ex, http::status::unauthorized, "unauthorized");
    co_return;
  }
  co_await next(ex);
}

// Lets a request reach `next` only with the right token. The handler returned
// must outlive the requests it serves (the router holds it for good).
Handler tokenMiddleware(std::string token, Handler next) {
  return [token = std::move(token), next = std::move(next)](Exchange& ex) {
    return admit(ex, token, next);
  };
}

net::awaitable<void> guardOrigin(Exchange& ex, const Handler& next) {
  auto [begin, end] = ex.req.equal_range(http::field::origin);
  for (auto it = begin; it != end; ++it) {
    if (!isLoopbackOrigin(view(it->value()))) {
      co_await respondRpcError(ex, -32000, "Forbidden: Origin not allowed",
                               http::status::forbidden);
      co_return;
    }
  }
  co_await next(ex);
}

// Lets a request reach `next` only when it names no Origin or a page served
// from this machine. The handler returned must outlive its requests.
Handler originGuard(Handler next) {
  return [next = std::move(next)](Exchange& ex) { return guardOrigin(ex, next); };
}

net::awaitable<void> handleHealth(Exchange& ex) {
  co_await respond(ex, http::status::ok, "application/json", "{\"status\":\"ok\"}\n");
}

// ---- the event stream's two halves ------------------------------------------

// Writes the first event, then every event put on the queue, until a write
// fails or the queue is closed.
net::awaitable<void> pumpEvents(tcp::socket& socket, Stream& stream, bool chunked,
                                std::string event) {
  co_await net::this_coro::throw_if_cancelled(false);
  for (;;) {
    error_code ec;
    if (chunked) {
      std::tie(ec, std::ignore) =
          co_await net::async_write(socket, http::make_chunk(net::buffer(event)), kAwaitTuple);
    } else {
      std::tie(ec, std::ignore) =
          co_await net::async_write(socket, net::buffer(event), kAwaitTuple);
    }
    if (ec) co_return;
    std::tie(ec, event) = co_await stream.events.async_receive(kAwaitTuple);
    if (ec) co_return;
  }
}

// Ends when the client closes the connection (or it fails). Whatever the
// client sends on a stream's connection is read and ignored.
net::awaitable<void> awaitClientGone(tcp::socket& socket) {
  co_await net::this_coro::throw_if_cancelled(false);
  char scratch[256];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(net::buffer(scratch), kAwaitTuple);
    if (ec) co_return;
  }
}

// Closes the stream as soon as its client is gone. Closing the queue, rather
// than cancelling the writer's wait on it, is what ends the writer: Asio 1.81
// leaves a buffered channel refusing every send after a cancelled receive.
net::awaitable<void> closeWhenClientGone(tcp::socket& socket, Stream& stream) {
  co_await awaitClientGone(socket);
  stream.close();
}

net::awaitable<void> sleepFor(std::chrono::milliseconds duration) {
  co_await net::this_coro::throw_if_cancelled(false);
  net::steady_timer timer(co_await net::this_coro::executor, duration);
  co_await timer.async_wait(kAwaitTuple);
}

// Ends a connection whose request body was left unread: closing it at once
// would reset it and could destroy the answer before the client reads it.
net::awaitable<void> lingerClose(tcp::socket& socket) {
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  co_await (awaitClientGone(socket) || sleepFor(std::chrono::seconds(1)));
}

// ---- listening --------------------------------------------------------------

// The port number that `port` names: decimal digits up to 65535, or the name
// of a TCP service ("http").
util::Result<unsigned short> portNumber(net::io_context& ioc, const std::string& port) {
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned long n = 0;
    for (char c : port) {
      n = n * 10 + static_cast<unsigned long>(c - '0');
      if (n > 65535) return util::Error{"invalid port"};
    }
    return static_cast<unsigned short>(n);
  }
  bool isName = std::isalpha(static_cast<unsigned char>(port[0])) &&
                std::all_of(port.begin(), port.end(), [](char c) {
                  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
                });
  if (isName) {
    error_code ec;
    tcp::resolver resolver(ioc);
    auto found = resolver.resolve("127.0.0.1", port, tcp::resolver::numeric_host, ec);
    if (!ec && !found.empty()) return found.begin()->endpoint().port();
  }
  return util::Error{"unknown port"};
}

util::Result<tcp::acceptor> listenLoopback(net::io_context& ioc, const std::string& port) {
  const std::string where = "listen tcp 127.0.0.1:" + port + ": ";
  auto number = portNumber(ioc, port);
  if (!number) return util::Error{where + number.error().message};
  tcp::endpoint endpoint(net::ip::address_v4::loopback(), *number);
  error_code ec;
  tcp::acceptor acceptor(ioc);
  if (acceptor.open(endpoint.protocol(), ec); ec)
    return util::Error{where + "socket: " + ec.message()};
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec); ec) return util::Error{where + "bind: " + ec.message()};
  if (acceptor.listen(net::socket_base::max_listen_connections, ec); ec) {
    return util::Error{where + "listen: " + ec.message()};
  }
  return acceptor;
}

// Each open stream holds a descriptor; lift the soft limit (256 on macOS,
// often 1024 on Linux) to what the system allows, so a thousand streams fit.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  rlimit wanted = limit;
  wanted.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &wanted) == 0) return;
#ifdef OPEN_MAX
  wanted.rlim_cur = std::min<rlim_t>(limit.rlim_max, OPEN_MAX);
  if (wanted.rlim_cur > limit.rlim_cur) ::setrlimit(RLIMIT_NOFILE, &wanted);
#endif
}

// Accept failures that pass when descriptors or memory free up.
bool isTemporary(const error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
         ec == net::error::no_memory || ec == net::error::connection_aborted ||
         ec == net::error::try_again || ec == net::error::interrupted || ec.value() == ENFILE;
}

bool isHttpParseError(const error_code& ec) {
  return std::string_view(ec.category().name()) == "beast.http" &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// ---- the server -------------------------------------------------------------

class HttpServer {
  struct Route {
    std::string path;
    bool needsToken;  // its handler sits behind tokenMiddleware
    Handler handler;
  };

 public:
  HttpServer(net::io_context& ioc, tcp::acceptor acceptor, Server& core, std::string token,
             std::string baseURL, const HttpOptions& options)
      : ioc_(ioc),
        acceptor_(std::move(acceptor)),
        core_(core),
        baseURL_(std::move(baseURL)),
        options_(options),
        token_(std::move(token)),
        shutdownTimer_(ioc),
        roomTimer_(ioc, net::steady_timer::time_point::max()),
        acceptBackoff_(ioc),
        pool_(
            options.workers, options.callQueue, [this](const Call& call) { answer(call); },
            [this] { net::post(ioc_, [this] { roomTimer_.cancel(); }); }) {
    routes_.push_back({"/health", false, handleHealth});
    routes_.push_back({"/mcp", true, originGuard(tokenMiddleware(token_, [this](Exchange& ex) {
                         return handleMcp(ex);
                       }))});
    routes_.push_back(
        {"/sse", true, tokenMiddleware(token_, [this](Exchange& ex) { return handleEvents(ex); })});
    routes_.push_back({"/message", true, tokenMiddleware(token_, [this](Exchange& ex) {
                         return handleMessage(ex);
                       })});
  }

  void start() { net::co_spawn(ioc_, acceptLoop(), net::detached); }

  // Stops accepting, closes idle connections and lets busy ones finish;
  // what is still open when the limit passes is closed and reported.
  void shutdown() {
    if (stopping_) return;
    stopping_ = true;
    error_code ec;
    acceptor_.close(ec);
    acceptBackoff_.cancel();
    roomTimer_.cancel();
    for (Connection* c : connections_) {
      if (c->idle) c->socket.close(ec);
    }
    if (connections_.empty()) return;
    shutdownTimer_.expires_after(options_.shutdownLimit);
    shutdownTimer_.async_wait([this](error_code waitEc) {
      if (waitEc) return;
      fail(util::Error{"http server shutdown: open connections still busy after " +
                       std::to_string(options_.shutdownLimit.count()) + "ms"});
    });
  }

  util::Status result() const { return result_; }

  // Waits for the tool calls that are running; the io thread must be done.
  void stopWorkers() { pool_.stop(); }

 private:
  struct Connection {
    tcp::socket socket;
    bool idle = true;
  };

  // Keeps a connection in the table for as long as its coroutine runs.
  struct Registration {
    HttpServer& server;
    Connection& connection;
    Registration(HttpServer& s, Connection& c) : server(s), connection(c) {
      server.connections_.insert(&connection);
    }
    ~Registration() {
      server.connections_.erase(&connection);
      if (server.stopping_ && server.connections_.empty()) server.shutdownTimer_.cancel();
    }
  };

  // Ends serving with a failure: everything still open is closed.
  void fail(util::Error error) {
    if (result_) result_ = std::move(error);
    stopping_ = true;
    error_code ec;
    acceptor_.close(ec);
    acceptBackoff_.cancel();
    roomTimer_.cancel();
    for (Connection* c : connections_) c->socket.close(ec);
    for (ReplySlot* slot : pendingReplies_) slot->close();
  }

  net::awaitable<void> acceptLoop() {
    auto backoff = std::chrono::milliseconds(5);
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kAwaitTuple);
      if (stopping_) co_return;
      if (!ec) {
        backoff = std::chrono::milliseconds(5);
        net::co_spawn(ioc_, serveConnection(std::move(socket)), net::detached);
        continue;
      }
      if (!isTemporary(ec)) {
        fail(util::Error{"accept tcp " + baseURL_.substr(7) + ": " + ec.message()});
        co_return;
      }
      util::logLine("http: Accept error: " + ec.message() + "; retrying in " +
                    std::to_string(backoff.count()) + "ms");
      acceptBackoff_.expires_after(backoff);
      co_await acceptBackoff_.async_wait(kAwaitTuple);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
    }
  }

  net::awaitable<void> serveConnection(tcp::socket socket) {
    Connection conn{std::move(socket)};
    Registration registration(*this, conn);
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(options_.bodyLimit);
      conn.idle = true;
      auto [ec, n] = co_await http::async_read_header(conn.socket, buffer, parser, kAwaitTuple);
      conn.idle = false;
      // A Content-Length past the limit fails the head's read once every
      // field is in: the head is whole, and it announces a body.
      bool announcesBody = ec == http::error::body_limit ||
                           (!ec && (parser.chunked() || parser.content_length().value_or(0) > 0));
      if (announcesBody && refusedBeforeBody(parser.get())) {
        // Answered from the head alone (401, or 403 for a foreign Origin on
        // /mcp): a client without the token cannot make the server take in a
        // body. The unread body leaves the connection unusable.
        Exchange ex{conn.socket, parser.get(), false};
        co_await route(ex);
        co_await lingerClose(conn.socket);
        break;
      }
      if (!ec && expectsContinue(parser.get())) {
        co_await writeRaw(conn.socket, "HTTP/1.1 100 Continue\r\n\r\n");
      }
      if (!ec) {
        std::tie(ec, n) = co_await http::async_read(conn.socket, buffer, parser, kAwaitTuple);
      }
      Exchange ex{conn.socket, parser.get(), false};
      if (ec == http::error::body_limit) {
        co_await respondText(ex, http::status::payload_too_large, "request body too large");
        co_await lingerClose(conn.socket);
        break;
      }
      if (ec) {
        if (isHttpParseError(ec)) co_await writeRaw(conn.socket, badRequest(ec));
        break;
      }
      ex.keepAlive = parser.get().keep_alive() && !stopping_;
      co_await route(ex);
      if (!ex.keepAlive || stopping_) break;
    }
    error_code ec;
    conn.socket.shutdown(tcp::socket::shutdown_send, ec);
    conn.socket.close(ec);
  }

  // A request for a route behind the token that does not carry it.
  bool refusedBeforeBody(const Request& req) const {
    const Route* r = findRoute(req);
    return r && r->needsToken && !carriesToken(req, token_);
  }

  const Route* findRoute(const Request& req) const {
    std::string_view path = splitTarget(view(req.target())).path;
    for (const auto& r : routes_) {
      if (path == r.path) return &r;
    }
    return nullptr;
  }

  static bool expectsContinue(const Request& req) {
    auto expect = req.find(http::field::expect);
    return expect != req.end() && req.version() >= 11 &&
           util::equalFold(view(expect->value()), "100-continue");
  }

  static std::string badRequest(const error_code& ec) {
    if (ec == http::error::header_limit) {
      return "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
             "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
    }
    return "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
           "Connection: close\r\n\r\n400 Bad Request";
  }

  static net::awaitable<void> writeRaw(tcp::socket& socket, std::string bytes) {
    co_await net::async_write(socket, net::buffer(bytes), kAwaitTuple);
  }

  net::awaitable<void> route(Exchange& ex) {
    if (const Route* r = findRoute(ex.req)) {
      co_await r->handler(ex);
      co_return;
    }
    co_await respondText(ex, http::status::not_found, "404 page not found");
  }

  // GET /sse: the stream lives until the client goes away.
  net::awaitable<void> handleEvents(Exchange& ex) {
    if (ex.req.method() != http::verb::get) {
      co_await respondText(ex, http::status::method_not_allowed, "Method not allowed");
      co_return;
    }
    std::string id = newStreamId();
    if (id.empty()) {
      co_await respondText(ex, http::status::internal_server_error, "Failed to create session ID");
      co_return;
    }
    auto stream = std::make_shared<Stream>(ex.socket.get_executor(), id);
    addStream(stream);

    http::response<http::empty_body> res{http::status::ok, ex.req.version()};
    res.set(http::field::content_type, "text/event-stream");
    res.set(http::field::cache_control, "no-cache");
    res.set(http::field::connection, "keep-alive");
    res.set(http::field::access_control_allow_origin, "*");
    // HTTP/1.0 has no chunks: its stream simply runs until the connection ends.
    const bool chunked = ex.req.version() >= 11;
    res.chunked(chunked);
    ex.keepAlive = false;
    http::response_serializer<http::empty_body> serializer(res);
    auto [ec, n] = co_await http::async_write_header(ex.socket, serializer, kAwaitTuple);
    if (!ec) {
      std::string first =
          "event: endpoint\ndata: " + baseURL_ + "/message?sessionId=" + id + "\r\n\r\n";
      co_await (pumpEvents(ex.socket, *stream, chunked, std::move(first)) ||
                closeWhenClientGone(ex.socket, *stream));
    }
    stream->close();
    removeStream(id);
  }

  // A fresh version-4 UUID, or nothing when the random source fails.
  std::string newStreamId() {
    try {
      return boost::uuids::to_string(uuids_());
    } catch (const std::exception&) {
      return {};
    }
  }

  // POST /message?sessionId=...: accepted at once, answered on the stream.
  net::awaitable<void> handleMessage(Exchange& ex) {
    if (ex.req.method() != http::verb::post) {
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
    co_await respond(ex, http::status::accepted, {}, {});

    std::string session = stream->id;
    Call call{std::move(session), std::move(*message), [stream](Outcome outcome) {
                if (outcome.answer) deliver(*stream, *outcome.answer);
              }};
    if (!Server::isToolCall(call.message)) {
      net::post(ioc_, [this, call = std::move(call)] { answer(call); });
      co_return;
    }
    co_await pushToWorkers(call);
  }

  // When every worker is busy and the queue is full, the posting connection
  // waits (reading nothing more) until a worker takes a call. False when
  // serving stopped meanwhile.
  net::awaitable<bool> pushToWorkers(Call& call) {
    while (!pool_.tryPush(call)) {
      co_await roomTimer_.async_wait(kAwaitTuple);
      if (stopping_) co_return false;
    }
    co_return true;
  }

  // Runs on a worker or, for messages that run no tool, on the io thread.
  void answer(const Call& call) noexcept {
    Outcome outcome;
    try {
      outcome.answer = core_.handle(call.message, call.session);
    } catch (const std::exception& e) {
      util::logLine(std::string("Error handling message: ") + e.what());
      outcome.failed = true;
    }
    try {
      call.done(std::move(outcome));
    } catch (const std::exception& e) {
      util::logLine(std::string("Error handling message: ") + e.what());
    }
  }

  // ---- Streamable HTTP (/mcp) -----------------------------------------------

  net::awaitable<void> handleMcp(Exchange& ex) {
    if (ex.req.method() == http::verb::post) {
      co_await postMcp(ex);
    } else if (ex.req.method() == http::verb::delete_) {
      co_await deleteMcp(ex);
    } else {
      // No stream of server-initiated messages is offered: the server sends
      // no requests or notifications of its own.
      Response res = makeResponse(ex, http::status::method_not_allowed, "application/json",
                                  rpcErrorBody(-32000, "Method not allowed"));
      res.set(http::field::allow, "POST, DELETE");
      co_await send(ex, res);
    }
  }

  // POST /mcp: one message in; its answer, if it gets one, is the response.
  net::awaitable<void> postMcp(Exchange& ex) {
    const AnswerFraming framing = answerFraming(joinedValues(ex.req, http::field::accept));
    if (framing == AnswerFraming::unacceptable) {
      co_await respondRpcError(
          ex, -32000, "Not Acceptable: Client must accept application/json or text/event-stream",
          http::status::not_acceptable);
      co_return;
    }
    auto message = util::parseLeadingJson(ex.req.body());
    if (!message) {
      co_await respondRpcError(ex, -32700, "Parse error");
      co_return;
    }
    std::string session(firstValue(ex.req, kSessionHeader));
    const bool initialize = isInitializeRequest(*message);
    const bool opening = initialize && session.empty();
    if (opening) {
      session = sessions_.open();
      if (session.empty()) {
        co_await respondRpcError(ex, -32603, "Failed to create session ID",
                                 http::status::internal_server_error);
        co_return;
      }
    } else if (!co_await admitToSession(ex, session, !initialize)) {
      co_return;
    }

    std::optional<Outcome> outcome = co_await handleInSession(session, std::move(*message));
    if (!outcome) co_return;  // serving stopped first
    const bool opened =
        opening && !outcome->failed && outcome->answer && isSuccessAnswer(*outcome->answer);
    if (opening && !opened) sessions_.close(session);
    // Named, not a temporary inside co_await: GCC 12 destroys such a
    // conditional's temporary twice.
    std::string openedSession = opened ? session : std::string();
    co_await respondMcp(ex, framing, *outcome, openedSession);
  }

  // DELETE /mcp: ends the session named.
  net::awaitable<void> deleteMcp(Exchange& ex) {
    std::string session(firstValue(ex.req, kSessionHeader));
    if (!co_await admitToSession(ex, session, true)) co_return;
    sessions_.close(session);
    co_await respond(ex, http::status::no_content, {}, {});
  }

  // Lets a request in an open session through, else answers it: 400 without
  // a session id, 404 for one that is not open (the client then initializes
  // again), 400 for a protocol revision that is not supported.
  net::awaitable<bool> admitToSession(Exchange& ex, const std::string& session, bool checkVersion) {
    if (session.empty()) {
      co_await respondRpcError(ex, -32000, "Bad Request: Mcp-Session-Id header is required");
      co_return false;
    }
    if (!sessions_.use(session)) {
      co_await respondRpcError(ex, -32001, "Session not found", http::status::not_found);
      co_return false;
    }
    auto version = ex.req.find(kVersionHeader);
    if (checkVersion && version != ex.req.end() &&
        !isSupportedProtocolVersion(view(version->value()))) {
      std::string message =
          "Bad Request: Unsupported protocol version: " + std::string(view(version->value()));
      co_await respondRpcError(ex, -32000, message);
      co_return false;
    }
    co_return true;
  }

  // Handles the message for the session: a tool call on the workers, the
  // rest at once. Empty when serving stops before a worker is done.
  net::awaitable<std::optional<Outcome>> handleInSession(std::string session,
                                                         boost::json::value message) {
    if (!Server::isToolCall(message)) {
      Outcome outcome;
      answer(Call{std::move(session), std::move(message),
                  [&outcome](Outcome o) { outcome = std::move(o); }});
      co_return outcome;
    }
    auto slot = std::make_shared<ReplySlot>(ioc_.get_executor(), 1);
    Call call{std::move(session), std::move(message),
              [slot](Outcome o) { slot->try_send(error_code{}, std::move(o)); }};
    if (!co_await pushToWorkers(call) || !result_) co_return std::nullopt;
    pendingReplies_.insert(slot.get());
    auto [ec, outcome] = co_await slot->async_receive(kAwaitTuple);
    pendingReplies_.erase(slot.get());
    if (ec) co_return std::nullopt;
    co_return std::move(outcome);
  }

  // The answer to a request is the response, as JSON or as an event stream
  // of that one answer; a message that gets no answer is accepted with 202;
  // a malformed one is refused with the core's error.
  net::awaitable<void> respondMcp(Exchange& ex, AnswerFraming framing, const Outcome& outcome,
                                  const std::string& openedSession) {
    if (outcome.failed) {
      co_await respondRpcError(ex, -32603, "Internal error", http::status::internal_server_error);
      co_return;
    }
    if (!outcome.answer) {
      co_await respond(ex, http::status::accepted, {}, {});
      co_return;
    }
    const std::string& answer = *outcome.answer;
    if (isUnaddressedAnswer(answer)) {
      co_await respond(ex, http::status::bad_request, "application/json", answer);
      co_return;
    }
    Response res = framing == AnswerFraming::json
                       ? makeResponse(ex, http::status::ok, "application/json", answer)
                       : makeResponse(ex, http::status::ok, "text/event-stream",
                                      "event: message\ndata: " + answer + "\n\n");
    if (framing == AnswerFraming::eventStream) res.set(http::field::cache_control, "no-cache");
    if (!openedSession.empty()) res.set(kSessionHeader, openedSession);
    co_await send(ex, res);
  }

  void addStream(std::shared_ptr<Stream> stream) {
    std::lock_guard lock(streamsMu_);
    std::string id = stream->id;
    streams_.emplace(std::move(id), std::move(stream));
  }

  std::shared_ptr<Stream> findStream(const std::string& id) {
    std::lock_guard lock(streamsMu_);
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  void removeStream(const std::string& id) {
    std::lock_guard lock(streamsMu_);
    streams_.erase(id);
  }

  net::io_context& ioc_;
  tcp::acceptor acceptor_;
  Server& core_;
  const std::string baseURL_;
  const HttpOptions options_;
  const std::string token_;
  std::vector<Route> routes_;

  boost::uuids::random_generator uuids_;  // used on the io thread only
  std::mutex streamsMu_;
  std::unordered_map<std::string, std::shared_ptr<Stream>> streams_;
  StreamableSessions sessions_{kSessionLimit};

  // io-thread state.
  std::unordered_set<Connection*> connections_;
  std::unordered_set<ReplySlot*> pendingReplies_;  // POST /mcp waiting for a worker
  bool stopping_ = false;
  util::Status result_;
  net::steady_timer shutdownTimer_;
  net::steady_timer roomTimer_;  // never expires; cancelled when the pool has room
  net::steady_timer acceptBackoff_;

  CallPool pool_;  // last: its workers stop before the rest goes
};

}  // namespace

util::Status startHTTP(std::stop_token ctx, Server& server, const Config& cfg) {
  return serveHTTP(std::move(ctx), server, cfg, HttpOptions{});
}

util::Status serveHTTP(std::stop_token ctx, Server& server, const Config& cfg,
                       const HttpOptions& options) {
  if (cfg.Port.empty() || cfg.Port == "0") {
    return util::Error{"port must be a non-zero value (got " + util::quote(cfg.Port) + ")"};
  }
  auto token = resolveToken(cfg.Token);
  if (!token) return util::Error{"failed to prepare auth token: " + token.error().message};

  net::io_context ioc(1);
  auto acceptor = listenLoopback(ioc, cfg.Port);
  if (!acceptor)
    return util::Error{"failed to bind port " + cfg.Port + ": " + acceptor.error().message};
  raiseOpenFileLimit();
  tcp::endpoint local = acceptor->local_endpoint();
  std::string baseURL =
      "http://" + local.address().to_string() + ":" + std::to_string(local.port());

  HttpServer http(ioc, std::move(*acceptor), server, std::move(*token), baseURL, options);
  util::plainLine("corvan-core MCP server listening on " + baseURL);
  if (options.onListening) options.onListening(baseURL);
  http.start();
  {
    std::stop_callback onStop(ctx, [&] { net::post(ioc, [&] { http.shutdown(); }); });
    ioc.run();
  }
  http.stopWorkers();
  return http.result();
}

}  // namespace mcp
