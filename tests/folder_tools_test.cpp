/*
 * Tests the folder tools against the fake workspace service that ToolFixture supplies. Each test
 * scripts the service's reply with answer() or setHandler(), runs one tool through call(), and
 * checks the result text and error flag. It also checks the HTTP requests the tool sent, read back
 * through service.lastRequest() or service.requests(). The cases pin down how records are written
 * back out, which HTTP failures become which messages, how a folder id lands in the path, and how
 * CreateFolder picks a parent and an icon.
 */
#include <gtest/gtest.h>

#include "mcp/tools/register.h"
#include "support/tool_fixture.h"

namespace {

using testsupport::canonicalJson;
using testsupport::FakeRequest;
using testsupport::FakeResponse;

class FolderToolsTest : public testsupport::ToolFixture {};

// The first record carries an unknown "extra" field and a null parentId, so the listing test can
// show that unknown fields are dropped while null is kept.
const char* kTwoFolders =
    R"([{"id":"f1","name":"Users","icon":"person","parentId":null,"extra":1},)"
    R"({"id":"f2","name":"Orders","icon":"cart","parentId":"f1"}])";

// The expected text keeps the fields in id, name, icon, parentId order and leaves out "extra". The
// request must be GET /folders carrying the fixture's bearer token.
TEST_F(FolderToolsTest, ListFoldersReencodesRecordsInDeclaredOrder) {
  answer(200, kTwoFolders);
  auto r = call(mcp::tools::ListFolders(*client));
  EXPECT_FALSE(r.isError);
  EXPECT_EQ(r.text, R"([{"id":"f1","name":"Users","icon":"person","parentId":null},)"
                    R"({"id":"f2","name":"Orders","icon":"cart","parentId":"f1"}])");
  auto req = service.lastRequest();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/folders");
  EXPECT_EQ(req.header("authorization"), "Bearer test-token");
}

TEST_F(FolderToolsTest, ListFoldersResultTable) {
  struct Case {
    int status;
    std::string body;
    std::string text;
    bool isError;
  } cases[] = {
      {200, "[]", "[]", false},
      {200, "null", "null", false},
      {200, R"([{"name":"<a&b>"}])",
       R"([{"id":"","name":"\u003ca\u0026b\u003e","icon":"","parentId":null}])", false},
      {200, "", "failed to list folders: unexpected end of JSON input", true},
      {200, R"([{"id":5}])",
       "failed to list folders: json: cannot unmarshal number into field Folder.id of type string",
       true},
      {401, "",
       "failed to list folders: unauthorized — start the Agentic AI server in Corvan first", true},
      {500, "oops", "failed to list folders: server error 500: Internal Server Error", true},
  };
  // The same fixture serves every row: answer() replaces the scripted reply before each call, and
  // the row's body is streamed into failure output to tell rows apart.
  for (const auto& c : cases) {
    answer(c.status, c.body);
    auto r = call(mcp::tools::ListFolders(*client));
    EXPECT_EQ(r.text, c.text) << c.body;
    EXPECT_EQ(r.isError, c.isError) << c.body;
  }
}

// The id "a/b c" must reach the path percent-encoded, so '/' and ' ' become %2F and %20 instead of
// splitting the path. The endpoint's missing url is written as null.
TEST_F(FolderToolsTest, ReadFolderEscapesIdAndReportsNotFound) {
  answer(200, R"([{"id":"e1","name":"Get users","httpMethod":"GET","endpointModel":"m"}])");
  auto r = call(mcp::tools::ReadFolder(*client), R"({"folder_id":"a/b c"})");
  EXPECT_EQ(
      r.text,
      R"([{"id":"e1","name":"Get users","httpMethod":"GET","url":null,"endpointModel":"m"}])");
  EXPECT_EQ(service.lastRequest().target, "/folders/a%2Fb%20c");

  // Without folder_id the request still goes out, to "/folders/" with an empty id, and the 404 is
  // reported as "not found".
  answer(404, "");
  r = call(mcp::tools::ReadFolder(*client), "{}");
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text, "failed to read folder: not found");
  EXPECT_EQ(service.lastRequest().target, "/folders/");
}

// Every argument form that is not a non-empty string, including argument documents that are not
// objects, is refused before any request is sent; the empty request list afterwards confirms this.
TEST_F(FolderToolsTest, DeleteFolderRequiresIdAndIgnoresServiceAnswer) {
  for (const char* args : {"{}", R"({"folder_id":""})", R"({"folder_id":7})", "[]", "null"}) {
    auto r = call(mcp::tools::DeleteFolder(*client), args);
    EXPECT_TRUE(r.isError);
    EXPECT_EQ(r.text, "folder_id is required") << args;
  }
  EXPECT_TRUE(service.requests().empty());

  // Any 200 body counts as success because the result is a fixed message. The DELETE carries no
  // body and no content-type header.
  answer(200, "whatever");
  auto r = call(mcp::tools::DeleteFolder(*client), R"({"folder_id":"f1"})");
  EXPECT_FALSE(r.isError);
  EXPECT_EQ(r.text, R"({"message":"folder deleted successfully"})");
  auto req = service.lastRequest();
  EXPECT_EQ(req.method, "DELETE");
  EXPECT_EQ(req.target, "/folders/f1");
  EXPECT_EQ(req.body, "");
  EXPECT_FALSE(req.hasHeader("content-type"));

  answer(404, "");
  EXPECT_EQ(call(mcp::tools::DeleteFolder(*client), R"({"folder_id":"zz"})").text,
            "failed to delete folder: not found");
}

