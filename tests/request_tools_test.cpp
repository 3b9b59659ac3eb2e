/*
 * Table-driven checks of five request tools built by the mcp::tools factories against the
 * fixture's client and fake service: create_request, modify_request, delete_request, move_items
 * and rename_item. For each case, run() sets the fake service's answer and calls the tool. It then
 * checks the result text and error flag, and that either no request or exactly one request reached
 * the service with the expected method, target and JSON body. The tables show which arguments each
 * tool checks itself before calling the service, and how it shapes bodies, paths and error texts.
 * A last test compares the whole tools/list answer for these five tools.
 */
#include <gtest/gtest.h>

#include "mcp/server.h"
#include "mcp/tools/register.h"
#include "support/tool_fixture.h"

namespace {

using testsupport::canonicalJson;

// One tool call against the fake service: what the service answers, the one
// call it should see (none when `method` is empty) and the tool's result.
struct Case {
  // what names the case in SCOPED_TRACE output. args is the raw JSON text given as the tool's
  // arguments.
  const char* what;
  std::string args;
  // An empty method means the tool must refuse on its own and reach the service not at all.
  // target, body, status and answer are then unused.
  std::string method;
  std::string target;
  std::string body;  // the request body, compared as JSON; empty for none
  // text is the exact result text expected, and isError is the result's error flag.
  std::string text;
  bool isError;
  // status and answer are what the fake service returns. By default that is 200 with an empty
  // object.
  int status = 200;
  std::string answer = "{}";
};

class RequestToolsTest : public testsupport::ToolFixture {
 protected:
  void run(const mcp::Tool& tool, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      // Clearing first makes requests() hold only this case's calls, so the size checks below
      // count one case at a time.
      service.clearRequests();
      answer(c.status, c.answer);
      auto r = call(tool, c.args);
      EXPECT_EQ(r.text, c.text);
      EXPECT_EQ(r.isError, c.isError);
      auto requests = service.requests();
      if (c.method.empty()) {
        EXPECT_TRUE(requests.empty());
        continue;
      }
      // ASSERT rather than EXPECT, since the checks after it read requests.front().
      ASSERT_EQ(requests.size(), 1u);
      const auto& req = requests.front();
      EXPECT_EQ(req.method, c.method);
      EXPECT_EQ(req.target, c.target);
      // A request without a body must also carry no content-type header.
      if (c.body.empty()) {
        EXPECT_EQ(req.body, "");
        EXPECT_FALSE(req.hasHeader("content-type"));
      } else {
        // Both sides go through canonicalJson, so member order and spacing in the expected body do
        // not matter, only the members and values.
        EXPECT_EQ(canonicalJson(req.body), canonicalJson(c.body));
        EXPECT_EQ(req.header("content-type"), "application/json");
      }
    }
  }
};

// A create_request body for folder f1 and name N, with `extra` members.
std::string createBody(const std::string& extra = "", const std::string& method = "GET",
                       const std::string& contentType = "") {
  // extra is pasted in front of the fixed members and so must end with a comma. For example
  // createBody("", "post") gives
  // {"body":"","contentType":"","folderId":"f1","httpMethod":"post","name":"N","url":""}.
  return R"({)" + extra + R"("body":"","contentType":")" + contentType +
         R"(","folderId":"f1","httpMethod":")" + method + R"(","name":"N","url":""})";
}

// The service's answer carries an extra member that the tool's text drops. The text keeps only id,
// name, httpMethod, url and endpointModel, in that order.
const std::string kCreated =
    R"({"id":"e9","name":"N","httpMethod":"GET","url":"https://x","endpointModel":"m","extra":1})";
const std::string kCreatedText =
    R"({"id":"e9","name":"N","httpMethod":"GET","url":"https://x","endpointModel":"m"})";

