// The listener of HTTP mode: accepts connections, reads one request at a
// time from each, applies the guards its route declares and hands it to the
// route's handler. One io_context thread runs every socket, one coroutine per
// connection; tool calls run on the call pool, never on that thread.
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cctype>
#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "mcp/http/calls.h"
#include "mcp/http/exchange.h"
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

constexpr std::uint32_t kHeaderLimit = 1 << 20;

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

struct Route {
  std::string_view path;
  Access access;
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
        shutdownTimer_(ioc),
        acceptBackoff_(ioc),
        calls_(ioc, core, {options.workers, options.callQueue}),
        sse_(calls_, baseURL_),
        streamable_(calls_) {
    // clang-format off
    routes_ = {
        {"/health",  Access::open,               handleHealth},
        {"/mcp",     Access::tokenFromLocalPage, [this](Exchange& ex) { return streamable_.handle(ex); }},
        {"/sse",     Access::token,              [this](Exchange& ex) { return sse_.openStream(ex); }},
        {"/message", Access::token,              [this](Exchange& ex) { return sse_.postMessage(ex); }},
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
  void stopWorkers() { calls_.stopWorkers(); }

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
    for (Connection* c : connections_) c->socket.close(ec);
    calls_.abandon();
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
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(options_.bodyLimit);
      conn.idle = true;
      auto [ec, n] = co_await bhttp::async_read_header(conn.socket, buffer, parser, kAwaitTuple);
      conn.idle = false;
      // A Content-Length past the limit fails the head's read once every
      // field is in: the head is whole, and it announces a body.
      bool announcesBody = ec == bhttp::error::body_limit ||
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
        std::tie(ec, n) = co_await bhttp::async_read(conn.socket, buffer, parser, kAwaitTuple);
      }
      Exchange ex{conn.socket, parser.get(), false};
      if (ec == bhttp::error::body_limit) {
        co_await respondText(ex, bhttp::status::payload_too_large, "request body too large");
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
    return r && r->access != Access::open && !holdsToken(req);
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
  // through: a foreign page gets 403, a request without the token 401.
  net::awaitable<void> route(Exchange& ex) {
    const Route* r = findRoute(ex.req);
    if (!r) {
      co_await respondText(ex, bhttp::status::not_found, "404 page not found");
      co_return;
    }
    if (r->access == Access::tokenFromLocalPage && !fromLocalPage(ex.req)) {
      co_await respondRpcError(ex, -32000, "Forbidden: Origin not allowed",
                               bhttp::status::forbidden);
      co_return;
    }
    if (r->access != Access::open && !holdsToken(ex.req)) {
      co_await respondText(ex, bhttp::status::unauthorized, "unauthorized");
      co_return;
    }
    co_await r->handler(ex);
  }

  net::io_context& ioc_;
  tcp::acceptor acceptor_;
  const std::string baseURL_;
  const HttpOptions options_;
  const std::string token_;
  std::vector<Route> routes_;

  // io-thread state.
  std::unordered_set<Connection*> connections_;
  bool stopping_ = false;
  util::Status result_;
  net::steady_timer shutdownTimer_;
  net::steady_timer acceptBackoff_;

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
  raiseOpenFileLimit();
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
