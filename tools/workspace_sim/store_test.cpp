// Behaviour of the simulated workspace service, driven through route() as a client would call it,
// without a network.

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "router.h"
#include "store.h"

namespace workspace_sim {
namespace {

namespace json = boost::json;

// Root (f-root) holds r-root and Child (f-child), which holds Grandchild (f-grand) with r-grand.
// Other (f-other) holds r-other; the folder "a/b c" holds the request "r ü".
constexpr std::string_view kSeed = R"({
  "folders": [
    {"id": "f-root", "name": "Root", "icon": "star",
     "requests": [{"id": "r-root", "name": "Get pets", "httpMethod": "GET",
                   "url": "http://127.0.0.1:9/pets", "authMethod": "Bearer Token",
                   "authBearerToken": "secret-token"}],
     "folders": [{"id": "f-child", "name": "Child",
                  "folders": [{"id": "f-grand", "name": "Grandchild",
                               "requests": [{"id": "r-grand", "name": "Deep"}]}]}]},
    {"id": "f-other", "name": "Other", "requests": [{"id": "r-other", "name": "Other request"}]},
    {"id": "a/b c", "name": "Odd ids", "requests": [{"id": "r ü", "name": "Odd request"}]}
  ],
  "environments": [
    {"id": "e-local", "name": "Local", "isActive": true,
     "variables": {"baseUrl": "http://127.0.0.1:8080", "token": "t1"}},
    {"id": "e-staging", "name": "Staging", "variables": {"baseUrl": "http://127.0.0.1:8081"}}
  ],
  "logs": {"terminal": ["t1", "t2", "t3"]}
})";

// The docker log is filled with 150 lines, d1 to d150. That is more than the 100 lines a plain
// /logs/docker answers, so LogsAnswerTheLastLines can tell the default tail apart from the whole
// log, and it can also check that lines=500 stops at 150.
constexpr int kDockerLines = 150;

// Each test builds a new fixture, so each starts from a Store seeded with kSeed plus the generated
// docker log. Every call goes through route(), so path decoding, method checks and status mapping
// are tested together with the Store operations.
class WorkspaceTest : public ::testing::Test {
 protected:
  // Some tests call SetUp() again inside their case loops. loadSeed replaces the whole workspace,
  // so each call puts the seeded state back and earlier cases cannot leak into later ones.
  void SetUp() override {
    json::value seed = json::parse(kSeed);
    // kSeed has only a "terminal" log. operator[] therefore inserts the "docker" key into the logs
    // object, and emplace_array turns its value into an empty array. The loop below appends to
    // that array through this reference.
    json::array& docker = seed.as_object()["logs"].as_object()["docker"].emplace_array();
    for (int i = 1; i <= kDockerLines; ++i) {
      // Appended rather than `"d" + std::to_string(i)`, which GCC 12 at -O3
      // wrongly reports under -Wrestrict.
      std::string line = "d";
      line += std::to_string(i);
      docker.emplace_back(line);
    }
    // When the framework runs SetUp, a failed ASSERT here makes it skip the test body. When a test
    // calls SetUp() itself, the ASSERT only returns from SetUp, and the case loop carries on.
    ASSERT_EQ(store_.loadSeed(seed), std::nullopt);
  }

  // The body defaults to empty. For the body-taking routes the tests treat an empty body as
  // missing (MissingBody answers 400), so GET and DELETE calls without a body rely on their routes
  // not needing one.
  Reply call(std::string_view method, std::string_view target, std::string_view body = "") {
    return route(store_, method, target, body);
  }

  // The body of a call that must succeed.
  json::value getBody(std::string_view target) {
    // Uses EXPECT rather than ASSERT. A non-200 reply is recorded as a failure but its error body
    // is still returned, so the caller's as_array() or at() may then throw inside the test.
    Reply reply = call("GET", target);
    EXPECT_EQ(reply.status, 200) << target << ": " << json::serialize(reply.body);
    return reply.body;
  }

  // Returns the ids in the order /folders lists them. Tests rely on the creation order the
  // Workspace keeps, for example that a new folder comes last.
  std::vector<std::string> folderIds() {
    const json::value folders = getBody("/folders");
    std::vector<std::string> ids;
    for (const json::value& folder : folders.as_array()) {
      ids.emplace_back(folder.at("id").as_string());
    }
    return ids;
  }

  // Takes a full path such as "/folders/f-root". A GET on a folder answers the endpoints of the
  // requests it holds directly, not those of its subfolders.
  std::vector<std::string> requestIdsIn(std::string_view folderPath) {
    const json::value endpoints = getBody(folderPath);
    std::vector<std::string> ids;
    for (const json::value& endpoint : endpoints.as_array()) {
      ids.emplace_back(endpoint.at("id").as_string());
    }
    return ids;
  }

  // Default-constructed for each test and then filled by SetUp through loadSeed.
  Store store_;
};

// boost::json::object keeps its keys in insertion order, so this list shows the order in which the
// server wrote the fields. ShapeTest compares that order exactly.
std::vector<std::string> keysOf(const json::value& value) {
  std::vector<std::string> keys;
  for (const auto& field : value.as_object()) keys.emplace_back(field.key());
  return keys;
}

// ---- Status of single calls -----------------------------------------------------------------

struct StatusCase {
  // Becomes the test name through caseName, so it must stay a valid gtest name of letters and
  // digits and be unique within its table.
  std::string name;
  std::string method;
  std::string target;
  std::string body;
  // The exact status expected. Any value of 400 or more also triggers the error body check in the
  // test below.
  int status;
};

// Lets gtest print a failing case as a request line (method, target, body) instead of dumping the
// struct's bytes.
void PrintTo(const StatusCase& c, std::ostream* out) {
  *out << c.method << " " << c.target << " " << c.body;
}

// Mixes the seeded fixture with a parameter, so every table row runs against its own freshly
// seeded store.
class StatusTest : public WorkspaceTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusTest, AnswersWithStatusAndErrorBody) {
  const StatusCase& c = GetParam();
  // Status tests make just one call. The error body is printed with a failure, so a wrong status
  // shows the server's own message.
  const Reply reply = call(c.method, c.target, c.body);
  EXPECT_EQ(reply.status, c.status) << json::serialize(reply.body);
  // Every error must be exactly {"error": <string>}. Extra keys or a non-string message fail,
  // which keeps all error answers in one shape.
  if (c.status >= 400) {
    ASSERT_TRUE(reply.body.is_object());
    EXPECT_EQ(keysOf(reply.body), std::vector<std::string>{"error"});
    EXPECT_TRUE(reply.body.at("error").is_string());
  }
}