TEST_F(RequestToolsTest, CreateRequestPassesArgumentsOn) {
  // Every case here is a successful POST to /requests answered with 201 and kCreated. Only the
  // arguments and the expected body vary.
  auto created = [](const char* what, std::string args, std::string body) {
    return Case{what,         std::move(args), "POST", "/requests", std::move(body),
                kCreatedText, false,           201,    kCreated};
  };
  const std::string base = R"("folder_id":"f1","name":"N")";
  run(mcp::tools::CreateRequest(*client),
      {
          created("only folder and name", "{" + base + "}", createBody()),
          created("everything given",
                  R"({"folder_id":"f1","name":"N","http_method":"PUT","url":"https://x?a=1&b=<2>",)"
                  R"("body":"{\"a\":1}","content_type":"JSON"})",
                  R"({"body":"{\"a\":1}","contentType":"JSON","folderId":"f1","httpMethod":"PUT",)"
                  R"("name":"N","url":"https://x?a=1\u0026b=\u003c2\u003e"})"),
          created("lower-case method kept", "{" + base + R"(,"http_method":"post"})",
                  createBody("", "post")),
          created("unknown method kept", "{" + base + R"(,"http_method":"FETCH"})",
                  createBody("", "FETCH")),
          created("blank method kept", "{" + base + R"(,"http_method":"  "})",
                  createBody("", "  ")),
          created("non-string method defaults", "{" + base + R"(,"http_method":7})", createBody()),
          created("URL Encoded", "{" + base + R"(,"content_type":"URL Encoded"})",
                  createBody("", "GET", "x-www-form-urlencoded")),
          created("url encoded", "{" + base + R"(,"content_type":"url encoded"})",
                  createBody("", "GET", "x-www-form-urlencoded")),
          created("URL ENCODED", "{" + base + R"(,"content_type":"URL ENCODED"})",
                  createBody("", "GET", "x-www-form-urlencoded")),
          created("surrounding blank is not folded",
                  "{" + base + R"(,"content_type":" url encoded"})",
                  createBody("", "GET", " url encoded")),
          created("json kept", "{" + base + R"(,"content_type":"json"})",
                  createBody("", "GET", "json")),
          created("form fields in order, whatever the content type",
                  "{" + base +
                      R"(,"content_type":"JSON","form_fields":[{"key":"lang","value":"en"},)"
                      R"({"key":"sort","value":"name"}])"
                      "}",
                  createBody(R"("formFields":[{"key":"lang","value":"en"},)"
                             R"({"key":"sort","value":"name"}],)",
                             "GET", "JSON")),
          created("odd form items",
                  "{" + base +
                      R"(,"form_fields":["x",5,null,{"key":1,"value":"v"},)"
                      R"({"key":"k","value":true},{"key":"","value":"e"},{}]})",
                  createBody(R"("formFields":[{"key":"","value":"v"},{"key":"k","value":""},)"
                             R"({"key":"","value":"e"},{"key":"","value":""}],)")),
          created("form fields as a string", "{" + base + R"(,"form_fields":"[{\"key\":\"a\"}]"})",
                  createBody()),
          created("empty form fields", "{" + base + R"(,"form_fields":[]})", createBody()),
          created("only non-objects", "{" + base + R"(,"form_fields":[[],"a"]})", createBody()),
          created("auth method alone", "{" + base + R"(,"auth_method":"Bearer Token"})",
                  createBody(R"("authMethod":"Bearer Token",)")),
          created("username alone", "{" + base + R"(,"auth_username":"u"})",
                  createBody(R"("authUsername":"u",)")),
          created("every auth value",
                  "{" + base +
                      R"(,"auth_method":"m","auth_bearer_token":"t","auth_api_key":"k",)"
                      R"("auth_api_value":"v","auth_username":"u","auth_password":"p"})",
                  createBody(R"("authApiKey":"k","authApiValue":"v","authBearerToken":"t",)"
                             R"("authMethod":"m","authPassword":"p","authUsername":"u",)")),
          created("empty auth values are left out",
                  "{" + base + R"(,"auth_method":"","auth_password":"p","auth_api_key":3})",
                  createBody(R"("authPassword":"p",)")),
          created("missing folder and name still sent", "{}",
                  R"({"body":"","contentType":"","folderId":"","httpMethod":"GET","name":"",)"
                  R"("url":""})"),
          created("arguments not an object", "[1]",
                  R"({"body":"","contentType":"","folderId":"","httpMethod":"GET","name":"",)"
                  R"("url":""})"),
      });
}

