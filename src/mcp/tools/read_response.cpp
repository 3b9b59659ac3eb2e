#include "api/client.h"
#include "mcp/tools/common.h"
#include "mcp/tools/register.h"
#include "util/text.h"

namespace mcp::tools {
namespace {

ToolResult readResponseHandler(api::Client& client, const ToolRequest& req) {
  std::string id = stringArg(req, "request_id");
  // Blank ids are refused, but a real id is sent exactly as given.
  if (util::trimSpace(id).empty()) return errorResult("request id is required");
  auto response = client.GetResponse(id);
  if (!response) return errorResult(response.error().message);
  return jsonResult(*response, "response");
}

}  // namespace

Tool ReadResponse(api::Client& client) {
  return {{"read_response",
           "Read the last stored response for a request. Returns the status code, body, "
           "headers, and timing from the most recent send.",
           {stringParam("request_id", "The ID of the request to read the response for.",
                        Required::yes)}},
          withClient(client, readResponseHandler)};
}

}  // namespace mcp::tools
