/*
 * Table-driven tests of the environment and variable tool functions in mcp::tools, run through the
 * fixture's FakeService and client. Each Case gives a tool factory, the JSON arguments, the
 * service's canned status and answer, and the one request expected, or none. It also gives the
 * exact result text and error flag. run() clears the recorded requests, installs the answer, calls
 * the tool built on the fixture's client and checks all of these. Together the cases show three
 * things: argument checks stop before any request, service errors gain a "failed to … :" prefix,
 * and successes return a fixed message or the answer re-encoded.
 */
#include <gtest/gtest.h>

#include "mcp/tools/register.h"
#include "support/tool_fixture.h"

namespace {

using namespace mcp::tools;
using testsupport::canonicalJson;

class EnvironmentToolsTest : public testsupport::ToolFixture {
 protected:
  struct Case {
    const char* name;
    // Builds the tool under test bound to the given client, so each case gets a tool wired to the
    // fixture's service.
    mcp::Tool (*tool)(api::Client&);
    std::string args;
    int status;  // the service's answer
    std::string answer;
    const char* method;  // nullptr: no service call expected
    std::string target;
    std::string body;  // canonical JSON of the request body, "" for none
    // Compared verbatim, not canonicalized, so the key order and escaping of the tool's output are
    // part of what is tested.
    std::string text;
    bool isError;
  };