// Shared by the StatusTest instantiations so each row shows up under its own name.
std::string caseName(const ::testing::TestParamInfo<StatusCase>& info) {
  return info.param.name;
}

// Path segments are percent-decoded after the path is split. "%2F" therefore reaches the store as
// part of the id "a/b c", while a literal slash makes an extra segment and gives 404. "%C3%BC"
// decodes to the UTF-8 "ü" in "r ü". The query string is dropped before matching, and HEAD is
// refused with 405 like any other method a route does not serve.
const StatusCase kRouting[] = {
    {"UnknownPath", "GET", "/nothing", "", 404},
    {"TooManySegments", "GET", "/folders/f-root/extra", "", 404},
    {"WrongMethodOnCollection", "PUT", "/folders", "{}", 405},
    {"WrongMethodOnItem", "POST", "/requests/r-root", "{}", 405},
    {"HeadIsNotServed", "HEAD", "/folders", "", 405},
    {"PathSegmentsAreDecoded", "GET", "/folders/a%2Fb%20c", "", 200},
    {"Utf8SegmentsAreDecoded", "GET", "/requests/r%20%C3%BC", "", 200},
    {"UndecodedSlashIsAnotherPath", "GET", "/folders/a/b%20c", "", 404},
    {"BrokenEscape", "GET", "/folders/a%2", "", 400},
    {"NonHexEscape", "GET", "/folders/%zz", "", 400},
    {"EmptyIdIsUnknown", "GET", "/folders/", "", 404},
    {"QueryIsNotPartOfThePath", "GET", "/folders?x=1", "", 200},
    {"UnknownLogSource", "GET", "/logs/syslog", "", 404},
    {"SimState", "GET", "/_sim/state", "", 200},
};
// The prefix Routing and the case name together identify each row in the test output.
INSTANTIATE_TEST_SUITE_P(Routing, StatusTest, ::testing::ValuesIn(kRouting), caseName);

// Every row expects 400. Names must be strings with something besides whitespace, and unknown
// fields are refused. statusCode must be an integer within a range (42 fails, 200 and 204 pass).
// sizeBytes must not be negative. The lines query must be a positive integer with no trailing
// text.
const StatusCase kBadBodies[] = {
    {"MalformedJson", "POST", "/folders", R"({"name":)", 400},
    {"TrailingGarbage", "POST", "/folders", R"({"name":"a"} x)", 400},
    {"MissingBody", "POST", "/folders", "", 400},
    {"ArrayBody", "POST", "/folders", "[]", 400},
    {"NameNotString", "POST", "/folders", R"({"name":5})", 400},
    {"BlankName", "POST", "/folders", R"({"name":"  "})", 400},
    {"UnknownField", "POST", "/folders", R"({"name":"a","colour":"red"})", 400},
    {"ParentNotString", "POST", "/folders", R"({"name":"a","parentId":7})", 400},
    {"EmptyFolderUpdate", "PATCH", "/folders/f-root", "{}", 400},
    {"RequestWithoutFolder", "POST", "/requests", R"({"name":"a"})", 400},
    {"RequestWithoutName", "POST", "/requests", R"({"folderId":"f-root"})", 400},
    {"MethodNotString", "POST", "/requests", R"({"folderId":"f-root","name":"a","httpMethod":1})",
     400},
    {"FormFieldsNotArray", "POST", "/requests",
     R"({"folderId":"f-root","name":"a","formFields":"k=v"})", 400},
    {"FormFieldWithoutValue", "POST", "/requests",
     R"({"folderId":"f-root","name":"a","formFields":[{"key":"k"}]})", 400},
    {"FormFieldNotObject", "POST", "/requests",
     R"({"folderId":"f-root","name":"a","formFields":["k"]})", 400},
    {"EmptyRequestUpdate", "PATCH", "/requests/r-root", "{}", 400},
    {"NameIsNotAnUpdateField", "PATCH", "/requests/r-root", R"({"name":"x"})", 400},
    {"BlankRename", "PATCH", "/requests/r-root/rename", R"({"name":""})", 400},
    {"MoveWithoutTarget", "PATCH", "/folders/f-root/requests/r-root", "{}", 400},
    {"MoveToEmptyTarget", "PATCH", "/folders/f-root/requests/r-root", R"({"targetFolderId":""})",
     400},
    {"ResponseWithoutStatusCode", "POST", "/responses/r-root", R"({"status":"200 OK"})", 400},
    {"StatusCodeAsText", "POST", "/responses/r-root", R"({"statusCode":"200"})", 400},
    {"StatusCodeFraction", "POST", "/responses/r-root", R"({"statusCode":200.5})", 400},
    {"StatusCodeOutOfRange", "POST", "/responses/r-root", R"({"statusCode":42})", 400},
    {"HeadersNotStrings", "POST", "/responses/r-root",
     R"({"statusCode":200,"responseHeaders":{"A":1}})", 400},
    {"NegativeSize", "POST", "/responses/r-root", R"({"statusCode":200,"sizeBytes":-1})", 400},
    {"EnvironmentWithoutName", "POST", "/environments", "{}", 400},
    {"VariableWithoutValue", "POST", "/environments/e-local/variables", R"({"key":"k"})", 400},
    {"BlankVariableKey", "POST", "/environments/e-local/variables", R"({"key":" ","value":"v"})",
     400},
    {"EmptyVariableUpdate", "PATCH", "/environments/e-local/variables/token", "{}", 400},
    {"EmptyNewKey", "PATCH", "/environments/e-local/variables/token", R"({"new_key":""})", 400},
    {"MoveVariableWithoutTarget", "POST", "/environments/e-local/variables/token/move", "{}", 400},
    {"MoveVariableToItsOwnEnvironment", "POST", "/environments/e-local/variables/token/move",
     R"({"target_environment_id":"e-local"})", 400},
    {"LinesZero", "GET", "/logs/docker?lines=0", "", 400},
    {"LinesNegative", "GET", "/logs/docker?lines=-5", "", 400},
    {"LinesNotNumber", "GET", "/logs/docker?lines=ten", "", 400},
    {"LinesTrailingText", "GET", "/logs/docker?lines=5x", "", 400},
    {"PermissionNotBool", "POST", "/_sim/permissions", R"({"logAccess":"off"})", 400},
};
// Shares the status test with the routing table; only the rows differ.
INSTANTIATE_TEST_SUITE_P(BadBodies, StatusTest, ::testing::ValuesIn(kBadBodies), caseName);

