#pragma once

// One request read from a connection, and the helpers that answer it. Nothing
// here knows the routes: handlers build a response and hand it to send().
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace mcp::http {

namespace net = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using net::ip::tcp;

inline constexpr auto kAwaitTuple = net::as_tuple(net::use_awaitable);

using Request = beast::http::request<beast::http::string_body>;
using Response = beast::http::response<beast::http::string_body>;

inline std::string_view view(beast::string_view s) {
  return {s.data(), s.size()};
}

// A request and its connection; keepAlive says whether the connection may
// serve another request once this one is answered.
struct Exchange {
  tcp::socket& socket;
  Request& req;
  bool keepAlive;
};

using Handler = std::function<net::awaitable<void>(Exchange&)>;

Response makeResponse(const Exchange& ex, beast::http::status status, std::string_view contentType,
                      std::string body);
// Writes the response (its head only for HEAD); a failed write ends keep-alive.
net::awaitable<void> send(Exchange& ex, Response& res);
net::awaitable<void> respond(Exchange& ex, beast::http::status status, std::string_view contentType,
                             std::string body);
net::awaitable<void> respondText(Exchange& ex, beast::http::status status, std::string_view text);

// A JSON-RPC error addressed to no request, the body of HTTP-level refusals.
std::string rpcErrorBody(int code, std::string_view message);
net::awaitable<void> respondRpcError(Exchange& ex, int code, std::string_view message,
                                     beast::http::status status = beast::http::status::bad_request);

// The first value of a header (named by text or by field), empty when it is
// absent.
template <class Name>
std::string_view firstValue(const Request& req, Name name) {
  auto it = req.find(name);
  return it == req.end() ? std::string_view() : view(it->value());
}
// Every value of a header, joined with commas as one list.
std::string joinedValues(const Request& req, beast::http::field name);

// The path and query of a request target; an absolute-form target
// (http://host/path) counts by its path.
struct Target {
  std::string_view path;
  std::string_view query;
};
Target splitTarget(std::string_view target);

// The first value of `name` in a query string, empty when there is none.
// Pairs holding ";" or a bad escape are skipped.
std::string queryValue(std::string_view query, std::string_view name);

// Ends when the client closes the connection (or it fails). Whatever the
// client sends meanwhile is read and ignored.
net::awaitable<void> awaitClientGone(tcp::socket& socket);
net::awaitable<void> sleepFor(std::chrono::milliseconds duration);
// Ends a connection whose request body was left unread: closing it at once
// would reset it and could destroy the answer before the client reads it.
net::awaitable<void> lingerClose(tcp::socket& socket);

}  // namespace mcp::http
