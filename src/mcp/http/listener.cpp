// The listener of HTTP mode: accepts connections, reads one request at a
// time from each, applies the guards its route declares and hands it to the
// route's handler. One io_context thread runs every socket, one coroutine per
// connection; tool calls run on the call pool, never on that thread.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cctype>
#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "mcp/http/calls.h"
#include "mcp/http/exchange.h"
#include "mcp/http/listen.h"
#include "mcp/http/serve.h"
#include "mcp/http/sse.h"
#include "mcp/http/streamable.h"
#include "mcp/http/streamable_transport.h"
#include "mcp/http/token.h"
#include "util/log.h"
#include "util/text.h"

namespace mcp::http {
namespace {

namespace bhttp = beast::http;

// What the wait for a kept-alive connection's next request reads at most.
constexpr std::size_t kFirstRead = 1024;

bool isHttpParseError(const error_code& ec) {
  return std::string_view(ec.category().name()) == "beast.http" &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

bool expectsContinue(const Request& req) {
  auto expect = req.find(bhttp::field::expect);
  return expect != req.end() && req.version() >= 11 &&
         util::equalFold(view(expect->value()), "100-continue");
}

std::string badRequest(const error_code& ec) {
  if (ec == bhttp::error::header_limit) {
    return "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
           "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
  }
  return "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\n\r\n400 Bad Request";
}

net::awaitable<void> writeRaw(tcp::socket& socket, std::string bytes) {
  co_await net::async_write(socket, net::buffer(bytes), kAwaitTuple);
}

// True when the request names no Origin, or only pages served from this
// machine.
bool fromLocalPage(const Request& req) {
  auto [begin, end] = req.equal_range(bhttp::field::origin);
  return std::all_of(begin, end, [](const auto& f) { return isLoopbackOrigin(view(f.value())); });
}

net::awaitable<void> handleHealth(Exchange& ex) {
  co_await respond(ex, bhttp::status::ok, "application/json", "{\"status\":\"ok\"}\n");
}

// Who may reach a route.
enum class Access {
  open,
  token,               // Authorization: Bearer <token>
  tokenFromLocalPage,  // the token, and no Origin but a page on this machine
};

// Whether a route reads a request body. One that does not refuses a body
// announced to it from the head, without reading it.
enum class Body { none, read };

struct Route {
  std::string_view path;
  Access access;
  Body body;
  Handler handler;
};

// ---- the server -------------------------------------------------------------

class HttpServer {
 public:
  HttpServer(net::io_context& ioc, tcp::acceptor acceptor, Server& core, std::string token,
             std::string baseURL, const HttpOptions& options)
      : ioc_(ioc),
        acceptor_(std::move(acceptor)),
        baseURL_(std::move(baseURL)),
        options_(options),
        token_(std::move(token)),
        connectionLimit_(connectionLimitWithin(options.connectionLimit)),
        shutdownTimer_(ioc),
        acceptBackoff_(ioc),
        calls_(ioc, core, {options.workers, options.callQueue}),
        sse_(calls_, baseURL_, options.streamBacklog),
        streamable_(calls_) {
    // clang-format off
    routes_ = {
        {"/health",  Access::open,               Body::none, handleHealth},
        {"/mcp",     Access::tokenFromLocalPage, Body::read, [this](Exchange& ex) { return streamable_.handle(ex); }},
        {"/sse",     Access::token,              Body::none, [this](Exchange& ex) { return sse_.openStream(ex); }},
        {"/message", Access::token,              Body::read, [this](Exchange& ex) { return sse_.postMessage(ex); }},
    };
    // clang-format on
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
    calls_.stopWaiting();
    for (Connection* c : connections_) {
      if (c->idle) c->stream.socket().close(ec);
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
  void stopWorkers() { calls_.stopWorkers(); }

 private:
  struct Connection {
    explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
    // Reads go through the stream, which holds their deadlines; what routes
    // do with the socket has none.
    beast::tcp_stream stream;
    bool idle = true;
  };

  // Keeps a connection in the table, where it entered when it was accepted,
  // for as long as its coroutine runs.
  struct Registration {
    HttpServer& server;
    Connection& connection;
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
    for (Connection* c : connections_) c->stream.socket().close(ec);
    calls_.abandon();
  }

  // Accepts until serving stops. A failed accept never ends serving: it is
  // logged and tried again after a pause that grows while failures last.
  net::awaitable<void> acceptLoop() {
    auto backoff = std::chrono::milliseconds(5);
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kAwaitTuple);
      if (stopping_) co_return;
      if (!ec && options_.acceptFault) {
        if (int fault = options_.acceptFault()) {
          socket.close(ec);
          ec = error_code(fault, net::error::get_system_category());
        }
      }
      if (!ec) {
        backoff = std::chrono::milliseconds(5);
        admit(std::move(socket));
        continue;
      }
      acceptErrors_.log("http: Accept error: " + ec.message() + "; retrying in " +
                        std::to_string(backoff.count()) + "ms");
      acceptBackoff_.expires_after(backoff);
      co_await acceptBackoff_.async_wait(kAwaitTuple);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
    }
  }

  // Serves a new connection, or closes it at once when the limit is reached.
  void admit(tcp::socket socket) {
    error_code ec;
    if (connections_.size() >= connectionLimit_) {
      socket.close(ec);
      overLimit_.log("http: " + std::to_string(connectionLimit_) +
                     " connections open; closing new connections until some end");
      return;
    }
    // Answers are small writes that must not wait for the client's delayed
    // acknowledgement of the previous one.
    socket.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_unique<Connection>(std::move(socket));
    connections_.insert(conn.get());
    net::co_spawn(ioc_, serveConnection(std::move(conn)), net::detached);
  }

  // Reads request after request and hands each to its route. The head must
  // be whole within its deadline from accept, or from its first byte on a
  // kept-alive connection; the body within its own. Once read, a request
  // has no deadline: its tool call and its event stream take what they take.
  net::awaitable<void> serveConnection(std::unique_ptr<Connection> owned) {
    Connection& conn = *owned;
    Registration registration{*this, conn};
    tcp::socket& socket = conn.stream.socket();
    // Holds a head until it is whole, and a body only piece by piece on its
    // way into the request: it never needs more than the head limit.
    boost::beast::flat_buffer buffer(options_.headLimit);
    for (bool first = true;; first = false) {
      conn.idle = true;
      if (!first && !co_await nextRequestBegins(conn.stream, buffer)) break;
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(options_.headLimit);
      parser.body_limit(options_.bodyLimit);
      conn.stream.expires_after(options_.headDeadline);
      auto [ec, n] = co_await bhttp::async_read_header(conn.stream, buffer, parser, kAwaitTuple);
      conn.idle = false;
      // A Content-Length past the limit fails the head's read once every
      // field is in: the head is whole, and it announces a body.
      bool announcesBody = ec == bhttp::error::body_limit ||
                           (!ec && (parser.chunked() || parser.content_length().value_or(0) > 0));
      if (announcesBody && !readsBody(parser.get())) {
        // Answered from the head alone: a client cannot make the server take
        // in a body that no route of its reach reads. The unread body leaves
        // the connection unusable.
        Exchange ex{socket, parser.get(), false};
        co_await refuseBody(ex);
        co_await lingerClose(socket);
        break;
      }
      if (!ec && expectsContinue(parser.get())) {
        co_await writeRaw(socket, "HTTP/1.1 100 Continue\r\n\r\n");
      }
      if (!ec) {
        conn.stream.expires_after(options_.bodyDeadline);
        std::tie(ec, n) = co_await bhttp::async_read(conn.stream, buffer, parser, kAwaitTuple);
      }
      conn.stream.expires_never();
      Exchange ex{socket, parser.get(), false};
      if (ec == bhttp::error::body_limit) {
        co_await respondText(ex, bhttp::status::payload_too_large, "request body too large");
        co_await lingerClose(socket);
        break;
      }
      if (ec) {
        // A deadline that passed has closed the socket already.
        if (isHttpParseError(ec)) {
          co_await writeRaw(socket, badRequest(ec));
          co_await lingerClose(socket);
        }
        break;
      }
      ex.keepAlive = parser.get().keep_alive() && !stopping_;
      co_await route(ex);
      if (!ex.keepAlive || stopping_) break;
    }
    error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    socket.close(ec);
  }

  // Waits, up to the idle limit, for the first bytes of a kept-alive
  // connection's next request; false when the connection ends first.
  net::awaitable<bool> nextRequestBegins(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
    if (buffer.size() > 0) co_return true;  // sent along with the last one
    stream.expires_after(options_.idleLimit);
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kFirstRead), kAwaitTuple);
    buffer.commit(n);
    co_return !ec;
  }

