#include "api/client.h"
#include "mcp/tools/common.h"
#include "mcp/tools/register.h"
#include "mcp/tools/request_fields.h"

namespace mcp::tools {
namespace {

// Passes everything on as given, apart from the default method and the form
// content type; checking the values is the service's work.
ToolResult createRequestHandler(api::Client& client, const ToolRequest& req) {
  std::string method = stringArg(req, "http_method");
  if (method.empty()) method = "GET";
  api::AuthFields auth{
      stringArg(req, "auth_method"),   stringArg(req, "auth_bearer_token"),
      stringArg(req, "auth_api_key"),  stringArg(req, "auth_api_value"),
      stringArg(req, "auth_username"), stringArg(req, "auth_password"),
  };

  auto endpoint = client.CreateRequest(stringArg(req, "folder_id"), stringArg(req, "name"), method,
                                       stringArg(req, "url"), stringArg(req, "body"),
                                       serviceContentType(stringArg(req, "content_type")),
                                       formFieldsArg(req), auth);
  if (!endpoint) return failure("create request", endpoint.error());
  return jsonResult(*endpoint, "request");
}

std::vector<Param> createRequestParams() {
  std::vector<Param> params = {
      stringParam("folder_id",
                  "The ID of the folder to create the request in. Use list_folders to get the ID.",
                  Required::yes),
      stringParam("name", "The name of the request", Required::yes),
      stringParam("http_method", "HTTP method: GET, POST, PUT, PATCH, DELETE. Defaults to GET."),
      stringParam("url", "The request URL"),
      stringParam("body", "The request body"),
      stringParam("content_type",
                  "The content type of the request body. Accepted values: JSON, Plain, URL "
                  "Encoded, None."),
      formFieldsParam(),
  };
  for (auto& p : authParams()) params.push_back(std::move(p));
  return params;
}

}  // namespace

Tool CreateRequest(api::Client& client) {
  return {{"create_request",
           "Create a new API request inside a folder in Corvan. Auth fields (auth_method, "
           "auth_bearer_token, auth_api_key, auth_api_value, auth_username, auth_password) are "
           "only accepted when Secret Access is enabled in Corvan Settings → AI Permissions.",
           createRequestParams()},
          withClient(client, createRequestHandler)};
}

}  // namespace mcp::tools
