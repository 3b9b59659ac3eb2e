#include "mcp/tools/request_fields.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "util/text.h"

namespace mcp::tools {
namespace {

std::string stringMember(const boost::json::object& item, std::string_view name) {
  const auto* v = item.if_contains(name);
  if (!v || !v->is_string()) return {};
  return std::string(v->get_string());
}

}  // namespace

Param formFieldsParam() {
  using boost::json::object;
  const object stringType{{"type", "string"}};
  return arrayParam("form_fields",
                    "Form fields for URL Encoded body. Only used when content_type is URL Encoded.",
                    object{{"type", "object"},
                           {"properties", object{{"key", stringType}, {"value", stringType}}},
                           {"required", boost::json::array{"key", "value"}}});
}

std::vector<Param> authParams() {
  return {
      stringParam(
          "auth_method",
          "Auth method to set. Accepted values: No Auth, Bearer Token, API Key, Basic Auth."),
      stringParam("auth_bearer_token",
                  "Bearer token value. Only used when auth_method is Bearer Token."),
      stringParam("auth_api_key", "API key name/header. Only used when auth_method is API Key."),
      stringParam("auth_api_value", "API key value. Only used when auth_method is API Key."),
      stringParam("auth_username", "Username for Basic Auth."),
      stringParam("auth_password", "Password for Basic Auth."),
  };
}

std::vector<api::HeaderDetail> formFieldsArg(const ToolRequest& req) {
  std::vector<api::HeaderDetail> fields;
  const auto* items = arrayArg(req, "form_fields");
  if (!items) return fields;
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    const auto& obj = item.get_object();
    fields.push_back({stringMember(obj, "key"), stringMember(obj, "value")});
  }
  return fields;
}

std::string serviceContentType(const std::string& contentType) {
  if (util::equalFold(contentType, "url encoded")) return "x-www-form-urlencoded";
  return contentType;
}

}  // namespace mcp::tools