TEST_F(RequestToolsTest, CreateRequestResults) {
  const std::string args = R"({"folder_id":"f1","name":"N","auth_method":"API Key"})";
  const std::string body = createBody(R"("authMethod":"API Key",)");
  // Same arguments and body for every row; only the service's status, answer and the expected
  // result change.
  auto row = [&](const char* what, int status, std::string answer, std::string text, bool isError) {
    return Case{what,    args,   "POST",           "/requests", body, std::move(text),
                isError, status, std::move(answer)};
  };
  run(mcp::tools::CreateRequest(*client),
      {
          row("unechoed method and url are null", 201,
              R"({"id":"e1","name":"N","endpointModel":"m"})",
              R"({"id":"e1","name":"N","httpMethod":null,"url":null,"endpointModel":"m"})", false),
          row("secret access off", 403, "", "failed to create request: server error 403: Forbidden",
              true),
          row("unknown folder", 404, "", "failed to create request: server error 404: Not Found",
              true),
          row("unauthorized", 401, "",
              "failed to create request: unauthorized — start the Agentic AI server in Corvan "
              "first",
              true),
          row("empty answer", 201, "", "failed to create request: unexpected end of JSON input",
              true),
      });
}

TEST_F(RequestToolsTest, ModifyRequestSendsOnlyProvidedFields) {
  // Successful updates are PATCHes to /requests/r1. The answer "not json at all" shows the success
  // text is fixed and the service body is not read.
  auto updated = [](const char* what, std::string args, std::string body) {
    return Case{what,
                std::move(args),
                "PATCH",
                "/requests/r1",
                std::move(body),
                "request updated successfully",
                false,
                200,
                "not json at all"};
  };
  // A refused case makes no service call.
  auto refused = [](const char* what, std::string args, std::string text) {
    return Case{what, std::move(args), "", "", "", std::move(text), true};
  };
  const std::string noFields = "no fields provided to update";
  const std::string badMethod = " — must be one of GET, POST, PUT, PATCH, DELETE, HEAD, OPTIONS";
  run(mcp::tools::ModifyRequest(*client),
      {
          refused("no id", "{}", "request id is required"),
          refused("blank id", R"({"request_id":" \t\u3000","url":"u"})", "request id is required"),
          refused("id not a string", R"({"request_id":5,"url":"u"})", "request id is required"),
          refused("only the id", R"({"request_id":"r1"})", noFields),
          updated("method trimmed and upper-cased", R"({"request_id":"r1","http_method":" post "})",
                  R"({"httpMethod":"POST"})"),
          updated("method under Unicode trim",
                  R"({"request_id":"r1","http_method":"\u00a0options\u3000"})",
                  R"({"httpMethod":"OPTIONS"})"),
          refused("unknown method stops everything",
                  R"({"request_id":"r1","http_method":"fetch","url":"https://x"})",
                  "invalid http_method \"fetch\"" + badMethod),
          refused("invalid method quoted as received",
                  R"({"request_id":"r1","http_method":" ge\"t\n"})",
                  "invalid http_method \" ge\\\"t\\n\"" + badMethod),
          refused("blank method ignored", R"({"request_id":"r1","http_method":"   "})", noFields),
          refused("blank url ignored", R"({"request_id":"r1","url":"  "})", noFields),
          updated("url kept untrimmed", R"({"request_id":"r1","url":"https://x "})",
                  R"({"url":"https://x "})"),
          updated("empty body is sent", R"({"request_id":"r1","body":""})", R"({"body":""})"),
          refused("non-string body ignored", R"({"request_id":"r1","body":{"a":1}})", noFields),
          updated("url encoded translated", R"({"request_id":"r1","content_type":"URL Encoded"})",
                  R"({"contentType":"x-www-form-urlencoded"})"),
          updated("other content type kept", R"({"request_id":"r1","content_type":"json"})",
                  R"({"contentType":"json"})"),
          refused("empty auth value ignored", R"({"request_id":"r1","auth_bearer_token":""})",
                  noFields),
          updated("auth values kept as given",
                  R"({"request_id":"r1","auth_method":"Basic Auth","auth_bearer_token":" t ",)"
                  R"("auth_api_key":"k","auth_api_value":"v","auth_username":"u",)"
                  R"("auth_password":"p","auth_extra":"x"})",
                  R"({"authApiKey":"k","authApiValue":"v","authBearerToken":" t ",)"
                  R"("authMethod":"Basic Auth","authPassword":"p","authUsername":"u"})"),
          refused("empty form fields", R"({"request_id":"r1","form_fields":[]})", noFields),
          refused("form fields without objects", R"({"request_id":"r1","form_fields":["a","b"]})",
                  noFields),
          updated("form fields replace the list",
                  R"({"request_id":"r1","form_fields":["a",{"key":"k","value":1}]})",
                  R"({"formFields":[{"key":"k","value":""}]})"),
          updated("everything at once",
                  R"({"request_id":"r1","http_method":"delete","url":"u","body":"b",)"
                  R"("content_type":"url encoded","form_fields":[{"key":"a","value":"1"}]})",
                  R"({"body":"b","contentType":"x-www-form-urlencoded",)"
                  R"("formFields":[{"key":"a","value":"1"}],"httpMethod":"DELETE","url":"u"})"),
          {"id sent untrimmed and escaped", R"({"request_id":" r/1","body":"b"})", "PATCH",
           "/requests/%20r%2F1", R"({"body":"b"})", "request updated successfully", false},
          {"service text alone on failure", R"({"request_id":"r1","body":"b"})", "PATCH",
           "/requests/r1", R"({"body":"b"})", "server error 404: Not Found", true, 404, ""},
          {"unauthorized alone", R"({"request_id":"r1","body":"b"})", "PATCH", "/requests/r1",
           R"({"body":"b"})", "unauthorized — start the Agentic AI server in Corvan first", true,
           401, ""},
      });
}

