/*
 * Handles the workspace service's calls on single requests and on their stored responses. Ids go
 * into paths through escapePathSegment, and JSON bodies are written with util::JsonWriter. When
 * encoding or the exchange fails, the resulting error is returned unchanged. Both save methods
 * share savePayload, which takes the writing of the body as a callback, so plain and pre-escaped
 * bodies produce the same fields in the same order.
 */
#include "api/client.h"
#include "api/payload.h"
#include "util/encoding.h"

namespace api {

using util::escapePathSegment;

util::Status Client::MoveRequest(const std::string& folderID, const std::string& requestID,
                                 const std::string& targetFolderID) {
  // Only the target folder travels in the body, written as a JSON string rather than escaped as a
  // path segment.
  return patch(
      "/folders/" + escapePathSegment(folderID) + "/requests/" + escapePathSegment(requestID),
      stringPayload({{"targetFolderId", targetFolderID}}));
}

util::Result<EndpointDetail> Client::GetRequest(const std::string& id) {
  auto v = get("/requests/" + escapePathSegment(id));
  if (!v) return v.error();
  return decodeEndpointDetail(*v);
}

util::Result<Endpoint> Client::CreateRequest(const std::string& folderID, const std::string& name,
                                             const std::string& method, const std::string& url,
                                             const std::string& body,
                                             const std::string& contentType,
                                             const std::vector<HeaderDetail>& formFields,
                                             const AuthFields& auth) {
  util::JsonWriter w;
  w.beginObject();
  w.key("folderId").string(folderID);
  w.key("name").string(name);
  w.key("httpMethod").string(method);
  w.key("url").string(url);
  w.key("body").string(body);
  w.key("contentType").string(contentType);
  // An empty list leaves the formFields key out altogether rather than sending an empty array.
  if (!formFields.empty()) {
    w.key("formFields").beginArray();
    for (const auto& f : formFields)
      w.beginObject().key("key").string(f.Key).key("value").string(f.Value).endObject();
    w.endArray();
  }
  // Each auth value goes out only when non-empty, so an unset one sends no key rather than an
  // empty string.
  if (!auth.isEmpty()) {
    auto optional = [&w](std::string_view key, const std::string& v) {
      if (!v.empty()) w.key(key).string(v);
    };
    optional("authMethod", auth.Method);
    optional("authBearerToken", auth.BearerToken);
    optional("authApiKey", auth.APIKey);
    optional("authApiValue", auth.APIValue);
    optional("authUsername", auth.Username);
    optional("authPassword", auth.Password);
  }
  w.endObject();
  auto v = post("/requests", w.text());
  if (!v) return v.error();
  return decodeEndpoint(*v);
}

util::Status Client::ModifyRequest(const std::string& id, const boost::json::object& fields) {
  util::JsonWriter w;
  w.value(fields);
  // Serialising the caller's fields can fail; then nothing is sent and that error is returned.
  auto payload = std::move(w).finish();
  if (!payload) return payload.error();
  return patch("/requests/" + escapePathSegment(id), *payload);
}

util::Status Client::RenameRequest(const std::string& id, const std::string& name) {
  return patch("/requests/" + escapePathSegment(id) + "/rename", stringPayload({{"name", name}}));
}

util::Status Client::DeleteRequest(const std::string& id) {
  return deletePath("/requests/" + escapePathSegment(id));
}

namespace {

// The SaveResponse payload; `writeBody` writes the value of responseBody.
template <typename WriteBody>
util::Result<std::string> savePayload(std::int64_t statusCode, const std::string& status,
                                      WriteBody writeBody, const StringMap& headers,
                                      double responseTimeMs, std::int64_t sizeBytes) {
  util::JsonWriter w;
  w.beginObject();
  w.key("statusCode").integer(statusCode);
  w.key("status").string(status);
  w.key("responseBody");
  writeBody(w);
  w.key("responseHeaders");
  // The map is wrapped in an optional so encode writes it as an object, never null; std::map puts
  // its keys in byte order.
  encode(w, std::optional<StringMap>(headers));
  w.key("responseTimeMs").number(responseTimeMs);
  w.key("sizeBytes").integer(sizeBytes);
  w.endObject();
  return std::move(w).finish();
}

}  // namespace

util::Status Client::SaveResponse(const std::string& requestID, std::int64_t statusCode,
                                  const std::string& status, const std::string& body,
                                  const StringMap& headers, double responseTimeMs,
                                  std::int64_t sizeBytes) {
  // The callback writes the body as a JSON string, so the writer escapes it.
  auto payload = savePayload(
      statusCode, status, [&](util::JsonWriter& w) { w.string(body); }, headers, responseTimeMs,
      sizeBytes);
  if (!payload) return payload.error();
  // The answer echoes the whole body; it is checked, not kept.
  return postDiscardingAnswer("/responses/" + escapePathSegment(requestID), {*payload});
}

util::Status Client::SaveResponseEscaped(const std::string& requestID, std::int64_t statusCode,
                                         const std::string& status, std::string_view bodyJson,
                                         const StringMap& headers, double responseTimeMs,
                                         std::int64_t sizeBytes) {
  // The payload around the body is written with a stand-in value in its place,
  // and the body is sent from where it lies between the two halves.
  std::size_t at = 0;
  auto payload = savePayload(
      statusCode, status,
      [&](util::JsonWriter& w) {
        // Records where the body's value starts, since the writer's text so far ends just after
        // the responseBody key.
        at = w.text().size();
        // "0" is a single byte and a valid JSON value, so the payload stays well formed; the
        // slicing below relies on it being exactly one byte.
        w.raw("0");
      },
      headers, responseTimeMs, sizeBytes);
  if (!payload) return payload.error();
  std::string_view text = *payload;
  // Sends the text before at, then bodyJson, then the text after the one-byte "0": with at = 50,
  // that is bytes 0–49, then bodyJson, then byte 51 onward.
  return postDiscardingAnswer("/responses/" + escapePathSegment(requestID),
                              {text.substr(0, at), bodyJson, text.substr(at + 1)});
}

util::Result<StoredResponse> Client::GetResponse(const std::string& requestID) {
  // The answer is fetched as text rather than parsed JSON, so decodeStoredResponseText can take a
  // long body over as escaped text in BodyJson without decoding it.
  auto text = getText("/responses/" + escapePathSegment(requestID));
  if (!text) return text.error();
  return decodeStoredResponseText(*text);
}

}  // namespace api
