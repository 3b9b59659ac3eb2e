/*
 * Builds compact JSON-RPC 2.0 success and error messages, recording beside the text whether the id
 * is non-null and whether the message carries a result.
 */
#include "mcp/jsonrpc.h"

#include "util/json.h"

namespace mcp {

Answer successAnswer(const boost::json::value& id, std::string_view resultJson) {
  util::JsonWriter w;
  // resultJson is inserted raw, so the caller must pass well-formed JSON text.
  w.beginObject().key("jsonrpc").string("2.0").key("id").value(id).key("result").raw(resultJson);
  w.endObject();
  return {std::move(w).text(), !id.is_null(), true};
}

Answer errorAnswer(const boost::json::value& id, int code, std::string_view message) {
  util::JsonWriter w;
  w.beginObject().key("jsonrpc").string("2.0").key("id").value(id);
  w.key("error").beginObject().key("code").integer(code).key("message").string(message).endObject();
  w.endObject();
  return {std::move(w).text(), !id.is_null(), false};
}

// The null id marks the answer as unaddressed.
Answer unaddressedError(int code, std::string_view message) {
  return errorAnswer(boost::json::value(nullptr), code, message);
}

}  // namespace mcp
