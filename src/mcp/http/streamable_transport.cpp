#include "mcp/http/streamable_transport.h"

#include <optional>

#include "mcp/http/calls.h"
#include "mcp/server.h"
#include "util/json.h"

namespace mcp::http {
namespace {

namespace bhttp = beast::http;

// Open sessions kept; past this the least recently used ends.
constexpr std::size_t kSessionLimit = 10000;
constexpr std::string_view kSessionHeader = "Mcp-Session-Id";
constexpr std::string_view kVersionHeader = "MCP-Protocol-Version";

// The answer to a request is the response, as JSON or as an event stream
// of that one answer; a message that gets no answer is accepted with 202;
// a malformed one is refused with the core's error.
net::awaitable<void> respondMcp(Exchange& ex, AnswerFraming framing, const Outcome& outcome,
                                const std::string& openedSession) {
  if (outcome.failed) {
    co_await respondRpcError(ex, -32603, "Internal error", bhttp::status::internal_server_error);
    co_return;
  }
  if (!outcome.answer) {
    co_await respond(ex, bhttp::status::accepted, {}, {});
    co_return;
  }
  const Answer& answer = *outcome.answer;
  if (!answer.addressed) {
    co_await respond(ex, bhttp::status::bad_request, "application/json", answer.text);
    co_return;
  }
  Response res = framing == AnswerFraming::json
                     ? makeResponse(ex, bhttp::status::ok, "application/json", answer.text)
                     : makeResponse(ex, bhttp::status::ok, "text/event-stream",
                                    "event: message\ndata: " + answer.text + "\n\n");
  if (framing == AnswerFraming::eventStream) res.set(bhttp::field::cache_control, "no-cache");
  if (!openedSession.empty()) res.set(kSessionHeader, openedSession);
  co_await send(ex, res);
}

}  // namespace

StreamableTransport::StreamableTransport(HttpCalls& calls)
    : calls_(calls), sessions_(kSessionLimit) {}

net::awaitable<void> StreamableTransport::handle(Exchange& ex) {
  if (ex.req.method() == bhttp::verb::post) {
    co_await post(ex);
  } else if (ex.req.method() == bhttp::verb::delete_) {
    co_await end(ex);
  } else {
    // No stream of server-initiated messages is offered: the server sends
    // no requests or notifications of its own.
    Response res = makeResponse(ex, bhttp::status::method_not_allowed, "application/json",
                                rpcErrorBody(-32000, "Method not allowed"));
    res.set(bhttp::field::allow, "POST, DELETE");
    co_await send(ex, res);
  }
}

// POST /mcp: one message in; its answer, if it gets one, is the response.
net::awaitable<void> StreamableTransport::post(Exchange& ex) {
  const AnswerFraming framing = answerFraming(joinedValues(ex.req, bhttp::field::accept));
  if (framing == AnswerFraming::unacceptable) {
    co_await respondRpcError(
        ex, -32000, "Not Acceptable: Client must accept application/json or text/event-stream",
        bhttp::status::not_acceptable);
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
                               bhttp::status::internal_server_error);
      co_return;
    }
  } else if (!co_await admitToSession(ex, session, !initialize)) {
    co_return;
  }

  std::optional<Outcome> outcome = co_await calls_.handle(session, std::move(*message));
  if (!outcome) co_return;  // serving stopped first
  const bool opened = opening && !outcome->failed && outcome->answer && outcome->answer->success;
  if (opening && !opened) sessions_.close(session);
  // Named, not a temporary inside co_await: GCC 12 destroys such a
  // conditional's temporary twice.
  std::string openedSession = opened ? session : std::string();
  co_await respondMcp(ex, framing, *outcome, openedSession);
}

// DELETE /mcp: ends the session named.
net::awaitable<void> StreamableTransport::end(Exchange& ex) {
  std::string session(firstValue(ex.req, kSessionHeader));
  if (!co_await admitToSession(ex, session, true)) co_return;
  sessions_.close(session);
  co_await respond(ex, bhttp::status::no_content, {}, {});
}

// Lets a request in an open session through, else answers it: 400 without
// a session id, 404 for one that is not open (the client then initializes
// again), 400 for a protocol revision that is not supported.
net::awaitable<bool> StreamableTransport::admitToSession(Exchange& ex, const std::string& session,
                                                         bool checkVersion) {
  if (session.empty()) {
    co_await respondRpcError(ex, -32000, "Bad Request: Mcp-Session-Id header is required");
    co_return false;
  }
  if (!sessions_.use(session)) {
    co_await respondRpcError(ex, -32001, "Session not found", bhttp::status::not_found);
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

}  // namespace mcp::http
