#include <array>
#include <optional>
#include <set>
#include <utility>

#include "api/client.h"
#include "mcp/tools/common.h"
#include "mcp/tools/register.h"
#include "mcp/tools/request_fields.h"
#include "util/text.h"

namespace mcp::tools {
namespace {

const std::set<std::string, std::less<>> validHTTPMethods = {
    "GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS",
};

// Auth parameters and the keys the service stores them under.
constexpr std::array<std::pair<const char*, const char*>, 6> kAuthKeys = {{
    {"auth_method", "authMethod"},
    {"auth_bearer_token", "authBearerToken"},
    {"auth_api_key", "authApiKey"},
    {"auth_api_value", "authApiValue"},
    {"auth_username", "authUsername"},
    {"auth_password", "authPassword"},
}};

// A string argument that holds more than white space, as received.
std::optional<std::string> nonBlankArg(const ToolRequest& req, std::string_view name) {
  auto v = optionalStringArg(req, name);
  if (!v || util::trimSpace(*v).empty()) return std::nullopt;
  return v;
}

boost::json::array formFieldsJson(const std::vector<api::HeaderDetail>& fields) {
  boost::json::array out;
  for (const auto& f : fields) {
    out.push_back(boost::json::object{{"key", f.Key}, {"value", f.Value}});
  }
  return out;
}

// Sends only the fields the agent provided; the service keeps the rest.
ToolResult modifyRequestHandler(api::Client& client, const ToolRequest& req) {
  std::string id = stringArg(req, "request_id");
  if (util::trimSpace(id).empty()) return errorResult("request id is required");

  boost::json::object update;
  if (auto method = nonBlankArg(req, "http_method")) {
    std::string upper = util::toUpper(util::trimSpace(*method));
    if (!validHTTPMethods.contains(upper)) {
      return errorResult("invalid http_method " + util::quote(*method) +
                         " — must be one of GET, POST, PUT, PATCH, DELETE, HEAD, OPTIONS");
    }
    update["httpMethod"] = upper;
  }
  if (auto url = nonBlankArg(req, "url")) update["url"] = *url;
  if (auto body = optionalStringArg(req, "body")) update["body"] = *body;
  if (auto contentType = nonBlankArg(req, "content_type")) {
    update["contentType"] = serviceContentType(*contentType);
  }
  for (const auto& [param, key] : kAuthKeys) {
    if (auto value = nonBlankArg(req, param)) update[key] = *value;
  }
  if (auto fields = formFieldsArg(req); !fields.empty()) {
    update["formFields"] = formFieldsJson(fields);
  }

  if (update.empty()) return errorResult("no fields provided to update");
  if (auto st = client.ModifyRequest(id, update); !st) return errorResult(st.error().message);
  return textResult("request updated successfully");
}

std::vector<Param> modifyRequestParams() {
  std::vector<Param> params = {
      stringParam("request_id", "The ID of the request to modify.", Required::yes),
      stringParam("http_method", "New HTTP method (e.g. GET, POST, PUT, PATCH, DELETE)."),
      stringParam("url", "New URL for the request."),
      stringParam("body", "New request body."),
      stringParam("content_type", "New content type (e.g. JSON, Plain, URL Encoded, None)."),
      formFieldsParam(),
  };
  for (auto& p : authParams()) params.push_back(std::move(p));
  return params;
}

}  // namespace

Tool ModifyRequest(api::Client& client) {
  return {{"modify_request",
           "Modify an existing API request. Only the fields you provide are updated — omitted "
           "fields are left unchanged. To rename a request, use rename_item instead. Auth fields "
           "(auth_method, auth_bearer_token, auth_api_key, auth_api_value, auth_username, "
           "auth_password) are only accepted when Secret Access is enabled in Corvan Settings → "
           "AI Permissions.",
           modifyRequestParams()},
          withClient(client, modifyRequestHandler)};
}

}  // namespace mcp::tools
