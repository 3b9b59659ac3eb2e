#pragma once

#include <string>
#include <vector>

#include "api/records.h"
#include "mcp/tool.h"

// Parameters and argument readings that create_request and modify_request share.
namespace mcp::tools {

// The `form_fields` array parameter with its {key, value} item schema.
Param formFieldsParam();

// The six auth parameters, auth_method to auth_password, in declaration order.
std::vector<Param> authParams();

// The `form_fields` argument as an ordered list: each object item gives one
// field whose key and value are its string members (empty when missing or not
// strings); other items are skipped. Empty when the argument is not an array.
std::vector<api::HeaderDetail> formFieldsArg(const ToolRequest& req);

// The content type the service expects: "x-www-form-urlencoded" for
// "url encoded" in any letter case, every other value unchanged.
std::string serviceContentType(const std::string& contentType);

}  // namespace mcp::tools