TEST_F(RequestToolsTest, DeleteRequest) {
  run(mcp::tools::DeleteRequest(*client),
      {
          {"no id", "{}", "", "", "", "request_id is required", true},
          {"empty id", R"({"request_id":""})", "", "", "", "request_id is required", true},
          {"id not a string", R"({"request_id":["r1"]})", "", "", "", "request_id is required",
           true},
          {"deleted", R"({"request_id":"r1"})", "DELETE", "/requests/r1", "",
           R"({"message":"request deleted successfully"})", false, 200, "ignored"},
          {"blank id goes to the service", R"({"request_id":"  "})", "DELETE", "/requests/%20%20",
           "", "failed to delete request: not found", true, 404, ""},
          {"server error", R"({"request_id":"r1"})", "DELETE", "/requests/r1", "",
           "failed to delete request: server error 500: Internal Server Error", true, 500, ""},
      });
}

TEST_F(RequestToolsTest, MoveItemsDecidesByIds) {
  // Which move happens is chosen by which ids are present, not by a type argument.
  const std::string folderMoved = R"({"message":"folder moved successfully"})";
  const std::string requestMoved = R"({"message":"request moved successfully"})";
  const std::string needFolder = "folder_id (current parent) is required when moving a request";
  run(mcp::tools::MoveItems(*client),
      {
          {"folder to the root", R"({"folder_id":"f1"})", "PATCH", "/folders/f1",
           R"({"parentId":null})", folderMoved, false},
          {"folder under a target", R"({"folder_id":"f1","target_folder_id":"t1"})", "PATCH",
           "/folders/f1", R"({"parentId":"t1"})", folderMoved, false},
          {"request without its folder", R"({"request_id":"r1"})", "", "", "", needFolder, true},
          {"request without its folder, target given",
           R"({"request_id":"r1","target_folder_id":"t1"})", "", "", "", needFolder, true},
          {"request without a target", R"({"request_id":"r1","folder_id":"f1"})", "", "", "",
           "target_folder_id is required when moving a request", true},
          {"request moved, not its folder",
           R"({"request_id":"r 1","folder_id":"f/1","target_folder_id":"t1"})", "PATCH",
           "/folders/f%2F1/requests/r%201", R"({"targetFolderId":"t1"})", requestMoved, false},
          {"only a target", R"({"target_folder_id":"t1"})", "", "", "", "folder_id is required",
           true},
          {"nothing", "{}", "", "", "", "folder_id is required", true},
          {"non-string ids are empty", R"({"folder_id":1,"request_id":true})", "", "", "",
           "folder_id is required", true},
          {"folder move refused", R"({"folder_id":"f1","target_folder_id":"f1"})", "PATCH",
           "/folders/f1", R"({"parentId":"f1"})",
           "failed to move folder: server error 404: Not Found", true, 404, ""},
          {"request move refused", R"({"request_id":"r1","folder_id":"f1","target_folder_id":"t"})",
           "PATCH", "/folders/f1/requests/r1", R"({"targetFolderId":"t"})",
           "failed to move request: server error 409: Conflict", true, 409, ""},
      });
}