  // The requests are cleared before the call, so each case sees only its own traffic.
  void run(const Case& c) {
    service.clearRequests();
    answer(c.status, c.answer);
    auto r = call(c.tool(*client), c.args);
    EXPECT_EQ(r.text, c.text) << c.name;
    EXPECT_EQ(r.isError, c.isError) << c.name;
    auto requests = service.requests();
    // With no method expected, the service must have received nothing, which shows the tool
    // rejected its arguments locally.
    if (!c.method) {
      EXPECT_TRUE(requests.empty()) << c.name;
      return;
    }
    ASSERT_EQ(requests.size(), 1u) << c.name;
    const auto& req = requests[0];
    EXPECT_EQ(req.method, c.method) << c.name;
    EXPECT_EQ(req.target, c.target) << c.name;
    // An empty expected body requires an empty request body. The content-type header is checked
    // only when a body is expected.
    if (c.body.empty()) {
      EXPECT_EQ(req.body, "") << c.name;
    } else {
      EXPECT_EQ(canonicalJson(req.body), c.body) << c.name;
      EXPECT_EQ(req.header("content-type"), "application/json") << c.name;
    }
  }
};

// The client's message for a 403 on these endpoints, which the tools append after their own
// prefix.
const std::string kForbidden = "server error 403: Forbidden";

// Listing keeps the service's order, keeps only id and name, and passes "null" through. Reading
// sorts variable keys bytewise, so "Z" comes before "baseUrl", and fills missing fields with
// defaults. A non-string id is sent as an empty path segment. Creating re-encodes the answer with
// sorted keys and shortest numbers, so 1.0 becomes 1 and 2.50 becomes 2.5, and an out-of-range
// number or a non-object answer fails. A blank rename name still counts as given.
TEST_F(EnvironmentToolsTest, EnvironmentTools) {
  const std::string renamed = R"({"message":"environment renamed successfully"})";
  const std::string deleted = R"({"message":"environment deleted successfully"})";
  const Case cases[] = {
      {"list keeps service order, drops extras", ListEnvironments, "[]", 200,
       R"([{"name":"Prod","id":"e2","isActive":true},{"id":"e1","name":"<Dev>"}])", "GET",
       "/environments", "", R"([{"id":"e2","name":"Prod"},{"id":"e1","name":"\u003cDev\u003e"}])",
       false},
      {"list empty", ListEnvironments, "{}", 200, "[]", "GET", "/environments", "", "[]", false},
      {"list null", ListEnvironments, "{}", 200, "null", "GET", "/environments", "", "null", false},
      {"list refused", ListEnvironments, "{}", 403, "", "GET", "/environments", "",
       "failed to list environments: " + kForbidden, true},

      {"read sorts variables", ReadEnvironment, R"({"environment_id":"a/b c"})", 200,
       R"({"variables":{"token":"t&1","baseUrl":"http://x","Z":""},"isSavedToGit":true,)"
       R"("name":"Dev","id":"e1","isActive":false})",
       "GET", "/environments/a%2Fb%20c", "",
       R"({"id":"e1","name":"Dev","isActive":false,"isSavedToGit":true,)"
       R"("variables":{"Z":"","baseUrl":"http://x","token":"t\u00261"}})",
       false},
      {"read without variables", ReadEnvironment, R"({"environment_id":"e1"})", 200,
       R"({"id":"e1"})", "GET", "/environments/e1", "",
       R"({"id":"e1","name":"","isActive":false,"isSavedToGit":false,"variables":null})", false},
      {"read empty variables", ReadEnvironment, R"({"environment_id":"e1"})", 200,
       R"({"id":"e1","variables":{}})", "GET", "/environments/e1", "",
       R"({"id":"e1","name":"","isActive":false,"isSavedToGit":false,"variables":{}})", false},
      {"read without id asks anyway", ReadEnvironment, R"({"environment_id":5})", 404, "", "GET",
       "/environments/", "", "failed to read environment: not found", true},
      {"read refused", ReadEnvironment, R"({"environment_id":"e1"})", 403, "", "GET",
       "/environments/e1", "", "failed to read environment: " + kForbidden, true},

      {"create re-encodes answer sorted and shortest", CreateEnvironment, R"({"name":" Staging "})",
       201,
       R"({"name":"<S>","id":"e9","count":1.0,"meta":{"z":[2.50,{"b":null,"a":true}],"a":-0.5}})",
       "POST", "/environments", R"({"name":" Staging "})",
       R"({"count":1,"id":"e9","meta":{"a":-0.5,"z":[2.5,{"a":true,"b":null}]},"name":"\u003cS\u003e"})",
       false},
      {"create answer null", CreateEnvironment, R"({"name":"S"})", 200, "null", "POST",
       "/environments", R"({"name":"S"})", "null", false},
      {"create without name sends empty name", CreateEnvironment, "{}", 200, "{}", "POST",
       "/environments", R"({"name":""})", "{}", false},
      {"create answer with an out-of-range number", CreateEnvironment, R"({"name":"S"})", 200,
       R"({"n":-1e400})", "POST", "/environments", R"({"name":"S"})",
       "failed to create environment: number out of range", true},
      {"create refused", CreateEnvironment, R"({"name":"S"})", 404, "", "POST", "/environments",
       R"({"name":"S"})", "failed to create environment: server error 404: Not Found", true},
      {"create answer not an object", CreateEnvironment, R"({"name":"S"})", 200, "[1]", "POST",
       "/environments", R"({"name":"S"})",
       "failed to create environment: json: cannot unmarshal non-object into value of type "
       "map[string]interface {}",
       true},

      {"rename sends blank name", RenameEnvironment, R"({"environment_id":"e1","name":"  "})", 200,
       "ignored", "PATCH", "/environments/e1/rename", R"({"name":"  "})", renamed, false},
      {"rename without name", RenameEnvironment, R"({"environment_id":"e1"})", 200, "", nullptr, "",
       "", "environment_id and name are required", true},
      {"rename without id", RenameEnvironment, R"({"name":"N"})", 200, "", nullptr, "", "",
       "environment_id and name are required", true},
      {"rename 404", RenameEnvironment, R"({"environment_id":"e1","name":"N"})", 404, "", "PATCH",
       "/environments/e1/rename", R"({"name":"N"})",
       "failed to rename environment: server error 404: Not Found", true},

      {"delete confirms", DeleteEnvironment, R"({"environment_id":"e 1"})", 200, "", "DELETE",
       "/environments/e%201", R"({"confirmation":"DELETE"})", deleted, false},
      {"delete without id", DeleteEnvironment, R"({"environment_id":""})", 200, "", nullptr, "", "",
       "environment_id is required", true},
      {"delete not found", DeleteEnvironment, R"({"environment_id":"e1"})", 404, "", "DELETE",
       "/environments/e1", R"({"confirmation":"DELETE"})",
       "failed to delete environment: not found", true},
      {"delete refused", DeleteEnvironment, R"({"environment_id":"e1"})", 403, "", "DELETE",
       "/environments/e1", R"({"confirmation":"DELETE"})",
       "failed to delete environment: " + kForbidden, true},
  };
  // Each case runs on the same fixture. Failures are labelled with the case name, so one bad case
  // does not hide the rest.
  for (const auto& c : cases) run(c);
}

// Creating defaults a missing value to "". Modifying ignores a non-string new_value and an empty
// new_key but keeps an empty-string new_value. With nothing left to change it fails without a
// request, though the missing-key check comes first. Moving within one environment is left to the
// service, whose 409 passes through. Deleting ignores the answer body.
TEST_F(EnvironmentToolsTest, VariableTools) {
  const std::string created = R"({"message":"variable created successfully"})";
  const std::string updated = R"({"message":"variable updated successfully"})";
  const std::string moved = R"({"message":"variable moved successfully"})";
  const std::string deleted = R"({"message":"variable deleted successfully"})";
  const std::string required = "environment_id and key are required";
  const std::string noChange = "at least one of new_key or new_value must be provided";
  // Paths encode keys as for the client, so "a/b c" becomes a%2Fb%20c and "k k" becomes k%20k.
  const Case cases[] = {
      {"create", CreateVariable, R"({"environment_id":"e1","key":"baseUrl","value":"http://x"})",
       201, R"({"id":"v1"})", "POST", "/environments/e1/variables",
       R"({"key":"baseUrl","value":"http://x"})", created, false},
      {"create without value", CreateVariable, R"({"environment_id":"e1","key":"k"})", 200, "{}",
       "POST", "/environments/e1/variables", R"({"key":"k","value":""})", created, false},
      {"create without key", CreateVariable, R"({"environment_id":"e1","value":"v"})", 200, "{}",
       nullptr, "", "", required, true},
      {"create without environment", CreateVariable, R"({"key":"k","value":"v"})", 200, "{}",
       nullptr, "", "", required, true},
      {"create refused", CreateVariable, R"({"environment_id":"e1","key":"k"})", 403, "", "POST",
       "/environments/e1/variables", R"({"key":"k","value":""})",
       "failed to create variable: " + kForbidden, true},
      {"create answer unreadable", CreateVariable, R"({"environment_id":"e1","key":"k"})", 200, "",
       "POST", "/environments/e1/variables", R"({"key":"k","value":""})",
       "failed to create variable: unexpected end of JSON input", true},

      {"modify empties value", ModifyVariable,
       R"({"environment_id":"e1","key":"a/b c","new_value":""})", 200, "", "PATCH",
       "/environments/e1/variables/a%2Fb%20c", R"({"new_value":""})", updated, false},
      {"modify renames only", ModifyVariable,
       R"({"environment_id":"e1","key":"k","new_key":"k2","new_value":7})", 200, "", "PATCH",
       "/environments/e1/variables/k", R"({"new_key":"k2"})", updated, false},
      {"modify both", ModifyVariable,
       R"({"environment_id":"e1","key":"k","new_key":"k2","new_value":"v2"})", 200, "", "PATCH",
       "/environments/e1/variables/k", R"({"new_key":"k2","new_value":"v2"})", updated, false},
      {"modify empty new key ignored", ModifyVariable,
       R"({"environment_id":"e1","key":"k","new_key":"","new_value":"v"})", 200, "", "PATCH",
       "/environments/e1/variables/k", R"({"new_value":"v"})", updated, false},
      {"modify empty new key alone", ModifyVariable,
       R"({"environment_id":"e1","key":"k","new_key":""})", 200, "", nullptr, "", "", noChange,
       true},
      {"modify non-string value alone", ModifyVariable,
       R"({"environment_id":"e1","key":"k","new_value":null})", 200, "", nullptr, "", "", noChange,
       true},
      {"modify without key checked first", ModifyVariable, R"({"environment_id":"e1"})", 200, "",
       nullptr, "", "", required, true},
      {"modify 404", ModifyVariable, R"({"environment_id":"e1","key":"k","new_value":"v"})", 404,
       "", "PATCH", "/environments/e1/variables/k", R"({"new_value":"v"})",
       "failed to modify variable: server error 404: Not Found", true},

      {"move", MoveVariable, R"({"environment_id":"e1","key":"k k","to_environment_id":"e2"})", 200,
       "{}", "POST", "/environments/e1/variables/k%20k/move", R"({"target_environment_id":"e2"})",
       moved, false},
      {"move within one environment asks the service", MoveVariable,
       R"({"environment_id":"e1","key":"k","to_environment_id":"e1"})", 409, "", "POST",
       "/environments/e1/variables/k/move", R"({"target_environment_id":"e1"})",
       "failed to move variable: server error 409: Conflict", true},
      {"move without destination", MoveVariable, R"({"environment_id":"e1","key":"k"})", 200, "{}",
       nullptr, "", "", "environment_id, key, and to_environment_id are required", true},
      {"move without key", MoveVariable, R"({"environment_id":"e1","to_environment_id":"e2"})", 200,
       "{}", nullptr, "", "", "environment_id, key, and to_environment_id are required", true},

      {"delete ignores answer", DeleteVariable, R"({"environment_id":"e1","key":"k"})", 200,
       "not json", "DELETE", "/environments/e1/variables/k", R"({"confirmation":"DELETE"})",
       deleted, false},
      {"delete without key", DeleteVariable, R"({"environment_id":"e1","key":""})", 200, "",
       nullptr, "", "", required, true},
      {"delete not found", DeleteVariable, R"({"environment_id":"e1","key":"k"})", 404, "",
       "DELETE", "/environments/e1/variables/k", R"({"confirmation":"DELETE"})",
       "failed to delete variable: not found", true},
  };
  // Each case runs against the same fixture, with requests cleared per case inside run().
  for (const auto& c : cases) run(c);
}

}  // namespace
