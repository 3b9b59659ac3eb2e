#include "mcp/tools/send_request.h"

#include <charconv>

#include "api/client.h"
#include "mcp/tools/common.h"
#include "mcp/tools/register.h"
#include "util/encoding.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"

namespace mcp::tools {
namespace {

constexpr std::size_t kMaxBodyKept = outbound::kMaxBodyRead - 1;
constexpr std::string_view kTruncatedMarker = "\n\n[response body truncated]";
constexpr std::string_view kFormContentType = "x-www-form-urlencoded";

bool isBlank(std::string_view s) {
  return util::trimSpace(s).empty();
}

std::string orEmpty(const std::optional<std::string>& s) {
  return s.value_or(std::string());
}

// key=value pairs joined with "&", both escaped as query components; a field
// without a key is left out.
std::string formBody(const std::vector<api::HeaderDetail>& fields) {
  std::string body;
  for (const auto& field : fields) {
    if (field.Key.empty()) continue;
    if (!body.empty()) body += '&';
    body += util::escapeQueryComponent(field.Key) + "=" + util::escapeQueryComponent(field.Value);
  }
  return body;
}

std::string bodyText(const api::EndpointDetail& stored) {
  if (stored.ContentType == kFormContentType && stored.FormFields && !stored.FormFields->empty()) {
    return formBody(*stored.FormFields);
  }
  return stored.Body;
}

std::optional<std::string> contentTypeHeader(const std::optional<std::string>& contentType) {
  if (contentType == "JSON") return "application/json";
  if (contentType == "Plain") return "text/plain";
  if (contentType == kFormContentType) return "application/x-www-form-urlencoded";
  return std::nullopt;
}

// Auth goes last, so it replaces a stored header of the same name.
void setAuth(outbound::OutgoingRequest& request, const api::EndpointDetail& stored) {
  std::string method = util::toLower(orEmpty(stored.AuthMethod));
  if (method == "api key") {
    std::string key = orEmpty(stored.AuthAPIKey);
    if (!key.empty()) {
      request.setCredentialHeader(outbound::canonicalHeaderKey(key), orEmpty(stored.AuthAPIValue));
    }
  } else if (method == "basic auth") {
    std::string user = orEmpty(stored.AuthUsername);
    std::string password = orEmpty(stored.AuthPassword);
    if (!user.empty() || !password.empty()) {
      request.setHeader("Authorization", "Basic " + util::base64Encode(user + ":" + password));
    }
  } else if (method == "bearer token") {
    std::string token = orEmpty(stored.AuthBearerToken);
    if (!token.empty()) request.setHeader("Authorization", "Bearer " + token);
  }
}

util::Result<outbound::OutgoingRequest> outgoingRequest(const api::EndpointDetail& stored) {
  std::string method = orEmpty(stored.HTTPMethod);
  method = isBlank(method) ? "GET" : util::toUpper(method);
  std::string body = bodyText(stored);
  std::optional<std::string> sent;
  if (!body.empty() && method != "GET" && method != "HEAD") sent = std::move(body);

  auto request =
      outbound::OutgoingRequest::build(std::move(method), orEmpty(stored.URL), std::move(sent));
  if (!request) return request;
  if (auto type = contentTypeHeader(stored.ContentType)) request->setHeader("Content-Type", *type);
  if (stored.Headers) {
    for (const auto& header : *stored.Headers) {
      if (!header.Key.empty())
        request->setHeader(outbound::canonicalHeaderKey(header.Key), header.Value);
    }
  }
  setAuth(*request, stored);
  return request;
}

// The size of a cut body: its Content-Length when that is a decimal integer
// above what is kept.
std::int64_t cutBodySize(const std::map<std::string, std::string>& headers) {
  auto it = headers.find("Content-Length");
  if (it != headers.end()) {
    const std::string& v = it->second;
    std::int64_t length = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), length);
    if (ec == std::errc() && end == v.data() + v.size() && length > std::int64_t{kMaxBodyKept}) {
      return length;
    }
  }
  return kMaxBodyKept;
}