TEST_F(RequestToolsTest, RenameItemDecidesByIds) {
  run(mcp::tools::RenameItem(*client),
      {
          {"blank name before ids", R"({"name":" \u00a0"})", "", "", "", "name is required", true},
          {"missing name with both ids", R"({"request_id":"r1","folder_id":"f1"})", "", "", "",
           "name is required", true},
          {"both ids", R"({"request_id":"r1","folder_id":"f1","name":"N"})", "", "", "",
           "provide either request_id or folder_id, not both", true},
          {"neither id", R"({"name":"N","request_id":3})", "", "", "",
           "either request_id or folder_id is required", true},
          {"request renamed, name untrimmed", R"({"request_id":"r1","name":" New "})", "PATCH",
           "/requests/r1/rename", R"({"name":" New "})", "request renamed successfully", false},
          {"folder renamed", R"({"folder_id":"f1","name":"N"})", "PATCH", "/folders/f1",
           R"({"name":"N"})", "folder renamed successfully", false},
          {"unknown folder", R"({"folder_id":"zz","name":"N"})", "PATCH", "/folders/zz",
           R"({"name":"N"})", "failed to rename folder: server error 404: Not Found", true, 404,
           ""},
          {"request rename refused", R"({"request_id":"r1","name":"N"})", "PATCH",
           "/requests/r1/rename", R"({"name":"N"})",
           "failed to rename request: unauthorized — start the Agentic AI server in Corvan first",
           true, 401, ""},
      });
}

