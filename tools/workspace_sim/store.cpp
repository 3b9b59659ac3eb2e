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
auto* FindById(Items& items, std::string_view id) {
  auto it =
      std::find_if(items.begin(), items.end(), [&](const auto& item) { return item.id == id; });
  return it == items.end() ? nullptr : &*it;
}

template <class Items>
auto& FindOr404(Items& items, std::string_view id, std::string_view what) {
  auto* item = FindById(items, id);
  if (!item) Fail(404, std::string(what) + " not found: " + std::string(id));
  return *item;
}

// True when `folderId` is `ancestorId` or lies anywhere below it.
bool IsWithin(const Workspace& ws, const std::string& folderId, const std::string& ancestorId) {
  std::optional<std::string> current = folderId;
  while (current) {
    if (*current == ancestorId) return true;
    const Folder* folder = FindById(ws.folders, *current);
    current = folder ? folder->parentId : std::nullopt;
  }
  return false;
}

void RequireEnvironmentAccess(const Workspace& ws) {
  if (!ws.permissions.environmentAccess) Fail(403, "environment access is disabled");
}

std::string& VariableOr404(Environment& environment, const std::string& key) {
  auto it = environment.variables.find(key);
  if (it == environment.variables.end()) Fail(404, "variable not found: " + key);
  return it->second;
}

// The `lines` query value: a decimal count of at least 1; absent means 100.
std::size_t LineCount(const std::optional<std::string>& raw) {
  if (!raw) return kDefaultLogLines;
  std::size_t count = 0;
  const char* end = raw->data() + raw->size();
  auto [stop, error] = std::from_chars(raw->data(), end, count);
  // More digits than fit still name a positive count: all lines.
  if (error == std::errc::result_out_of_range && stop == end) {
    return std::numeric_limits<std::size_t>::max();
  }
  if (error != std::errc() || stop != end || count == 0) {
    Fail(400, "'lines' must be a positive integer");
  }
  return count;
}

}  // namespace

Reply ErrorReply(int status, std::string_view message) {
  return Reply(status, json::object{{"error", message}});
}

template <class Op>
Reply Store::Locked(Op&& op) const {
  std::lock_guard lock(mu_);
  try {
    return op();
  } catch (const ApiError& e) {
    return ErrorReply(e.status(), e.what());
  }
}