  // True when the request's route reads a body and its guards let the
  // request through.
  bool readsBody(const Request& req) const {
    const Route* r = findRoute(req);
    return r && r->body == Body::read && passesGuards(*r, req);
  }

  // Answers a request whose announced body is not read: its route's guards
  // refuse it, or else 413.
  net::awaitable<void> refuseBody(Exchange& ex) {
    const Route* r = findRoute(ex.req);
    if (r && co_await refusedByGuards(ex, *r)) co_return;
    co_await respondText(ex, bhttp::status::payload_too_large, "request body not accepted");
  }

  bool passesGuards(const Route& r, const Request& req) const {
    if (r.access == Access::tokenFromLocalPage && !fromLocalPage(req)) return false;
    return r.access == Access::open || holdsToken(req);
  }

  // Answers for the route's guards when they refuse the request: a foreign
  // page gets 403, a request without the token 401. True when they did.
  net::awaitable<bool> refusedByGuards(Exchange& ex, const Route& r) {
    if (r.access == Access::tokenFromLocalPage && !fromLocalPage(ex.req)) {
      co_await respondRpcError(ex, -32000, "Forbidden: Origin not allowed",
                               bhttp::status::forbidden);
      co_return true;
    }
    if (r.access != Access::open && !holdsToken(ex.req)) {
      co_await respondText(ex, bhttp::status::unauthorized, "unauthorized");
      co_return true;
    }
    co_return false;
  }