// The summary is written in two parts around the save. Its first member is
// the body, escaped once here and handed to the save as it stands, so the
// read body can go before the save payload and the echo take their room.
constexpr std::string_view kSummaryHead = R"({"body":)";

// Writes the summary's body member and returns the body's size. A cut body
// keeps its first kMaxBodyKept bytes and gets the marker after them; the
// marker starts with an ASCII byte, so escaping the two parts one after the
// other gives the text escaping them joined would.
std::int64_t writeSummaryBody(std::string& summary, const std::string& read,
                              const std::map<std::string, std::string>& headers) {
  summary.append(kSummaryHead);
  summary.push_back('"');
  std::int64_t size;
  if (read.size() <= kMaxBodyKept) {
    util::appendJsonStringContent(summary, read);
    size = static_cast<std::int64_t>(read.size());
  } else {
    util::appendJsonStringContent(summary, std::string_view(read).substr(0, kMaxBodyKept));
    util::appendJsonStringContent(summary, kTruncatedMarker);
    size = cutBodySize(headers);
  }
  summary.push_back('"');
  return size;
}

// The members after the body, and the end of the summary.
util::Status finishSummary(std::string& summary, const outbound::OutgoingResponse& response,
                           std::int64_t size, const std::string& warning) {
  util::JsonWriter w;
  w.beginObject();
  w.key("response_time_ms").number(response.responseTimeMs);
  w.key("size_bytes").integer(size);
  w.key("status").string(response.status);
  w.key("status_code").integer(response.statusCode);
  if (!warning.empty()) w.key("warning").string(warning);
  w.endObject();
  auto rest = std::move(w).finish();
  if (!rest) return rest.error();
  summary.push_back(',');
  summary.append(std::string_view(*rest).substr(1));
  return {};
}

ToolResult sendRequestHandler(api::Client& client, const outbound::OutgoingOptions& options,
                              const CallContext& ctx, const ToolRequest& req) {
  std::string id = stringArg(req, "request_id");
  if (isBlank(id)) return errorResult("request id is required");

  auto stored = client.GetRequest(id);
  if (!stored) return failure("load request", stored.error());
  if (isBlank(orEmpty(stored->URL))) return errorResult("cannot send request: url is empty");

  auto request = outgoingRequest(*stored);
  if (!request) return errorResult("failed to build request: " + request.error().message);

  auto response = outbound::sendOutgoing(*request, ctx.stop, options);
  if (!response) return errorResult("request failed: " + response.error().message);
  if (response->bodyError) {
    return errorResult("failed to read response body: " + *response->bodyError);
  }
  std::string summary;
  std::int64_t size = writeSummaryBody(summary, response->body, response->headers);
  std::string().swap(response->body);
  std::string_view bodyJson = std::string_view(summary).substr(kSummaryHead.size());

  std::string warning;
  auto saved = client.SaveResponseEscaped(id, response->statusCode, response->status, bodyJson,
                                          response->headers, response->responseTimeMs, size);
  if (!saved) {
    util::logLine("warn: could not save response to Corvan: " + saved.error().message);
    warning = "Warning: response was not saved to Corvan (" + saved.error().message + ")";
  }

  if (!finishSummary(summary, *response, size, warning)) {
    return errorResult("failed to serialise response");
  }
  return textResult(std::move(summary));
}

}  // namespace

Tool SendRequest(api::Client& client, const outbound::OutgoingOptions& options) {
  return {{"send_request",
           "Send a stored API request and return the response. The result is also saved in "
           "Corvan so the user can see it visually.",
           {stringParam("request_id", "The ID of the request to send.", Required::yes)}},
          [&client, options](const CallContext& ctx, const ToolRequest& req) {
            return sendRequestHandler(client, options, ctx, req);
          }};
}

Tool SendRequest(api::Client& client) {
  return SendRequest(client, outbound::OutgoingOptions{});
}

}  // namespace mcp::tools
