#include "http_server.h"

#include <chrono>
#include <cstddef>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/serialize.hpp>

#include "router.h"

namespace workspace_sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kMaxBodyBytes = 8 * 1024 * 1024;
// Longer than a client keeps an idle connection for reuse (libcurl: 118 s), so the simulator is
// never the side that drops a connection the client is about to reuse.
constexpr auto kIdleTimeout = std::chrono::minutes(10);
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

// Compares in time that depends only on the lengths, not on where the texts differ.
bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

bool authorized(const HttpRequest& request, std::string_view token) {
  constexpr std::string_view kScheme = "Bearer ";
  const std::string_view header = request[http::field::authorization];
  return header.size() > kScheme.size() &&
         beast::iequals(header.substr(0, kScheme.size()), kScheme) &&
         sameText(header.substr(kScheme.size()), token);
}

HttpResponse toHttp(const Reply& reply, unsigned version, bool keepAlive) {
  HttpResponse response{static_cast<http::status>(reply.status), version};
  response.set(http::field::server, "corvan-workspace-sim");
  response.set(http::field::content_type, "application/json");
  if (!reply.allow.empty()) response.set(http::field::allow, reply.allow);
  response.body() = boost::json::serialize(reply.body);
  response.keep_alive(keepAlive);
  response.prepare_payload();
  return response;
}

bool isHttpParseError(const beast::error_code& error) {
  return error.category() == http::make_error_code(http::error::bad_method).category() &&
         error != http::error::end_of_stream && error != http::error::partial_message;
}

// The answer owed for a request that could not be read, if the peer is still there to get it.
std::optional<Reply> replyForReadError(const beast::error_code& error) {
  if (error == http::error::body_limit) return errorReply(413, "request body larger than 8 MiB");
  if (error == http::error::header_limit) return errorReply(431, "request header too large");
  if (isHttpParseError(error)) return errorReply(400, "malformed HTTP request");
  return std::nullopt;
}

bool expectsContinue(const HttpRequest& request) {
  return beast::iequals(request[http::field::expect], "100-continue");
}

// One connection, request after request, until either side closes it.
asio::awaitable<void> serve(tcp::socket socket, Store& store, const std::string& token) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxBodyBytes);
    stream.expires_after(kIdleTimeout);

    auto [error, read] = co_await http::async_read_header(stream, buffer, parser, kUseTuple);
    if (!error && expectsContinue(parser.get())) {
      http::response<http::empty_body> proceed{http::status::continue_, parser.get().version()};
      std::tie(error, read) = co_await http::async_write(stream, proceed, kUseTuple);
    }
    if (!error)
      std::tie(error, read) = co_await http::async_read(stream, buffer, parser, kUseTuple);
    if (error) {
      if (std::optional<Reply> reply = replyForReadError(error)) {
        HttpResponse response = toHttp(*reply, 11, /*keepAlive=*/false);
        co_await http::async_write(stream, response, kUseTuple);
      }
      break;
    }

    const HttpRequest& request = parser.get();
    const Reply reply =
        authorized(request, token)
            ? route(store, request.method_string(), request.target(), request.body())
            : errorReply(401, "missing or wrong bearer token");
    HttpResponse response = toHttp(reply, request.version(), request.keep_alive());
    auto [written, size] = co_await http::async_write(stream, response, kUseTuple);
    if (written || !response.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept(asio::io_context& io, tcp::acceptor& acceptor, Store& store,
                             const std::string& token, std::string& failure) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(kUseTuple);
    if (error == asio::error::connection_aborted) continue;
    if (error) {
      failure = "accepting a connection failed: " + error.message();
      io.stop();  // open connections end with the process
      co_return;
    }
    // Answers are small writes that must not wait for the client's delayed
    // acknowledgement of the previous one.
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), store, token), asio::detached);
  }
}

}  // namespace

struct HttpServer::Impl {
  Impl(Store& store, std::string token) : store(store), token(std::move(token)) {}

  Store& store;
  std::string token;
  asio::io_context io;
  tcp::acceptor acceptor{io};
};

HttpServer::HttpServer(Store& store, std::string token)
    : impl_(std::make_unique<Impl>(store, std::move(token))) {}

HttpServer::~HttpServer() = default;

std::optional<std::string> HttpServer::listen(unsigned short port) {
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  beast::error_code error;
  impl_->acceptor.open(endpoint.protocol(), error);
  if (!error) impl_->acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) impl_->acceptor.bind(endpoint, error);
  if (!error) impl_->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    return "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + error.message();
  }
  return std::nullopt;
}

unsigned short HttpServer::port() const {
  return impl_->acceptor.local_endpoint().port();
}

std::string HttpServer::run() {
  std::string failure;
  asio::co_spawn(impl_->io, accept(impl_->io, impl_->acceptor, impl_->store, impl_->token, failure),
                 asio::detached);
  impl_->io.run();
  return failure;
}

}  // namespace workspace_sim