// Every row expects 404. A request that exists but is not held by the folder named in the path is
// also 404 (MoveFromFolderNotHoldingIt). So is a known request with no saved response yet
// (ResponseNotYetSaved).
const StatusCase kUnknownIds[] = {
    {"FolderEndpoints", "GET", "/folders/nope", "", 404},
    {"FolderUpdate", "PATCH", "/folders/nope", R"({"name":"x"})", 404},
    {"FolderDelete", "DELETE", "/folders/nope", "", 404},
    {"ParentOnCreate", "POST", "/folders", R"({"name":"a","parentId":"nope"})", 404},
    {"ParentOnMove", "PATCH", "/folders/f-root", R"({"parentId":"nope"})", 404},
    {"MoveFromUnknownFolder", "PATCH", "/folders/nope/requests/r-root",
     R"({"targetFolderId":"f-other"})", 404},
    {"MoveUnknownRequest", "PATCH", "/folders/f-root/requests/nope",
     R"({"targetFolderId":"f-other"})", 404},
    {"MoveFromFolderNotHoldingIt", "PATCH", "/folders/f-other/requests/r-root",
     R"({"targetFolderId":"f-child"})", 404},
    {"MoveToUnknownFolder", "PATCH", "/folders/f-root/requests/r-root",
     R"({"targetFolderId":"nope"})", 404},
    {"RequestGet", "GET", "/requests/nope", "", 404},
    {"RequestCreateInUnknownFolder", "POST", "/requests", R"({"folderId":"nope","name":"a"})", 404},
    {"RequestUpdate", "PATCH", "/requests/nope", R"({"url":"x"})", 404},
    {"RequestRename", "PATCH", "/requests/nope/rename", R"({"name":"x"})", 404},
    {"RequestDelete", "DELETE", "/requests/nope", "", 404},
    {"ResponseSave", "POST", "/responses/nope", R"({"statusCode":200})", 404},
    {"ResponseGet", "GET", "/responses/nope", "", 404},
    {"ResponseNotYetSaved", "GET", "/responses/r-root", "", 404},
    {"EnvironmentGet", "GET", "/environments/nope", "", 404},
    {"EnvironmentRename", "PATCH", "/environments/nope/rename", R"({"name":"x"})", 404},
    {"EnvironmentDelete", "DELETE", "/environments/nope", R"({"confirmation":"DELETE"})", 404},
    {"VariableCreateInUnknownEnvironment", "POST", "/environments/nope/variables",
     R"({"key":"k","value":"v"})", 404},
    {"VariableUpdate", "PATCH", "/environments/e-local/variables/nope", R"({"new_value":"v"})",
     404},
    {"VariableMove", "POST", "/environments/e-local/variables/nope/move",
     R"({"target_environment_id":"e-staging"})", 404},
    {"VariableMoveToUnknownEnvironment", "POST", "/environments/e-local/variables/token/move",
     R"({"target_environment_id":"nope"})", 404},
    {"VariableDelete", "DELETE", "/environments/e-local/variables/nope",
     R"({"confirmation":"DELETE"})", 404},
};
// Unknown ids are checked against the seeded workspace, so "nope" must never be added to kSeed.
INSTANTIATE_TEST_SUITE_P(UnknownIds, StatusTest, ::testing::ValuesIn(kUnknownIds), caseName);

// A folder cannot become its own parent or be placed under any of its descendants; f-grand sits
// two levels below f-root. Variable keys must stay unique within an environment, whether the key
// arrives by create, rename or move.
const StatusCase kConflicts[] = {
    {"FolderIntoItself", "PATCH", "/folders/f-root", R"({"parentId":"f-root"})", 409},
    {"FolderIntoGrandchild", "PATCH", "/folders/f-root", R"({"parentId":"f-grand"})", 409},
    {"VariableExists", "POST", "/environments/e-local/variables", R"({"key":"token","value":"v"})",
     409},
    {"RenameVariableOntoAnother", "PATCH", "/environments/e-local/variables/token",
     R"({"new_key":"baseUrl"})", 409},
    {"MoveVariableOntoExistingKey", "POST", "/environments/e-local/variables/baseUrl/move",
     R"({"target_environment_id":"e-staging"})", 409},
};
// The last status table; conflicts answer 409 with the same error body shape.
INSTANTIATE_TEST_SUITE_P(Conflicts, StatusTest, ::testing::ValuesIn(kConflicts), caseName);

// ---- Answer shapes --------------------------------------------------------------------------

struct ShapeCase {
  // Also becomes the instantiated test name, through the lambda given to INSTANTIATE_TEST_SUITE_P.
  std::string name;
  std::string method;
  std::string target;
  std::string body;
  bool firstOfList;  // check the first element of a list answer
  // Expected keys in the exact order the answer writes them.
  std::vector<std::string> keys;
};

void PrintTo(const ShapeCase& c, std::ostream* out) {
  *out << c.method << " " << c.target << " " << c.body;
}

// Same fixture as StatusTest, so each shape row sees the seeded data. For example, the first
// folder listed is f-root.
class ShapeTest : public WorkspaceTest, public ::testing::WithParamInterface<ShapeCase> {};

// parentId is always present: null at the root, never left out.
const std::vector<std::string> kFolderKeys = {"id", "name", "icon", "parentId"};
// The short endpoint form used by folder listings and by the answer to a request create.
const std::vector<std::string> kEndpointKeys = {"id", "name", "httpMethod", "url", "endpointModel"};
// Shared by GET of one environment and by the answer to a create, so both give the full record.
const std::vector<std::string> kEnvironmentDetailKeys = {"id", "name", "isActive", "isSavedToGit",
                                                         "variables"};