// One row of the CreateFolder table. folderListCalls counts GET requests, which is how many times
// the folder list was fetched to resolve a parent name.
struct CreateCase {
  const char* name;
  std::string args;
  std::string expectedBody;  // canonical JSON of the POST /folders body, or "" for no create
  std::string text;          // expected result text ("" = the created folder)
  int folderListCalls;
};

// The list holds names that differ only in case ("Users" and "users"), one with a trailing space
// ("Orders "), and one made only of blanks, to exercise trimming and case folding.
TEST_F(FolderToolsTest, CreateFolderChoosesParentAndIcon) {
  const std::string folders =
      R"([{"id":"u1","name":"Users","icon":"folder"},{"id":"o1","name":"Orders ","icon":"folder"},)"
      R"({"id":"u2","name":"users","icon":"folder"},{"id":"b1","name":"  ","icon":"folder"}])";
  // A parent id is used as given, with no listing. A parent name is trimmed and compared without
  // case: " orders " finds o1, " users " finds two folders and fails, and " " trims to empty and
  // matches the blank folder b1. A non-string icon or parent name counts as absent. Error texts
  // quote the name as given, escaping its quote.
  const CreateCase cases[] = {
      {"root level, default icon", R"({"name":"New"})", R"({"icon":"folder","name":"New"})", "", 0},
      {"non-string icon counts as empty", R"({"name":"N","icon":5})",
       R"({"icon":"folder","name":"N"})", "", 0},
      {"icon kept", R"({"name":"N","icon":"star"})", R"({"icon":"star","name":"N"})", "", 0},
      {"id wins over name",
       R"({"name":"N","parent_folder_id":"p9","parent_folder_name":"nothing"})",
       R"({"icon":"folder","name":"N","parentId":"p9"})", "", 0},
      {"name trimmed and folded", R"({"name":"N","parent_folder_name":" orders "})",
       R"({"icon":"folder","name":"N","parentId":"o1"})", "", 1},
      {"ambiguous name", R"({"name":"N","parent_folder_name":" users "})", "",
       "multiple folders found with name \" users \" — provide parent_folder_id instead", 1},
      {"no match", R"({"name":"N","parent_folder_name":"Nope\"x"})", "",
       "no folder found with name \"Nope\\\"x\"", 1},
      {"blank name matches blank folder", R"({"name":"N","parent_folder_name":" "})",
       R"({"icon":"folder","name":"N","parentId":"b1"})", "", 1},
      {"non-string parent name means root", R"({"name":"N","parent_folder_name":3})",
       R"({"icon":"folder","name":"N"})", "", 0},
      {"empty name still sent", "{}", R"({"icon":"folder","name":""})", "", 0},
  };
  // Each row clears the recorded requests and installs a handler that answers every GET with the
  // folder list and anything else with a fixed 201 record. That record is therefore the result
  // text of every successful row.
  for (const auto& c : cases) {
    service.clearRequests();
    service.setHandler([&](const FakeRequest& req) {
      if (req.method == "GET") return FakeResponse{200, folders};
      return FakeResponse{201, R"({"id":"new","name":"N","icon":"folder","parentId":"p"})"};
    });
    auto r = call(mcp::tools::CreateFolder(*client), c.args);
    int listCalls = 0;
    std::string postBody;
    // The POST body is compared in canonical form so the key order of the tool's output does not
    // matter. postBody stays empty when no POST was sent, which matches the "" in expectedBody.
    for (const auto& req : service.requests()) {
      if (req.method == "GET") ++listCalls;
      if (req.method == "POST") {
        EXPECT_EQ(req.target, "/folders");
        EXPECT_EQ(req.header("content-type"), "application/json");
        postBody = canonicalJson(req.body);
      }
    }
    EXPECT_EQ(listCalls, c.folderListCalls) << c.name;
    EXPECT_EQ(postBody, c.expectedBody) << c.name;
    // An empty c.text means the create should succeed and return the handler's record.
    if (c.text.empty()) {
      EXPECT_FALSE(r.isError) << c.name;
      EXPECT_EQ(r.text, R"({"id":"new","name":"N","icon":"folder","parentId":"p"})") << c.name;
    } else {
      EXPECT_TRUE(r.isError) << c.name;
      EXPECT_EQ(r.text, c.text) << c.name;
    }
  }
}

// A 500 while listing folders is reported as a parent-resolution failure. A 404 on the POST itself
// reads as a server error, not the "not found" that read and delete give.
TEST_F(FolderToolsTest, CreateFolderFailureTexts) {
  answer(500, "");
  EXPECT_EQ(
      call(mcp::tools::CreateFolder(*client), R"({"name":"N","parent_folder_name":"x"})").text,
      "could not resolve parent folder: server error 500: Internal Server Error");
  answer(404, "");
  EXPECT_EQ(call(mcp::tools::CreateFolder(*client), R"({"name":"N"})").text,
            "failed to create folder: server error 404: Not Found");
}

}  // namespace
