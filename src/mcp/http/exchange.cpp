#include "mcp/http/exchange.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/write.hpp>
#include <optional>

#include "mcp/jsonrpc.h"

namespace mcp::http {
namespace {

namespace bhttp = beast::http;
using net::experimental::awaitable_operators::operator||;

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

}  // namespace

Response makeResponse(const Exchange& ex, bhttp::status status, std::string_view contentType,
                      std::string body) {
  Response res{status, ex.req.version()};
  if (!contentType.empty()) res.set(bhttp::field::content_type, contentType);
  res.body() = std::move(body);
  return res;
}

net::awaitable<void> send(Exchange& ex, Response& res) {
  res.keep_alive(ex.keepAlive);
  res.prepare_payload();
  error_code ec;
  if (ex.req.method() == bhttp::verb::head) {
    bhttp::response_serializer<bhttp::string_body> headOnly(res);
    std::tie(ec, std::ignore) =
        co_await bhttp::async_write_header(ex.socket, headOnly, kAwaitTuple);
  } else {
    std::tie(ec, std::ignore) = co_await bhttp::async_write(ex.socket, res, kAwaitTuple);
  }
  if (ec) ex.keepAlive = false;
}

net::awaitable<void> respond(Exchange& ex, bhttp::status status, std::string_view contentType,
                             std::string body) {
  Response res = makeResponse(ex, status, contentType, std::move(body));
  co_await send(ex, res);
}

net::awaitable<void> respondText(Exchange& ex, bhttp::status status, std::string_view text) {
  co_await respond(ex, status, "text/plain; charset=utf-8", std::string(text) + "\n");
}

std::string rpcErrorBody(int code, std::string_view message) {
  return unaddressedError(code, message).text + "\n";
}

net::awaitable<void> respondRpcError(Exchange& ex, int code, std::string_view message,
                                     bhttp::status status) {
  co_await respond(ex, status, "application/json", rpcErrorBody(code, message));
}

std::string joinedValues(const Request& req, bhttp::field name) {
  std::string joined;
  auto [begin, end] = req.equal_range(name);
  for (auto it = begin; it != end; ++it) {
    if (!joined.empty()) joined += ",";
    joined += view(it->value());
  }
  return joined;
}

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

net::awaitable<void> awaitClientGone(tcp::socket& socket) {
  co_await net::this_coro::throw_if_cancelled(false);
  char scratch[256];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(net::buffer(scratch), kAwaitTuple);
    if (ec) co_return;
  }
}

net::awaitable<void> sleepFor(std::chrono::milliseconds duration) {
  co_await net::this_coro::throw_if_cancelled(false);
  net::steady_timer timer(co_await net::this_coro::executor, duration);
  co_await timer.async_wait(kAwaitTuple);
}

net::awaitable<void> lingerClose(tcp::socket& socket) {
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  co_await (awaitClientGone(socket) || sleepFor(std::chrono::seconds(1)));
}

}  // namespace mcp::http
