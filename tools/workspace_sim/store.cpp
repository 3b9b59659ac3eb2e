/*
 * Holds the simulated workspace behind one mutex and carries out every API operation on it. Each
 * operation wraps its work in locked, which holds mu_ for the whole call and turns an ApiError
 * thrown inside into an error reply with that status. Operations check their input and look up
 * their targets before they change anything, so a refused call leaves the workspace as it was.
 * Folders, requests and environments live in flat vectors searched by id. Requests are tied to
 * folders by folderId and folders to parents by parentId, and the permission switches gate the
 * environment, log and auth operations.
 */
#include "store.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>
#include <set>
#include <string>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "json_body.h"
#include "records.h"
#include "seed.h"

namespace workspace_sim {

namespace json = boost::json;

namespace {

constexpr std::size_t kDefaultLogLines = 100;

template <class Items>
auto* findById(Items& items, std::string_view id) {
  auto it =
      std::find_if(items.begin(), items.end(), [&](const auto& item) { return item.id == id; });
  return it == items.end() ? nullptr : &*it;
}

template <class Items>
auto& findOr404(Items& items, std::string_view id, std::string_view what) {
  auto* item = findById(items, id);
  // `what` names the kind in the message, as in "folder not found: abc".
  if (!item) fail(404, std::string(what) + " not found: " + std::string(id));
  return *item;
}

// True when `folderId` is `ancestorId` or lies anywhere below it.
bool isWithin(const Workspace& ws, const std::string& folderId, const std::string& ancestorId) {
  // Walks up parentId links from folderId and ends at a top-level folder or at an id no longer
  // stored. With A containing B and B containing C, isWithin(C, A) visits C, B, then A and returns
  // true.
  std::optional<std::string> current = folderId;
  while (current) {
    if (*current == ancestorId) return true;
    const Folder* folder = findById(ws.folders, *current);
    current = folder ? folder->parentId : std::nullopt;
  }
  return false;
}

void requireEnvironmentAccess(const Workspace& ws) {
  if (!ws.permissions.environmentAccess) fail(403, "environment access is disabled");
}

// Returns a reference into the map, which erasing that key invalidates.
std::string& variableOr404(Environment& environment, const std::string& key) {
  auto it = environment.variables.find(key);
  if (it == environment.variables.end()) fail(404, "variable not found: " + key);
  return it->second;
}

// The `lines` query value: a decimal count of at least 1; absent means 100.
std::size_t lineCount(const std::optional<std::string>& raw) {
  if (!raw) return kDefaultLogLines;
  std::size_t count = 0;
  const char* end = raw->data() + raw->size();
  // from_chars takes no sign and skips no blanks, so "-1" and " 5" fail as invalid input.
  auto [stop, error] = std::from_chars(raw->data(), end, count);
  // More digits than fit still name a positive count: all lines.
  if (error == std::errc::result_out_of_range && stop == end) {
    return std::numeric_limits<std::size_t>::max();
  }
  // Rejects trailing text such as "12abc", where stop falls short of end, and a zero count such as
  // "0" or "00".
  if (error != std::errc() || stop != end || count == 0) {
    fail(400, "'lines' must be a positive integer");
  }
  return count;
}

}  // namespace

// Every error answer has the shape {"error": message}.
Reply errorReply(int status, std::string_view message) {
  return Reply(status, json::object{{"error", message}});
}

template <class Op>
Reply Store::locked(Op&& op) const {
  std::lock_guard lock(mu_);
  try {
    return op();
  } catch (const ApiError& e) {
    return errorReply(e.status(), e.what());
  }
}

// Decoding runs without the lock, and only the swap is locked. On a seed fault the old workspace
// stays and the message is returned.
std::optional<std::string> Store::loadSeed(const json::value& seed) {
  try {
    Workspace ws = decodeSeed(seed);
    std::lock_guard lock(mu_);
    ws_ = std::move(ws);
    return std::nullopt;
  } catch (const ApiError& e) {
    return std::string(e.what());
  }
}

Permissions Store::permissions() const {
  std::lock_guard lock(mu_);
  return ws_.permissions;
}

void Store::setPermissions(const Permissions& permissions) {
  std::lock_guard lock(mu_);
  ws_.permissions = permissions;
}

// ---- Folders --------------------------------------------------------------------------------

Reply Store::ListFolders() const {
  return locked([&] {
    json::array folders;
    for (const Folder& folder : ws_.folders) folders.push_back(folderJson(folder));
    return Reply{200, std::move(folders)};
  });
}

Reply Store::ListFolderEndpoints(const std::string& folderId) const {
  return locked([&] {
    // Only checks that the folder exists; requests in its subfolders are not listed.
    findOr404(ws_.folders, folderId, "folder");
    json::array endpoints;
    for (const Request& request : ws_.requests) {
      if (request.folderId == folderId) endpoints.push_back(endpointJson(request));
    }
    return Reply{200, std::move(endpoints)};
  });
}

Reply Store::CreateFolder(const json::value& body) {
  return locked([&] {
    const json::object& object = objectBody(body, {"name", "icon", "parentId"});
    Folder folder;
    folder.id = newId();
    folder.name = requiredName(object, "name");
    folder.icon = optionalString(object, "icon").value_or("");
    // An empty icon is treated like a missing one.
    if (folder.icon.empty()) folder.icon = "folder";
    const json::value* parent = object.if_contains("parentId");
    if (parent && !parent->is_null()) {
      std::string parentId = asString(*parent, "parentId");
      // An empty or null parentId makes a top-level folder, while a non-empty one must name a
      // stored folder, whose stored id is copied.
      if (!parentId.empty()) folder.parentId = findOr404(ws_.folders, parentId, "parent folder").id;
    }
    ws_.folders.push_back(folder);
    return Reply{201, folderJson(folder)};
  });
}

Reply Store::UpdateFolder(const std::string& folderId, const json::value& body) {
  return locked([&] {
    const json::object& object = objectBody(body, {"name", "parentId"});
    // Validation runs in this order: name, then the folder, then the new parent, then the cycle
    // check. Only after all of them are both fields written.
    if (object.empty()) fail(400, "nothing to update: give 'name' and/or 'parentId'");
    std::optional<std::string> name;
    if (object.contains("name")) name = requiredName(object, "name");
    Folder& folder = findOr404(ws_.folders, folderId, "folder");
    // Starts from the current parent, so a body with only a name keeps it. A present parentId of
    // null or "" moves the folder to the top level.
    std::optional<std::string> parentId = folder.parentId;
    if (const json::value* parent = object.if_contains("parentId")) {
      parentId.reset();
      if (!parent->is_null()) {
        std::string target = asString(*parent, "parentId");
        if (!target.empty()) parentId = findOr404(ws_.folders, target, "parent folder").id;
      }
    }
    // Covers both the folder itself and its descendants. Moving A under its child B makes
    // isWithin(B, A) true through B's parent A, which gives 409.
    if (parentId && isWithin(ws_, *parentId, folderId)) {
      fail(409, "cannot move a folder into itself or one of its subfolders");
    }
    if (name) folder.name = *name;
    folder.parentId = parentId;
    return Reply{200, folderJson(folder)};
  });
}

Reply Store::DeleteFolder(const std::string& folderId) {
  return locked([&] {
    findOr404(ws_.folders, folderId, "folder");
    // The set includes folderId itself, since isWithin is true when both ids are equal. A folder
    // with one subfolder and three requests between them reports deletedFolders 2 and
    // deletedRequests 3.
    std::set<std::string> doomed;
    for (const Folder& folder : ws_.folders) {
      if (isWithin(ws_, folder.id, folderId)) doomed.insert(folder.id);
    }
    const auto requestsBefore = ws_.requests.size();
    std::erase_if(ws_.requests, [&](const Request& r) { return doomed.count(r.folderId) > 0; });
    std::erase_if(ws_.folders, [&](const Folder& f) { return doomed.count(f.id) > 0; });
    json::object answer = messageJson("folder deleted");
    answer["deletedFolders"] = doomed.size();
    answer["deletedRequests"] = requestsBefore - ws_.requests.size();
    return Reply{200, std::move(answer)};
  });
}

Reply Store::MoveRequest(const std::string& folderId, const std::string& requestId,
                         const json::value& body) {
  return locked([&] {
    // The target id is read before any lookup, so a missing targetFolderId gives 400 even for an
    // unknown folder.
    const std::string targetId = requiredId(objectBody(body, {"targetFolderId"}), "targetFolderId");
    findOr404(ws_.folders, folderId, "folder");
    Request& request = findOr404(ws_.requests, requestId, "request");
    if (request.folderId != folderId) {
      fail(404, "request " + requestId + " is not in folder " + folderId);
    }
    // Copied before the erase, which would invalidate the reference `request`. The target may be
    // the same folder, which only moves the request to the end of the list.
    Request moved = request;
    moved.folderId = findOr404(ws_.folders, targetId, "target folder").id;
    // Like a drop in the app, the request lands after the ones already in the target.
    std::erase_if(ws_.requests, [&](const Request& r) { return r.id == requestId; });
    ws_.requests.push_back(std::move(moved));
    return Reply{200, endpointJson(ws_.requests.back())};
  });
}

// ---- Stored requests ------------------------------------------------------------------------

Reply Store::GetRequest(const std::string& requestId) const {
  return locked([&] {
    const Request& request = findOr404(ws_.requests, requestId, "request");
    // Auth fields are left out while secret access is off.
    return Reply{200, endpointDetailJson(request, ws_.permissions.secretAccess)};
  });
}

Reply Store::CreateRequest(const json::value& body) {
  return locked([&] {
    const json::object& object = objectBody(body, {"folderId", "name"}, isRequestField);
    // Checked before the required fields are read and before the folder lookup.
    if (!ws_.permissions.secretAccess && carriesAuthField(object)) {
      fail(403, "secret access is disabled: auth fields are not accepted");
    }
    Request request;
    request.id = newId();
    const std::string folderId = requiredId(object, "folderId");
    request.name = requiredName(object, "name");
    // Default method, which an httpMethod key in the body overrides or, with null, clears.
    request.httpMethod = "GET";
    applyRequestFields(object, request);
    // The folder is looked up after the fields are applied; a missing folder gives 404 and nothing
    // is stored.
    request.folderId = findOr404(ws_.folders, folderId, "folder").id;
    ws_.requests.push_back(request);
    return Reply{201, endpointJson(request)};
  });
}

Reply Store::UpdateRequest(const std::string& requestId, const json::value& body) {
  return locked([&] {
    const json::object& object = objectBody(body, {}, isRequestField);
    if (object.empty()) fail(400, "no fields to update");
    if (!ws_.permissions.secretAccess && carriesAuthField(object)) {
      fail(403, "secret access is disabled: auth fields are not accepted");
    }
    Request& request = findOr404(ws_.requests, requestId, "request");
    // Fields are applied to a copy, which replaces the stored request only once every field has
    // been applied.
    Request updated = request;
    applyRequestFields(object, updated);
    request = std::move(updated);
    return Reply{200, endpointDetailJson(request, ws_.permissions.secretAccess)};
  });
}

Reply Store::RenameRequest(const std::string& requestId, const json::value& body) {
  return locked([&] {
    const std::string name = requiredName(objectBody(body, {"name"}), "name");
    Request& request = findOr404(ws_.requests, requestId, "request");
    request.name = name;
    return Reply{200, endpointJson(request)};
  });
}

Reply Store::DeleteRequest(const std::string& requestId) {
  return locked([&] {
    // Checked first so an unknown id gives 404 instead of an erase that removes nothing.
    findOr404(ws_.requests, requestId, "request");
    std::erase_if(ws_.requests, [&](const Request& r) { return r.id == requestId; });
    return Reply{200, messageJson("request deleted")};
  });
}

// ---- Saved responses ------------------------------------------------------------------------

Reply Store::SaveResponse(const std::string& requestId, const json::value& body) {
  return locked([&] {
    const json::object& object = objectBody(
        body,
        {"statusCode", "status", "responseBody", "responseHeaders", "responseTimeMs", "sizeBytes"});
    StoredResponse response;
    const json::value* code = object.if_contains("statusCode");
    if (!code) fail(400, "'statusCode' is required");
    response.statusCode = asInteger(*code, "statusCode");
    // Only three-digit codes pass: 99 and 1000 are refused, 100 and 999 accepted.
    if (response.statusCode < 100 || response.statusCode > 999) {
      fail(400, "'statusCode' must lie between 100 and 999");
    }
    response.status = optionalString(object, "status").value_or("");
    response.body = optionalString(object, "responseBody").value_or("");
    if (const json::value* headers = object.if_contains("responseHeaders")) {
      response.headers = asStringMap(*headers, "responseHeaders");
    }
    if (const json::value* time = object.if_contains("responseTimeMs")) {
      response.responseTimeMs = asNumber(*time, "responseTimeMs");
      // NaN fails the first comparison, so isfinite is what catches NaN and infinity here.
      if (response.responseTimeMs < 0 || !std::isfinite(response.responseTimeMs)) {
        fail(400, "'responseTimeMs' must not be negative");
      }
    }
    if (const json::value* size = object.if_contains("sizeBytes")) {
      response.sizeBytes = asInteger(*size, "sizeBytes");
      if (response.sizeBytes < 0) fail(400, "'sizeBytes' must not be negative");
    }
    // The request is looked up only after the body is valid, so body faults give 400 even for an
    // unknown request.
    Request& request = findOr404(ws_.requests, requestId, "request");
    // Each save gets a new id and replaces the previous response, so only the last one is kept.
    response.id = newId();
    request.lastResponse = response;
    return Reply{201, storedResponseJson(response)};
  });
}

Reply Store::GetResponse(const std::string& requestId) const {
  return locked([&] {
    const Request& request = findOr404(ws_.requests, requestId, "request");
    if (!request.lastResponse) fail(404, "no response saved for request " + requestId);
    return Reply{200, storedResponseJson(*request.lastResponse)};
  });
}

// ---- Environments and variables -------------------------------------------------------------

Reply Store::ListEnvironments() const {
  return locked([&] {
    // The 403 comes before any other check, including the 404 for an unknown environment.
    requireEnvironmentAccess(ws_);
    json::array environments;
    for (const Environment& environment : ws_.environments) {
      environments.push_back(environmentJson(environment));
    }
    return Reply{200, std::move(environments)};
  });
}

Reply Store::GetEnvironment(const std::string& environmentId) const {
  return locked([&] {
    requireEnvironmentAccess(ws_);
    return Reply{200,
                 environmentDetailJson(findOr404(ws_.environments, environmentId, "environment"))};
  });
}

Reply Store::CreateEnvironment(const json::value& body) {
  return locked([&] {
    requireEnvironmentAccess(ws_);
    Environment environment;
    environment.id = newId();
    environment.name = requiredName(objectBody(body, {"name"}), "name");
    ws_.environments.push_back(environment);
    return Reply{201, environmentDetailJson(environment)};
  });
}

Reply Store::RenameEnvironment(const std::string& environmentId, const json::value& body) {
  return locked([&] {
    requireEnvironmentAccess(ws_);
    const std::string name = requiredName(objectBody(body, {"name"}), "name");
    Environment& environment = findOr404(ws_.environments, environmentId, "environment");
    environment.name = name;
    return Reply{200, environmentJson(environment)};
  });
}

Reply Store::DeleteEnvironment(const std::string& environmentId, const json::value& body) {
  return locked([&] {
    requireEnvironmentAccess(ws_);
    // Confirmation is checked before the environment lookup.
    requireConfirmation(body);
    findOr404(ws_.environments, environmentId, "environment");
    std::erase_if(ws_.environments, [&](const Environment& e) { return e.id == environmentId; });
    return Reply{200, messageJson("environment deleted")};
  });
}

Reply Store::CreateVariable(const std::string& environmentId, const json::value& body) {
  return locked([&] {
    requireEnvironmentAccess(ws_);
    const json::object& object = objectBody(body, {"key", "value"});
    const std::string key = requiredName(object, "key");
    const std::string value = requiredString(object, "value");
    Environment& environment = findOr404(ws_.environments, environmentId, "environment");
    // An existing key is refused here; changing its value goes through UpdateVariable.
    if (environment.variables.count(key)) fail(409, "variable already exists: " + key);
    environment.variables[key] = value;
    return Reply{201, json::object{{"key", key}, {"value", value}}};
  });
}

Reply Store::UpdateVariable(const std::string& environmentId, const std::string& key,
                            const json::value& body) {
  return locked([&] {
    requireEnvironmentAccess(ws_);
    const json::object& object = objectBody(body, {"new_key", "new_value"});
    if (object.empty()) fail(400, "nothing to update: give 'new_key' and/or 'new_value'");
    std::optional<std::string> newKey;
    if (object.contains("new_key")) newKey = requiredName(object, "new_key");
    const std::optional<std::string> newValue = optionalString(object, "new_value");
    Environment& environment = findOr404(ws_.environments, environmentId, "environment");
    // The current value is looked up even when new_value is given, because value_or's argument is
    // always evaluated. An unknown key therefore gives 404 either way.
    const std::string value = newValue.value_or(variableOr404(environment, key));
    const std::string finalKey = newKey.value_or(key);
    // Keeping the same key is allowed, but renaming onto another existing key is refused.
    if (finalKey != key && environment.variables.count(finalKey)) {
      fail(409, "variable already exists: " + finalKey);
    }
    // Erase, then insert. When finalKey equals key this rewrites the same entry; otherwise the
    // variable moves, so {"new_key": "B"} on A=1 leaves B=1 and no A.
    environment.variables.erase(key);
    environment.variables[finalKey] = value;
    return Reply{200, json::object{{"key", finalKey}, {"value", value}}};
  });
}

Reply Store::MoveVariable(const std::string& environmentId, const std::string& key,
                          const json::value& body) {
  return locked([&] {
    requireEnvironmentAccess(ws_);
    const std::string targetId =
        requiredId(objectBody(body, {"target_environment_id"}), "target_environment_id");
    Environment& source = findOr404(ws_.environments, environmentId, "environment");
    // Copies the value before it is erased from the source.
    const std::string value = variableOr404(source, key);
    Environment& target = findOr404(ws_.environments, targetId, "target environment");
    // Compared by address after both lookups, so naming the same environment twice gives 400
    // rather than 409.
    if (&target == &source) fail(400, "source and target environment are the same");
    if (target.variables.count(key)) {
      fail(409, "variable already exists in the target environment: " + key);
    }
    source.variables.erase(key);
    target.variables[key] = value;
    return Reply{200, json::object{{"key", key}, {"value", value}, {"environmentId", target.id}}};
  });
}

Reply Store::DeleteVariable(const std::string& environmentId, const std::string& key,
                            const json::value& body) {
  return locked([&] {
    requireEnvironmentAccess(ws_);
    requireConfirmation(body);
    Environment& environment = findOr404(ws_.environments, environmentId, "environment");
    variableOr404(environment, key);
    environment.variables.erase(key);
    return Reply{200, messageJson("variable deleted")};
  });
}

// ---- Logs -----------------------------------------------------------------------------------

Reply Store::GetLogs(std::string_view source, const std::optional<std::string>& lines) const {
  return locked([&] {
    // Checks run in this order: permission, then source name, then the lines value. A known source
    // with no stored lines answers an empty list.
    if (!ws_.permissions.logAccess) fail(403, "log access is disabled");
    if (std::find(std::begin(kLogSources), std::end(kLogSources), source) ==
        std::end(kLogSources)) {
      fail(404, "unknown log source: " + std::string(source));
    }
    const std::size_t wanted = lineCount(lines);
    json::array tail;
    if (auto it = ws_.logs.find(source); it != ws_.logs.end()) {
      const std::vector<std::string>& all = it->second;
      // Takes the last count lines in order. With 250 stored and the default 100, i runs from 150
      // to 249, and asking for more than are stored returns them all.
      const std::size_t count = std::min(wanted, all.size());
      for (std::size_t i = all.size() - count; i < all.size(); ++i) tail.emplace_back(all[i]);
    }
    return Reply{200, json::object{{"lines", std::move(tail)}}};
  });
}

// ---- Simulator control ----------------------------------------------------------------------

Reply Store::state() const {
  return locked([&] { return Reply{200, stateJson(ws_)}; });
}

Reply Store::UpdatePermissions(const json::value& body) {
  return locked([&] {
    // Applied to a copy, so a rejected switch leaves every switch unchanged.
    Permissions permissions = ws_.permissions;
    applyPermissions(body, permissions);
    ws_.permissions = permissions;
    return Reply{200, permissionsJson(permissions)};
  });
}

}  // namespace workspace_sim