// EndpointDetail includes the six auth keys because secretAccess starts on.
// WithoutSecretAccessRequestsAreReadAndWrittenWithoutAuth shows they vanish when it is off.
// SavedResponse is written with the request's keys but answered with the response* keys.
const ShapeCase kShapes[] = {
    {"FolderList", "GET", "/folders", "", true, kFolderKeys},
    {"CreatedFolder", "POST", "/folders", R"({"name":"New"})", false, kFolderKeys},
    {"FolderEndpoints", "GET", "/folders/f-root", "", true, kEndpointKeys},
    {"CreatedRequest", "POST", "/requests", R"({"folderId":"f-root","name":"New"})", false,
     kEndpointKeys},
    {"EndpointDetail",
     "GET",
     "/requests/r-root",
     "",
     false,
     {"id", "name", "endpointModel", "httpMethod", "url", "body", "contentType", "authMethod",
      "authApiKey", "authApiValue", "authBearerToken", "authUsername", "authPassword", "headers",
      "formFields"}},
    {"SavedResponse",
     "POST",
     "/responses/r-root",
     R"({"statusCode":204})",
     false,
     {"id", "response", "responseStatus", "responseStatusCode", "responseTime", "responseSize",
      "responseHeaders"}},
    {"EnvironmentList", "GET", "/environments", "", true, {"id", "name"}},
    {"EnvironmentDetail", "GET", "/environments/e-local", "", false, kEnvironmentDetailKeys},
    {"CreatedEnvironment", "POST", "/environments", R"({"name":"Prod"})", false,
     kEnvironmentDetailKeys},
    {"CreatedVariable",
     "POST",
     "/environments/e-local/variables",
     R"({"key":"k","value":"v"})",
     false,
     {"key", "value"}},
    {"MovedVariable",
     "POST",
     "/environments/e-local/variables/token/move",
     R"({"target_environment_id":"e-staging"})",
     false,
     {"key", "value", "environmentId"}},
    {"Logs", "GET", "/logs/terminal", "", false, {"lines"}},
};

// ASSERT rather than EXPECT, so an error body is never indexed as if it were a list.
TEST_P(ShapeTest, AnswersWithTheRecordKeysInOrder) {
  const ShapeCase& c = GetParam();
  const Reply reply = call(c.method, c.target, c.body);
  ASSERT_LT(reply.status, 300) << json::serialize(reply.body);
  // as_array() and at(0) throw when the answer is not a non-empty array. The list rows work only
  // because the seed has folders, requests in f-root and environments.
  const json::value& record = c.firstOfList ? reply.body.as_array().at(0) : reply.body;
  EXPECT_EQ(keysOf(record), c.keys);
}

// Uses an inline lambda for the names, equivalent to caseName but typed for ShapeCase.
INSTANTIATE_TEST_SUITE_P(Records, ShapeTest, ::testing::ValuesIn(kShapes),
                         [](const auto& info) { return info.param.name; });

// ---- Folders and requests -------------------------------------------------------------------

TEST_F(WorkspaceTest, DeletingAFolderTakesItsSubfoldersAndRequests) {
  // f-root holds f-child, which holds f-grand, so deleting it removes 3 folders. The 2 requests
  // removed are r-root and r-grand. r-other in f-other survives.
  const Reply reply = call("DELETE", "/folders/f-root");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body.at("deletedFolders"), 3);
  EXPECT_EQ(reply.body.at("deletedRequests"), 2);

  // The folders left keep their original relative order.
  EXPECT_EQ(folderIds(), (std::vector<std::string>{"f-other", "a/b c"}));
  // f-grand is checked explicitly, to show that folders two levels down are removed too.
  for (const char* gone : {"/requests/r-root", "/requests/r-grand", "/folders/f-grand"}) {
    EXPECT_EQ(call("GET", gone).status, 404) << gone;
  }
  EXPECT_EQ(call("GET", "/requests/r-other").status, 200);
}

// Saving answers 201. Deleting the request must also drop its saved response, so the later GET of
// /responses gives 404 rather than stale data.
TEST_F(WorkspaceTest, DeletingARequestDropsItsSavedResponse) {
  ASSERT_EQ(call("POST", "/responses/r-other", R"({"statusCode":200})").status, 201);
  ASSERT_EQ(call("DELETE", "/requests/r-other").status, 200);
  EXPECT_EQ(call("GET", "/responses/r-other").status, 404);
  EXPECT_TRUE(requestIdsIn("/folders/f-other").empty());
}

// A missing parentId, null and "" all put the folder at the root, and the answer shows parentId
// null. A missing or empty icon becomes "folder", and any other icon is kept.
TEST_F(WorkspaceTest, CreatedFolderGoesUnderItsParentOrToTheRoot) {
  struct Case {
    std::string body;
    json::value parentId;
    std::string icon;
  };
  const Case cases[] = {
      {R"({"name":"A"})", nullptr, "folder"},
      {R"({"name":"B","parentId":null,"icon":""})", nullptr, "folder"},
      {R"({"name":"C","parentId":"","icon":"star"})", nullptr, "star"},
      {R"({"name":"D","parentId":"f-child"})", "f-child", "folder"},
  };
  for (const Case& c : cases) {
    const Reply reply = call("POST", "/folders", c.body);
    ASSERT_EQ(reply.status, 201) << c.body;
    EXPECT_EQ(reply.body.at("parentId"), c.parentId) << c.body;
    EXPECT_EQ(reply.body.at("icon"), json::value(c.icon)) << c.body;
    // Each new folder is appended at the end of the list, even when it has a parent.
    EXPECT_EQ(folderIds().back(), reply.body.at("id").as_string()) << c.body;
  }
}

// f-grand moves from under f-child to under f-other. It stays third in the list (f-root, f-child,
// f-grand, ...), because a move changes only parentId, not the position.
TEST_F(WorkspaceTest, MovingAFolder) {
  ASSERT_EQ(call("PATCH", "/folders/f-grand", R"({"parentId":"f-other"})").status, 200);
  json::value state = getBody("/folders");
  EXPECT_EQ(state.at(2).at("id"), "f-grand");
  EXPECT_EQ(state.at(2).at("parentId"), "f-other");

  // A null parent is the root level; the name stays.
  const Reply reply = call("PATCH", "/folders/f-grand", R"({"parentId":null})");
  // The answer is the full folder record. The icon reads "folder" because the seed gave f-grand no
  // icon.
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            json::parse(R"({"id":"f-grand","name":"Grandchild","icon":"folder","parentId":null})"));

  // A refused move changes nothing, the name included.
  const json::value before = getBody("/_sim/state");
  EXPECT_EQ(call("PATCH", "/folders/f-root", R"({"name":"Renamed","parentId":"f-child"})").status,
            409);
  EXPECT_EQ(getBody("/_sim/state"), before);
}