  bool holdsToken(const Request& req) const {
    return carriesToken(firstValue(req, bhttp::field::authorization), token_);
  }

  const Route* findRoute(const Request& req) const {
    std::string_view path = splitTarget(view(req.target())).path;
    for (const auto& r : routes_) {
      if (path == r.path) return &r;
    }
    return nullptr;
  }

  // Hands the request to its route's handler once the route's guards let it
  // through.
  net::awaitable<void> route(Exchange& ex) {
    const Route* r = findRoute(ex.req);
    if (!r) {
      co_await respondText(ex, bhttp::status::not_found, "404 page not found");
      co_return;
    }
    if (co_await refusedByGuards(ex, *r)) co_return;
    co_await r->handler(ex);
  }

  net::io_context& ioc_;
  tcp::acceptor acceptor_;
  const std::string baseURL_;
  const HttpOptions options_;
  const std::string token_;
  const std::size_t connectionLimit_;
  std::vector<Route> routes_;

  // io-thread state.
  std::unordered_set<Connection*> connections_;
  bool stopping_ = false;
  util::Status result_;
  net::steady_timer shutdownTimer_;
  net::steady_timer acceptBackoff_;
  LogThrottle acceptErrors_;
  LogThrottle overLimit_;

  HttpCalls calls_;  // after the state its workers' callbacks reach
  SseTransport sse_;
  StreamableTransport streamable_;
};

}  // namespace

util::Status startHTTP(util::StopToken ctx, Server& core, const HttpOptions& options) {
  if (options.port.empty() || options.port == "0") {
    return util::Error{"port must be a non-zero value (got " + util::quote(options.port) + ")"};
  }
  auto token = resolveToken(options.token);
  if (!token) return util::Error{"failed to prepare auth token: " + token.error().message};

  net::io_context ioc(1);
  auto acceptor = listenLoopback(ioc, options.port);
  if (!acceptor)
    return util::Error{"failed to bind port " + options.port + ": " + acceptor.error().message};
  tcp::endpoint local = acceptor->local_endpoint();
  std::string baseURL =
      "http://" + local.address().to_string() + ":" + std::to_string(local.port());

  HttpServer server(ioc, std::move(*acceptor), core, std::move(*token), baseURL, options);
  util::plainLine("corvan-core MCP server listening on " + baseURL);
  if (options.onListening) options.onListening(baseURL);
  server.start();
  {
    util::StopCallback onStop(ctx, [&] { net::post(ioc, [&] { server.shutdown(); }); });
    ioc.run();
  }
  server.stopWorkers();
  return server.result();
}

}  // namespace mcp::http