std::optional<std::string> Store::LoadSeed(const json::value& seed) {
  try {
    Workspace ws = DecodeSeed(seed);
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

void Store::set_permissions(const Permissions& permissions) {
  std::lock_guard lock(mu_);
  ws_.permissions = permissions;
}

// ---- Folders --------------------------------------------------------------------------------

Reply Store::ListFolders() const {
  return Locked([&] {
    json::array folders;
    for (const Folder& folder : ws_.folders) folders.push_back(FolderJson(folder));
    return Reply{200, std::move(folders)};
  });
}

Reply Store::ListFolderEndpoints(const std::string& folderId) const {
  return Locked([&] {
    FindOr404(ws_.folders, folderId, "folder");
    json::array endpoints;
    for (const Request& request : ws_.requests) {
      if (request.folderId == folderId) endpoints.push_back(EndpointJson(request));
    }
    return Reply{200, std::move(endpoints)};
  });
}

Reply Store::CreateFolder(const json::value& body) {
  return Locked([&] {
    const json::object& object = ObjectBody(body, {"name", "icon", "parentId"});
    Folder folder;
    folder.id = NewId();
    folder.name = RequiredName(object, "name");
    folder.icon = OptionalString(object, "icon").value_or("");
    if (folder.icon.empty()) folder.icon = "folder";
    const json::value* parent = object.if_contains("parentId");
    if (parent && !parent->is_null()) {
      std::string parentId = AsString(*parent, "parentId");
      if (!parentId.empty()) folder.parentId = FindOr404(ws_.folders, parentId, "parent folder").id;
    }
    ws_.folders.push_back(folder);
    return Reply{201, FolderJson(folder)};
  });
}

Reply Store::UpdateFolder(const std::string& folderId, const json::value& body) {
  return Locked([&] {
    const json::object& object = ObjectBody(body, {"name", "parentId"});
    if (object.empty()) Fail(400, "nothing to update: give 'name' and/or 'parentId'");
    std::optional<std::string> name;
    if (object.contains("name")) name = RequiredName(object, "name");
    Folder& folder = FindOr404(ws_.folders, folderId, "folder");
    std::optional<std::string> parentId = folder.parentId;
    if (const json::value* parent = object.if_contains("parentId")) {
      parentId.reset();
      if (!parent->is_null()) {
        std::string target = AsString(*parent, "parentId");
        if (!target.empty()) parentId = FindOr404(ws_.folders, target, "parent folder").id;
      }
    }
    if (parentId && IsWithin(ws_, *parentId, folderId)) {
      Fail(409, "cannot move a folder into itself or one of its subfolders");
    }
    if (name) folder.name = *name;
    folder.parentId = parentId;
    return Reply{200, FolderJson(folder)};
  });
}

Reply Store::DeleteFolder(const std::string& folderId) {
  return Locked([&] {
    FindOr404(ws_.folders, folderId, "folder");
    std::set<std::string> doomed;
    for (const Folder& folder : ws_.folders) {
      if (IsWithin(ws_, folder.id, folderId)) doomed.insert(folder.id);
    }
    const auto requestsBefore = ws_.requests.size();
    std::erase_if(ws_.requests, [&](const Request& r) { return doomed.count(r.folderId) > 0; });
    std::erase_if(ws_.folders, [&](const Folder& f) { return doomed.count(f.id) > 0; });
    json::object answer = MessageJson("folder deleted");
    answer["deletedFolders"] = doomed.size();
    answer["deletedRequests"] = requestsBefore - ws_.requests.size();
    return Reply{200, std::move(answer)};
  });
}

Reply Store::MoveRequest(const std::string& folderId, const std::string& requestId,
                         const json::value& body) {
  return Locked([&] {
    const std::string targetId = RequiredId(ObjectBody(body, {"targetFolderId"}), "targetFolderId");
    FindOr404(ws_.folders, folderId, "folder");
    Request& request = FindOr404(ws_.requests, requestId, "request");
    if (request.folderId != folderId) {
      Fail(404, "request " + requestId + " is not in folder " + folderId);
    }
    Request moved = request;
    moved.folderId = FindOr404(ws_.folders, targetId, "target folder").id;
    // Like a drop in the app, the request lands after the ones already in the target.
    std::erase_if(ws_.requests, [&](const Request& r) { return r.id == requestId; });
    ws_.requests.push_back(std::move(moved));
    return Reply{200, EndpointJson(ws_.requests.back())};
  });
}

// ---- Stored requests ------------------------------------------------------------------------

Reply Store::GetRequest(const std::string& requestId) const {
  return Locked([&] {
    const Request& request = FindOr404(ws_.requests, requestId, "request");
    return Reply{200, EndpointDetailJson(request, ws_.permissions.secretAccess)};
  });
}

Reply Store::CreateRequest(const json::value& body) {
  return Locked([&] {
    const json::object& object = ObjectBody(body, {"folderId", "name"}, IsRequestField);
    if (!ws_.permissions.secretAccess && CarriesAuthField(object)) {
      Fail(403, "secret access is disabled: auth fields are not accepted");
    }
    Request request;
    request.id = NewId();
    const std::string folderId = RequiredId(object, "folderId");
    request.name = RequiredName(object, "name");
    request.httpMethod = "GET";
    ApplyRequestFields(object, request);
    request.folderId = FindOr404(ws_.folders, folderId, "folder").id;
    ws_.requests.push_back(request);
    return Reply{201, EndpointJson(request)};
  });
}

Reply Store::UpdateRequest(const std::string& requestId, const json::value& body) {
  return Locked([&] {
    const json::object& object = ObjectBody(body, {}, IsRequestField);
    if (object.empty()) Fail(400, "no fields to update");
    if (!ws_.permissions.secretAccess && CarriesAuthField(object)) {
      Fail(403, "secret access is disabled: auth fields are not accepted");
    }
    Request& request = FindOr404(ws_.requests, requestId, "request");
    Request updated = request;
    ApplyRequestFields(object, updated);
    request = std::move(updated);
    return Reply{200, EndpointDetailJson(request, ws_.permissions.secretAccess)};
  });
}

Reply Store::RenameRequest(const std::string& requestId, const json::value& body) {
  return Locked([&] {
    const std::string name = RequiredName(ObjectBody(body, {"name"}), "name");
    Request& request = FindOr404(ws_.requests, requestId, "request");
    request.name = name;
    return Reply{200, EndpointJson(request)};
  });
}

Reply Store::DeleteRequest(const std::string& requestId) {
  return Locked([&] {
    FindOr404(ws_.requests, requestId, "request");
    std::erase_if(ws_.requests, [&](const Request& r) { return r.id == requestId; });
    return Reply{200, MessageJson("request deleted")};
  });
}

// ---- Saved responses ------------------------------------------------------------------------

Reply Store::SaveResponse(const std::string& requestId, const json::value& body) {
  return Locked([&] {
    const json::object& object = ObjectBody(
        body,
        {"statusCode", "status", "responseBody", "responseHeaders", "responseTimeMs", "sizeBytes"});
    StoredResponse response;
    const json::value* code = object.if_contains("statusCode");
    if (!code) Fail(400, "'statusCode' is required");
    response.statusCode = AsInteger(*code, "statusCode");
    if (response.statusCode < 100 || response.statusCode > 999) {
      Fail(400, "'statusCode' must lie between 100 and 999");
    }
    response.status = OptionalString(object, "status").value_or("");
    response.body = OptionalString(object, "responseBody").value_or("");
    if (const json::value* headers = object.if_contains("responseHeaders")) {
      response.headers = AsStringMap(*headers, "responseHeaders");
    }
    if (const json::value* time = object.if_contains("responseTimeMs")) {
      response.responseTimeMs = AsNumber(*time, "responseTimeMs");
      if (response.responseTimeMs < 0 || !std::isfinite(response.responseTimeMs)) {
        Fail(400, "'responseTimeMs' must not be negative");
      }
    }
    if (const json::value* size = object.if_contains("sizeBytes")) {
      response.sizeBytes = AsInteger(*size, "sizeBytes");
      if (response.sizeBytes < 0) Fail(400, "'sizeBytes' must not be negative");
    }
    Request& request = FindOr404(ws_.requests, requestId, "request");
    response.id = NewId();
    request.lastResponse = response;
    return Reply{201, StoredResponseJson(response)};
  });
}

Reply Store::GetResponse(const std::string& requestId) const {
  return Locked([&] {
    const Request& request = FindOr404(ws_.requests, requestId, "request");
    if (!request.lastResponse) Fail(404, "no response saved for request " + requestId);
    return Reply{200, StoredResponseJson(*request.lastResponse)};
  });
}

// ---- Environments and variables -------------------------------------------------------------

Reply Store::ListEnvironments() const {
  return Locked([&] {
    RequireEnvironmentAccess(ws_);
    json::array environments;
    for (const Environment& environment : ws_.environments) {
      environments.push_back(EnvironmentJson(environment));
    }
    return Reply{200, std::move(environments)};
  });
}

Reply Store::GetEnvironment(const std::string& environmentId) const {
  return Locked([&] {
    RequireEnvironmentAccess(ws_);
    return Reply{200,
                 EnvironmentDetailJson(FindOr404(ws_.environments, environmentId, "environment"))};
  });
}

Reply Store::CreateEnvironment(const json::value& body) {
  return Locked([&] {
    RequireEnvironmentAccess(ws_);
    Environment environment;
    environment.id = NewId();
    environment.name = RequiredName(ObjectBody(body, {"name"}), "name");
    ws_.environments.push_back(environment);
    return Reply{201, EnvironmentDetailJson(environment)};
  });
}

Reply Store::RenameEnvironment(const std::string& environmentId, const json::value& body) {
  return Locked([&] {
    RequireEnvironmentAccess(ws_);
    const std::string name = RequiredName(ObjectBody(body, {"name"}), "name");
    Environment& environment = FindOr404(ws_.environments, environmentId, "environment");
    environment.name = name;
    return Reply{200, EnvironmentJson(environment)};
  });
}

Reply Store::DeleteEnvironment(const std::string& environmentId, const json::value& body) {
  return Locked([&] {
    RequireEnvironmentAccess(ws_);
    RequireConfirmation(body);
    FindOr404(ws_.environments, environmentId, "environment");
    std::erase_if(ws_.environments, [&](const Environment& e) { return e.id == environmentId; });
    return Reply{200, MessageJson("environment deleted")};
  });
}

Reply Store::CreateVariable(const std::string& environmentId, const json::value& body) {
  return Locked([&] {
    RequireEnvironmentAccess(ws_);
    const json::object& object = ObjectBody(body, {"key", "value"});
    const std::string key = RequiredName(object, "key");
    const std::string value = RequiredString(object, "value");
    Environment& environment = FindOr404(ws_.environments, environmentId, "environment");
    if (environment.variables.count(key)) Fail(409, "variable already exists: " + key);
    environment.variables[key] = value;
    return Reply{201, json::object{{"key", key}, {"value", value}}};
  });
}

Reply Store::UpdateVariable(const std::string& environmentId, const std::string& key,
                            const json::value& body) {
  return Locked([&] {
    RequireEnvironmentAccess(ws_);
    const json::object& object = ObjectBody(body, {"new_key", "new_value"});
    if (object.empty()) Fail(400, "nothing to update: give 'new_key' and/or 'new_value'");
    std::optional<std::string> newKey;
    if (object.contains("new_key")) newKey = RequiredName(object, "new_key");
    const std::optional<std::string> newValue = OptionalString(object, "new_value");
    Environment& environment = FindOr404(ws_.environments, environmentId, "environment");
    const std::string value = newValue.value_or(VariableOr404(environment, key));
    const std::string finalKey = newKey.value_or(key);
    if (finalKey != key && environment.variables.count(finalKey)) {
      Fail(409, "variable already exists: " + finalKey);
    }
    environment.variables.erase(key);
    environment.variables[finalKey] = value;
    return Reply{200, json::object{{"key", finalKey}, {"value", value}}};
  });
}

Reply Store::MoveVariable(const std::string& environmentId, const std::string& key,
                          const json::value& body) {
  return Locked([&] {
    RequireEnvironmentAccess(ws_);
    const std::string targetId =
        RequiredId(ObjectBody(body, {"target_environment_id"}), "target_environment_id");
    Environment& source = FindOr404(ws_.environments, environmentId, "environment");
    const std::string value = VariableOr404(source, key);
    Environment& target = FindOr404(ws_.environments, targetId, "target environment");
    if (&target == &source) Fail(400, "source and target environment are the same");
    if (target.variables.count(key)) {
      Fail(409, "variable already exists in the target environment: " + key);
    }
    source.variables.erase(key);
    target.variables[key] = value;
    return Reply{200, json::object{{"key", key}, {"value", value}, {"environmentId", target.id}}};
  });
}

Reply Store::DeleteVariable(const std::string& environmentId, const std::string& key,
                            const json::value& body) {
  return Locked([&] {
    RequireEnvironmentAccess(ws_);
    RequireConfirmation(body);
    Environment& environment = FindOr404(ws_.environments, environmentId, "environment");
    VariableOr404(environment, key);
    environment.variables.erase(key);
    return Reply{200, MessageJson("variable deleted")};
  });
}

// ---- Logs -----------------------------------------------------------------------------------

Reply Store::GetLogs(std::string_view source, const std::optional<std::string>& lines) const {
  return Locked([&] {
    if (!ws_.permissions.logAccess) Fail(403, "log access is disabled");
    if (std::find(std::begin(kLogSources), std::end(kLogSources), source) ==
        std::end(kLogSources)) {
      Fail(404, "unknown log source: " + std::string(source));
    }
    const std::size_t wanted = LineCount(lines);
    json::array tail;
    if (auto it = ws_.logs.find(source); it != ws_.logs.end()) {
      const std::vector<std::string>& all = it->second;
      const std::size_t count = std::min(wanted, all.size());
      for (std::size_t i = all.size() - count; i < all.size(); ++i) tail.emplace_back(all[i]);
    }
    return Reply{200, json::object{{"lines", std::move(tail)}}};
  });
}

// ---- Simulator control ----------------------------------------------------------------------

Reply Store::State() const {
  return Locked([&] { return Reply{200, StateJson(ws_)}; });
}

Reply Store::UpdatePermissions(const json::value& body) {
  return Locked([&] {
    Permissions permissions = ws_.permissions;
    ApplyPermissions(body, permissions);
    ws_.permissions = permissions;
    return Reply{200, PermissionsJson(permissions)};
  });
}

}  // namespace workspace_sim