TEST_F(WorkspaceTest, RenamingAFolderKeepsItsPlace) {
  // Names are kept as sent, spaces included. Only a name that is entirely blank is refused.
  // Renaming leaves parentId as it was.
  const Reply reply = call("PATCH", "/folders/f-child", R"({"name":" Kids "})");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body.at("name"), " Kids ");
  EXPECT_EQ(reply.body.at("parentId"), "f-root");
}

// The request moves from f-root to f-other and is appended after the folder's existing r-other.
TEST_F(WorkspaceTest, MovingARequestBetweenFolders) {
  const Reply reply =
      call("PATCH", "/folders/f-root/requests/r-root", R"({"targetFolderId":"f-other"})");
  ASSERT_EQ(reply.status, 200) << json::serialize(reply.body);
  EXPECT_EQ(reply.body.at("id"), "r-root");
  EXPECT_TRUE(requestIdsIn("/folders/f-root").empty());
  EXPECT_EQ(requestIdsIn("/folders/f-other"), (std::vector<std::string>{"r-other", "r-root"}));

  // The old folder no longer holds it.
  EXPECT_EQ(
      call("PATCH", "/folders/f-root/requests/r-root", R"({"targetFolderId":"f-child"})").status,
      404);
  // The refused second move (404, since f-root no longer holds r-root) leaves f-other as it was.
  EXPECT_EQ(requestIdsIn("/folders/f-other"), (std::vector<std::string>{"r-other", "r-root"}));
}

TEST_F(WorkspaceTest, CreatedRequestIsStoredAsSent) {
  // Values are stored as sent. The method "post" is not upper-cased, an empty url stays "" instead
  // of null, and a form field with an empty key is kept. Fields that are not sent, such as
  // authPassword, read back as null.
  const Reply created = call("POST", "/requests", R"({
      "folderId": "f-child", "name": "Search", "httpMethod": "post", "url": "", "body": "",
      "contentType": "x-www-form-urlencoded",
      "formFields": [{"key": "q", "value": "cats"}, {"key": "", "value": "x"}],
      "authUsername": "ann"})");
  ASSERT_EQ(created.status, 201) << json::serialize(created.body);
  const std::string id(created.body.at("id").as_string());
  EXPECT_EQ(requestIdsIn("/folders/f-child"), std::vector<std::string>{id});

  json::value detail = getBody("/requests/" + id);
  EXPECT_EQ(detail.at("httpMethod"), "post");
  EXPECT_EQ(detail.at("url"), "");
  EXPECT_EQ(detail.at("contentType"), "x-www-form-urlencoded");
  EXPECT_EQ(detail.at("formFields"),
            json::parse(R"([{"key":"q","value":"cats"},{"key":"","value":"x"}])"));
  EXPECT_EQ(detail.at("authUsername"), "ann");
  EXPECT_EQ(detail.at("authPassword"), nullptr);
  // endpointModel is not in the body, so it takes the struct default "http".
  EXPECT_EQ(detail.at("endpointModel"), "http");
}

// Without httpMethod a created request gets "GET". An absent url stays null rather than becoming
// an empty string.
TEST_F(WorkspaceTest, RequestWithoutMethodDefaultsToGet) {
  const Reply created = call("POST", "/requests", R"({"folderId":"f-root","name":"Plain"})");
  ASSERT_EQ(created.status, 201);
  EXPECT_EQ(created.body.at("httpMethod"), "GET");
  EXPECT_EQ(created.body.at("url"), nullptr);
}

TEST_F(WorkspaceTest, UpdatingARequestChangesOnlyTheFieldsSent) {
  // PATCH changes only the keys present. A trailing space in the url is kept, null clears
  // authBearerToken, and headers replaces the whole list. httpMethod, authMethod and name keep
  // their seeded values.
  const Reply reply = call("PATCH", "/requests/r-root",
                           R"({"url":"http://127.0.0.1:9/v2 ","body":"","authBearerToken":null,
                               "headers":[{"key":"X-Trace","value":"1"}]})");
  ASSERT_EQ(reply.status, 200) << json::serialize(reply.body);
  json::value detail = getBody("/requests/r-root");
  EXPECT_EQ(detail.at("url"), "http://127.0.0.1:9/v2 ");
  EXPECT_EQ(detail.at("body"), "");
  EXPECT_EQ(detail.at("authBearerToken"), nullptr);
  EXPECT_EQ(detail.at("headers"), json::parse(R"([{"key":"X-Trace","value":"1"}])"));
  EXPECT_EQ(detail.at("httpMethod"), "GET");
  EXPECT_EQ(detail.at("authMethod"), "Bearer Token");
  EXPECT_EQ(detail.at("name"), "Get pets");

  // A refused update leaves the request as it was.
  EXPECT_EQ(call("PATCH", "/requests/r-root", R"({"url":"x","headers":"bad"})").status, 400);
  // The refused update had a valid url next to bad headers. The url is unchanged too, so an update
  // is all or nothing.
  EXPECT_EQ(getBody("/requests/r-root"), detail);
}

TEST_F(WorkspaceTest, RenamingARequest) {
  // Renaming has its own route, because "name" is refused as an update field
  // (NameIsNotAnUpdateField). The trailing space is kept here as well.
  const Reply reply = call("PATCH", "/requests/r-root/rename", R"({"name":"List pets "})");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(getBody("/requests/r-root").at("name"), "List pets ");
}