// The definitions as tools/list writes them, in byte order of the names.
TEST_F(RequestToolsTest, Definitions) {
  // The tools are added out of name order. The expected list shows tools/list sorting them by byte
  // order, with delete_request before modify_request.
  mcp::Server server("corvan", "0.1.0", "");
  for (auto build : {mcp::tools::CreateRequest, mcp::tools::ModifyRequest, mcp::tools::MoveItems,
                     mcp::tools::RenameItem, mcp::tools::DeleteRequest}) {
    server.addTool(build(*client));
  }
  auto answer =
      server.handle(*util::parseJson(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"), "s");
  ASSERT_TRUE(answer.has_value());

  // str builds one string property as it appears in an inputSchema, in member order description
  // then type.
  auto str = [](const std::string& name, const std::string& d) {
    return "\"" + name + R"(":{"description":")" + d + R"(","type":"string"})";
  };
  // tool builds one definition. Every tool here carries the same annotations, and the member order
  // is annotations, description, inputSchema, name. required is pasted raw, so "" gives an empty
  // list.
  auto tool = [](const std::string& name, const std::string& d, const std::string& props,
                 const std::string& required) {
    return R"({"annotations":{"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,)"
           R"("openWorldHint":true},"description":")" +
           d + R"(","inputSchema":{"properties":{)" + props + R"(},"required":[)" + required +
           R"(],"type":"object"},"name":")" + name + "\"}";
  };
  // The six auth properties appear in byte order of their names. The same text is shared by
  // create_request and modify_request.
  const std::string auth =
      str("auth_api_key", "API key name/header. Only used when auth_method is API Key.") + "," +
      str("auth_api_value", "API key value. Only used when auth_method is API Key.") + "," +
      str("auth_bearer_token", "Bearer token value. Only used when auth_method is Bearer Token.") +
      "," +
      str("auth_method",
          "Auth method to set. Accepted values: No Auth, Bearer Token, API Key, Basic Auth.") +
      "," + str("auth_password", "Password for Basic Auth.") + "," +
      str("auth_username", "Username for Basic Auth.");
  // form_fields is the one property with an array type. Its items are objects requiring both a
  // string key and a string value.
  const std::string formFields =
      R"("form_fields":{"description":"Form fields for URL Encoded body. Only used when )"
      R"(content_type is URL Encoded.","items":{"properties":{"key":{"type":"string"},)"
      R"("value":{"type":"string"}},"required":["key","value"],"type":"object"},"type":"array"})";
  // Non-ASCII characters such as the arrow and dash are expected as raw UTF-8. Unlike '<', '>' and
  // '&', they are not escaped.
  const std::string authText =
      "Auth fields (auth_method, auth_bearer_token, auth_api_key, auth_api_value, auth_username, "
      "auth_password) are only accepted when Secret Access is enabled in Corvan Settings → AI "
      "Permissions.";

  const std::string tools[] = {
      tool("create_request", "Create a new API request inside a folder in Corvan. " + authText,
           auth + "," + str("body", "The request body") + "," +
               str("content_type",
                   "The content type of the request body. Accepted values: JSON, Plain, URL "
                   "Encoded, None.") +
               "," +
               str("folder_id",
                   "The ID of the folder to create the request in. Use list_folders to get the "
                   "ID.") +
               "," + formFields + "," +
               str("http_method", "HTTP method: GET, POST, PUT, PATCH, DELETE. Defaults to GET.") +
               "," + str("name", "The name of the request") + "," + str("url", "The request URL"),
           R"("folder_id","name")"),
      tool("delete_request",
           "Delete a request. ONLY call this after the user has explicitly confirmed deletion by "
           "typing DELETE in their message.",
           str("request_id", "The UUID of the request to delete."), R"("request_id")"),
      tool("modify_request",
           "Modify an existing API request. Only the fields you provide are updated — omitted "
           "fields are left unchanged. To rename a request, use rename_item instead. " +
               authText,
           auth + "," + str("body", "New request body.") + "," +
               str("content_type", "New content type (e.g. JSON, Plain, URL Encoded, None).") +
               "," + formFields + "," +
               str("http_method", "New HTTP method (e.g. GET, POST, PUT, PATCH, DELETE).") + "," +
               str("request_id", "The ID of the request to modify.") + "," +
               str("url", "New URL for the request."),
           R"("request_id")"),
      tool("move_items",
           "Move a folder or request to a different location. To move a folder, provide folder_id "
           "and target_folder_id (or leave target_folder_id empty to move it to the root). To move "
           "a request, provide request_id, its current folder_id, and target_folder_id.",
           str("folder_id",
               "The UUID of the folder to move (required when moving a folder, or the current "
               "parent folder when moving a request).") +
               "," +
               str("request_id",
                   "The UUID of the request to move. If provided, folder_id must be its current "
                   "parent folder.") +
               "," +
               str("target_folder_id",
                   "The UUID of the destination folder. Leave empty to move the folder to the root "
                   "level."),
           ""),
      tool("rename_item",
           "Rename a request or folder. Provide either request_id or folder_id, along with the new "
           "name.",
           str("folder_id",
               "The UUID of the folder to rename. Provide this OR request_id, not both.") +
               "," + str("name", "The new name for the request or folder.") + "," +
               str("request_id",
                   "The UUID of the request to rename. Provide this OR folder_id, not both."),
           R"("name")"),
  };
  std::string expected = R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)";
  // The comma goes before every element except the first, which is told apart by comparing its
  // address with the start of the array.
  for (const auto& t : tools) expected += (&t == tools ? "" : ",") + t;
  expected += "]}}";
  EXPECT_EQ(answer->text, expected);
}

}  // namespace