TEST_F(WorkspaceTest, SavedResponseIsReadBackUnderTheReadKeys) {
  // Saved with the write keys (statusCode, status, responseBody, responseTimeMs, sizeBytes) and
  // read back under response, responseStatus, responseTime and responseSize. The request id is
  // escaped in the path.
  const Reply saved = call("POST", "/responses/r%20%C3%BC", R"({
      "statusCode": 404, "status": "404 Not Found", "responseBody": "{\"error\":\"no\"}",
      "responseHeaders": {"Content-Type": "application/json", "Set-Cookie": "a=1, b=2"},
      "responseTimeMs": 12.5, "sizeBytes": 14})");
  ASSERT_EQ(saved.status, 201) << json::serialize(saved.body);

  json::value read = getBody("/responses/r%20%C3%BC");
  EXPECT_EQ(read.at("id"), saved.body.at("id"));
  // The response id is generated, so it is checked against the save's answer and then removed
  // before the remaining fields are compared.
  read.as_object().erase("id");
  EXPECT_EQ(read, json::parse(R"({
      "response": "{\"error\":\"no\"}", "responseStatus": "404 Not Found",
      "responseStatusCode": 404, "responseTime": 12.5, "responseSize": 14,
      "responseHeaders": {"Content-Type": "application/json", "Set-Cookie": "a=1, b=2"}})"));

  // Only the latest response is kept.
  ASSERT_EQ(call("POST", "/responses/r%20%C3%BC", R"({"statusCode":200})").status, 201);
  // A second save replaces the first, so only the newest statusCode is read back.
  EXPECT_EQ(getBody("/responses/r%20%C3%BC").at("responseStatusCode"), 200);
}

// ---- Environments and variables -------------------------------------------------------------

TEST_F(WorkspaceTest, MovingAVariableBetweenEnvironments) {
  // token leaves e-local and is added to e-staging with its value t1 unchanged.
  const Reply moved = call("POST", "/environments/e-local/variables/token/move",
                           R"({"target_environment_id":"e-staging"})");
  ASSERT_EQ(moved.status, 200) << json::serialize(moved.body);
  EXPECT_EQ(getBody("/environments/e-local").at("variables"),
            json::parse(R"({"baseUrl":"http://127.0.0.1:8080"})"));
  EXPECT_EQ(getBody("/environments/e-staging").at("variables"),
            json::parse(R"({"baseUrl":"http://127.0.0.1:8081","token":"t1"})"));
}

TEST_F(WorkspaceTest, RefusedVariableMoveChangesNothing) {
  // Moving baseUrl clashes with e-staging's own baseUrl (409). The full-state comparison shows
  // that the source still has it and nothing else changed.
  const json::value before = getBody("/_sim/state");
  EXPECT_EQ(call("POST", "/environments/e-local/variables/baseUrl/move",
                 R"({"target_environment_id":"e-staging"})")
                .status,
            409);
  EXPECT_EQ(getBody("/_sim/state"), before);
}

TEST_F(WorkspaceTest, ModifyingAVariable) {
  struct Case {
    std::string body;
    std::string expectedVariables;
  };
  // The cases change only the value, only the key, or both, and the last one renames token to
  // token. That counts as a rename onto itself, not a clash with another key, so it answers 200.
  const Case cases[] = {
      {R"({"new_value":""})", R"({"baseUrl":"http://127.0.0.1:8080","token":""})"},
      {R"({"new_key":"apiToken"})", R"({"apiToken":"t1","baseUrl":"http://127.0.0.1:8080"})"},
      {R"({"new_key":"apiToken","new_value":"t2"})",
       R"({"apiToken":"t2","baseUrl":"http://127.0.0.1:8080"})"},
      {R"({"new_key":"token","new_value":"t3"})",
       R"({"baseUrl":"http://127.0.0.1:8080","token":"t3"})"},
  };
  for (const Case& c : cases) {
    // Each case changes token, so the store is seeded again before each one.
    SetUp();
    const Reply reply = call("PATCH", "/environments/e-local/variables/token", c.body);
    ASSERT_EQ(reply.status, 200) << c.body << ": " << json::serialize(reply.body);
    EXPECT_EQ(getBody("/environments/e-local").at("variables"), json::parse(c.expectedVariables))
        << c.body;
  }
}

TEST_F(WorkspaceTest, VariableKeysTravelEscapedInThePath) {
  // A key holding "/" and a space has to be percent-encoded in the path. The decoded segment then
  // matches the stored key "a/b c".
  ASSERT_EQ(
      call("POST", "/environments/e-local/variables", R"({"key":"a/b c","value":"v"})").status,
      201);
  EXPECT_EQ(
      call("PATCH", "/environments/e-local/variables/a%2Fb%20c", R"({"new_value":"w"})").status,
      200);
  EXPECT_EQ(getBody("/environments/e-local").at("variables").at("a/b c"), "w");
}

TEST_F(WorkspaceTest, DeletesNeedTheExactConfirmation) {
  struct Case {
    std::string target;
    std::string body;
    int status;
  };
  // Only a body that is exactly {"confirmation":"DELETE"} deletes. A missing body, {}, other
  // casing, a leading space, a non-string value or any extra field all answer 400.
  const Case cases[] = {
      {"/environments/e-staging", "", 400},
      {"/environments/e-staging", "{}", 400},
      {"/environments/e-staging", R"({"confirmation":"delete"})", 400},
      {"/environments/e-staging", R"({"confirmation":" DELETE"})", 400},
      {"/environments/e-staging", R"({"confirmation":true})", 400},
      {"/environments/e-staging", R"({"confirmation":"DELETE","force":true})", 400},
      {"/environments/e-staging", R"({"confirmation":"DELETE"})", 200},
      {"/environments/e-local/variables/token", "", 400},
      {"/environments/e-local/variables/token", R"({"confirmation":"yes"})", 400},
      {"/environments/e-local/variables/token", R"({"confirmation":"DELETE"})", 200},
  };
  for (const Case& c : cases) {
    // Seeded again so that the single successful delete cannot affect the cases after it.
    SetUp();
    EXPECT_EQ(call("DELETE", c.target, c.body).status, c.status) << c.target << " " << c.body;
    // Only a confirmed delete removes anything.
    const bool gone = c.status == 200;
    if (c.target == "/environments/e-staging") {
      EXPECT_EQ(call("GET", "/environments/e-staging").status, gone ? 404 : 200) << c.body;
    } else {
      EXPECT_EQ(getBody("/environments/e-local").at("variables").as_object().contains("token"),
                !gone)
          << c.body;
    }
  }
}

TEST_F(WorkspaceTest, CreatedEnvironmentIsListedAndEmpty) {
  // A new environment starts inactive with no variables. It is appended at the end of the list,
  // where entries carry only id and name.
  const Reply created = call("POST", "/environments", R"({"name":"Prod"})");
  ASSERT_EQ(created.status, 201);
  EXPECT_EQ(created.body.at("variables"), json::object());
  EXPECT_EQ(created.body.at("isActive"), false);
  const json::value list = getBody("/environments");
  EXPECT_EQ(list.as_array().back(), json::value({{"id", created.body.at("id")}, {"name", "Prod"}}));
}

// ---- Logs -----------------------------------------------------------------------------------

TEST_F(WorkspaceTest, LogsAnswerTheLastLines) {
  struct Case {
    std::string target;
    std::size_t count;
    std::string last;
  };
  // A missing lines value means the last 100. A larger count is capped at what the log has, even a
  // number too big for any integer type, and other query parameters are ignored. Each answer ends
  // with the newest line.
  const Case cases[] = {
      {"/logs/docker", 100, "d150"},
      {"/logs/docker?lines=1", 1, "d150"},
      {"/logs/docker?lines=2&x=y", 2, "d150"},
      {"/logs/docker?lines=500", kDockerLines, "d150"},
      {"/logs/docker?lines=99999999999999999999999", kDockerLines, "d150"},
      {"/logs/terminal?lines=2", 2, "t3"},
      {"/logs/terminal?lines=10", 3, "t3"},
  };
  for (const Case& c : cases) {
    const json::array lines = getBody(c.target).at("lines").as_array();
    ASSERT_EQ(lines.size(), c.count) << c.target;
    EXPECT_EQ(lines.back(), json::value(c.last)) << c.target;
  }
  // The lines come oldest first, so lines=2 gives d149 and then d150.
  EXPECT_EQ(getBody("/logs/docker?lines=2").at("lines"), json::parse(R"(["d149","d150"])"));
}

// A Store that was never seeded still knows the terminal source and answers it with an empty list,
// while an unknown source such as syslog gives 404.
TEST(LogsTest, UnseededSourcesAnswerNoLines) {
  Store store;
  const Reply reply = route(store, "GET", "/logs/terminal", "");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, json::parse(R"({"lines":[]})"));
}

// ---- Permissions ----------------------------------------------------------------------------

struct PermissionCase {
  std::string name;
  // Names only the switch being turned off. The other switches stay on, because an update changes
  // only the keys it names.
  std::string permissionsOff;  // body for POST /_sim/permissions
  std::string method;
  std::string target;
  std::string body;
};

// Prints the switch body before the request, so a failure shows which permission was off.
void PrintTo(const PermissionCase& c, std::ostream* out) {
  *out << c.permissionsOff << ": " << c.method << " " << c.target << " " << c.body;
}

class PermissionTest : public WorkspaceTest,
                       public ::testing::WithParamInterface<PermissionCase> {};

// Refused with 403 while the switch is off, and accepted (below 300) while everything is on.
TEST_P(PermissionTest, RefusedOnlyWhileSwitchedOff) {
  // The refused call must answer 403 and leave the whole state unchanged. The same call is then
  // made with every switch on, to show that the 403 came from the switch and not from a bad
  // request.
  const PermissionCase& c = GetParam();
  ASSERT_EQ(call("POST", "/_sim/permissions", c.permissionsOff).status, 200);
  const json::value before = getBody("/_sim/state");
  const Reply refused = call(c.method, c.target, c.body);
  EXPECT_EQ(refused.status, 403) << json::serialize(refused.body);
  EXPECT_EQ(getBody("/_sim/state"), before);

  // All three switches are named, so the store is back to its defaults whichever one the case
  // turned off.
  ASSERT_EQ(call("POST", "/_sim/permissions",
                 R"({"secretAccess":true,"environmentAccess":true,"logAccess":true})")
                .status,
            200);
  const Reply accepted = call(c.method, c.target, c.body);
  EXPECT_LT(accepted.status, 300) << json::serialize(accepted.body);
}

// With secretAccess off, any auth field in a request body is refused. That includes authMethod "No
// Auth" and an empty authPassword, so it is the field's presence that counts, not its value.
const PermissionCase kPermissionCases[] = {
    {"EnvironmentList", R"({"environmentAccess":false})", "GET", "/environments", ""},
    {"EnvironmentRead", R"({"environmentAccess":false})", "GET", "/environments/e-local", ""},
    {"EnvironmentCreate", R"({"environmentAccess":false})", "POST", "/environments",
     R"({"name":"X"})"},
    {"EnvironmentRename", R"({"environmentAccess":false})", "PATCH", "/environments/e-local/rename",
     R"({"name":"X"})"},
    {"EnvironmentDelete", R"({"environmentAccess":false})", "DELETE", "/environments/e-local",
     R"({"confirmation":"DELETE"})"},
    {"VariableCreate", R"({"environmentAccess":false})", "POST", "/environments/e-local/variables",
     R"({"key":"k","value":"v"})"},
    {"VariableModify", R"({"environmentAccess":false})", "PATCH",
     "/environments/e-local/variables/token", R"({"new_value":"v"})"},
    {"VariableMove", R"({"environmentAccess":false})", "POST",
     "/environments/e-local/variables/token/move", R"({"target_environment_id":"e-staging"})"},
    {"VariableDelete", R"({"environmentAccess":false})", "DELETE",
     "/environments/e-local/variables/token", R"({"confirmation":"DELETE"})"},
    {"DockerLogs", R"({"logAccess":false})", "GET", "/logs/docker?lines=5", ""},
    {"TerminalLogs", R"({"logAccess":false})", "GET", "/logs/terminal", ""},
    {"CreateRequestWithAuth", R"({"secretAccess":false})", "POST", "/requests",
     R"({"folderId":"f-root","name":"X","authMethod":"No Auth"})"},
    {"CreateRequestWithEmptyAuthValue", R"({"secretAccess":false})", "POST", "/requests",
     R"({"folderId":"f-root","name":"X","authPassword":""})"},
    {"ModifyRequestAuth", R"({"secretAccess":false})", "PATCH", "/requests/r-root",
     R"({"url":"http://127.0.0.1:9/","authBearerToken":"new"})"},
};
INSTANTIATE_TEST_SUITE_P(Switches, PermissionTest, ::testing::ValuesIn(kPermissionCases),
                         [](const auto& info) { return info.param.name; });

// With secretAccess off, request details leave out the auth keys entirely instead of sending them
// as null. Updates and creates that carry no auth field still succeed.
TEST_F(WorkspaceTest, WithoutSecretAccessRequestsAreReadAndWrittenWithoutAuth) {
  ASSERT_EQ(call("POST", "/_sim/permissions", R"({"secretAccess":false})").status, 200);
  const json::value detail = getBody("/requests/r-root");
  for (const char* key : {"authMethod", "authApiKey", "authApiValue", "authBearerToken",
                          "authUsername", "authPassword"}) {
    EXPECT_FALSE(detail.as_object().contains(key)) << key;
  }
  EXPECT_EQ(detail.at("url"), "http://127.0.0.1:9/pets");
  EXPECT_EQ(call("PATCH", "/requests/r-root", R"({"url":"http://127.0.0.1:9/v2"})").status, 200);
  EXPECT_EQ(call("POST", "/requests", R"({"folderId":"f-root","name":"No auth"})").status, 201);
}

// With every switch off, folders, requests without auth fields (r-other has none) and saved
// responses are all still served.
TEST_F(WorkspaceTest, OtherSwitchesLeaveCollectionsAlone) {
  ASSERT_EQ(call("POST", "/_sim/permissions",
                 R"({"secretAccess":false,"environmentAccess":false,"logAccess":false})")
                .status,
            200);
  EXPECT_EQ(call("GET", "/folders").status, 200);
  EXPECT_EQ(call("GET", "/requests/r-other").status, 200);
  EXPECT_EQ(call("POST", "/responses/r-other", R"({"statusCode":200})").status, 201);
}

// The answer always shows all three switches. An empty body changes nothing and returns the
// current values.
TEST_F(WorkspaceTest, PermissionUpdateChangesOnlyTheNamedSwitches) {
  const Reply reply = call("POST", "/_sim/permissions", R"({"logAccess":false})");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            json::parse(R"({"secretAccess":true,"environmentAccess":true,"logAccess":false})"));
  EXPECT_EQ(call("POST", "/_sim/permissions", "{}").body, reply.body);
}

// ---- Seed -----------------------------------------------------------------------------------

TEST_F(WorkspaceTest, StateLoadsBackAsASeed) {
  // The state is enriched with a saved response and a changed switch before it is read, so the
  // round trip covers responses and permissions as well as the seeded data.
  ASSERT_EQ(call("POST", "/responses/r-grand",
                 R"({"statusCode":201,"responseHeaders":{"A":"b"},"responseTimeMs":3})")
                .status,
            201);
  ASSERT_EQ(call("POST", "/_sim/permissions", R"({"logAccess":false})").status, 200);
  const json::value state = getBody("/_sim/state");

  // Loading state() into a new Store and reading it back must give the same JSON. This keeps the
  // seed format and state() in step.
  Store copy;
  ASSERT_EQ(copy.loadSeed(state), std::nullopt);
  EXPECT_EQ(route(copy, "GET", "/_sim/state", "").body, state);
  EXPECT_FALSE(copy.permissions().logAccess);
}

// Errors name their place with nested prefixes such as "folders[0]: folders[0]: requests[0]: ".
// After each refused seed the earlier "keep" folder is still there, so a bad seed changes nothing.
TEST(SeedTest, BadSeedsAreRefusedWithTheirPlaceAndChangeNothing) {
  struct Case {
    std::string seed;
    std::string message;
  };
  const Case cases[] = {
      {"[]", "the seed must be a JSON object"},
      {R"({"folder":[]})", "unknown field 'folder'"},
      {R"({"folders":{}})", "'folders' must be an array"},
      {R"({"folders":[{"icon":"x"}]})", "folders[0]: 'name' is required"},
      {R"({"folders":[{"name":"a","folders":[{"name":"b","requests":[{"name":"r","url":1}]}]}]})",
       "folders[0]: folders[0]: requests[0]: 'url' must be a string"},
      {R"({"folders":[{"id":"x","name":"a"},{"id":"x","name":"b"}]})",
       "folders[1]: duplicate folder id 'x'"},
      {R"({"folders":[{"name":"a","requests":[{"id":"r","name":"1"},{"id":"r","name":"2"}]}]})",
       "folders[0]: requests[1]: duplicate request id 'r'"},
      {R"({"folders":[{"id":"","name":"a"}]})", "folders[0]: 'id' must not be empty"},
      {R"({"environments":[{"name":"e","variables":{"k":1}}]})",
       "environments[0]: 'variables' must be an object of strings"},
      {R"({"environments":[{"name":"e","isActive":"yes"}]})",
       "environments[0]: 'isActive' must be true or false"},
      {R"({"logs":{"syslog":[]}})", "logs: unknown field 'syslog'"},
      {R"({"logs":{"docker":[1]}})", "logs: 'docker' must be an array of strings"},
      {R"({"permissions":{"logAccess":1}})", "permissions: 'logAccess' must be true or false"},
  };
  Store store;
  // A first good seed gives the failure cases something to leave untouched.
  ASSERT_EQ(store.loadSeed(json::parse(R"({"folders":[{"id":"keep","name":"Keep"}]})")),
            std::nullopt);
  for (const Case& c : cases) {
    EXPECT_EQ(store.loadSeed(json::parse(c.seed)), c.message) << c.seed;
    // The kept folder reads back with the default icon and a null parentId, because its seed gave
    // neither.
    EXPECT_EQ(store.ListFolders().body, json::parse(R"([{"id":"keep","name":"Keep",
                                                        "icon":"folder","parentId":null}])"));
  }
}

// Seeds without ids get generated ones in the 36-character UUID text form. Position 14 holds the
// version digit, which must be 4.
TEST(SeedTest, MissingIdsAreGeneratedAsUuids) {
  Store store;
  ASSERT_EQ(
      store.loadSeed(json::parse(R"({"folders":[{"name":"a"}],"environments":[{"name":"e"}]})")),
      std::nullopt);
  const std::string folderId(store.ListFolders().body.at(0).at("id").as_string());
  const std::string environmentId(store.ListEnvironments().body.at(0).at("id").as_string());
  for (const std::string& id : {folderId, environmentId}) {
    ASSERT_EQ(id.size(), 36u) << id;
    EXPECT_EQ(id[14], '4') << id;  // version 4
  }
  // Separately generated ids must differ, even between a folder and an environment.
  EXPECT_NE(folderId, environmentId);
}

}  // namespace
}  // namespace workspace_sim
