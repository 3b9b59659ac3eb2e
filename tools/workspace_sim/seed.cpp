#include "seed.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "json_body.h"
#include "records.h"

namespace workspace_sim {

namespace json = boost::json;

namespace {

template <class Items>
bool HasId(const Items& items, const std::string& id) {
  return std::any_of(items.begin(), items.end(), [&](const auto& item) { return item.id == id; });
}

std::string SeedId(const json::object& object) {
  std::optional<std::string> id = OptionalString(object, "id");
  if (id && id->empty()) Fail(400, "'id' must not be empty");
  return id ? *id : NewId();
}

StoredResponse DecodeSeedResponse(const json::value& value) {
  const json::object& object =
      ObjectBody(value, {"id", "response", "responseStatus", "responseStatusCode", "responseTime",
                         "responseSize", "responseHeaders"});
  StoredResponse response;
  response.id = SeedId(object);
  response.body = OptionalString(object, "response").value_or("");
  response.status = OptionalString(object, "responseStatus").value_or("");
  if (const json::value* code = object.if_contains("responseStatusCode")) {
    response.statusCode = AsInteger(*code, "responseStatusCode");
  }
  if (const json::value* time = object.if_contains("responseTime")) {
    response.responseTimeMs = AsNumber(*time, "responseTime");
  }
  if (const json::value* size = object.if_contains("responseSize")) {
    response.sizeBytes = AsInteger(*size, "responseSize");
  }
  if (const json::value* headers = object.if_contains("responseHeaders")) {
    response.headers = AsStringMap(*headers, "responseHeaders");
  }
  return response;
}

void DecodeSeedRequest(const json::value& value, const std::string& folderId, Workspace& ws) {
  const json::object& object =
      ObjectBody(value, {"id", "name", "endpointModel", "response"}, IsRequestField);
  Request request;
  request.id = SeedId(object);
  if (HasId(ws.requests, request.id)) Fail(400, "duplicate request id " + Quoted(request.id));
  request.folderId = folderId;
  request.name = RequiredName(object, "name");
  request.httpMethod = "GET";
  ApplyRequestFields(object, request);
  if (auto model = OptionalString(object, "endpointModel")) request.endpointModel = *model;
  if (const json::value* response = object.if_contains("response");
      response && !response->is_null()) {
    Within("response", [&] { request.lastResponse = DecodeSeedResponse(*response); });
  }
  ws.requests.push_back(std::move(request));
}

void DecodeSeedFolder(const json::value& value, const std::optional<std::string>& parentId,
                      Workspace& ws) {
  const json::object& object = ObjectBody(value, {"id", "name", "icon", "requests", "folders"});
  Folder folder;
  folder.id = SeedId(object);
  if (HasId(ws.folders, folder.id)) Fail(400, "duplicate folder id " + Quoted(folder.id));
  folder.name = RequiredName(object, "name");
  folder.icon = OptionalString(object, "icon").value_or("folder");
  folder.parentId = parentId;
  ws.folders.push_back(folder);

  auto items = [&](std::string_view key) {
    const json::value* list = object.if_contains(key);
    if (list && !list->is_null() && !list->is_array()) Fail(400, Quoted(key) + " must be an array");
    return list && list->is_array() ? list->get_array() : json::array();
  };
  const json::array requests = items("requests");
  for (std::size_t i = 0; i < requests.size(); ++i) {
    Within("requests[" + std::to_string(i) + "]",
           [&] { DecodeSeedRequest(requests[i], folder.id, ws); });
  }
  const json::array subfolders = items("folders");
  for (std::size_t i = 0; i < subfolders.size(); ++i) {
    Within("folders[" + std::to_string(i) + "]",
           [&] { DecodeSeedFolder(subfolders[i], folder.id, ws); });
  }
}

Environment DecodeSeedEnvironment(const json::value& value, const Workspace& ws) {
  const json::object& object =
      ObjectBody(value, {"id", "name", "isActive", "isSavedToGit", "variables"});
  Environment environment;
  environment.id = SeedId(object);
  if (HasId(ws.environments, environment.id)) {
    Fail(400, "duplicate environment id " + Quoted(environment.id));
  }
  environment.name = RequiredName(object, "name");
  if (const json::value* active = object.if_contains("isActive")) {
    environment.isActive = AsBool(*active, "isActive");
  }
  if (const json::value* saved = object.if_contains("isSavedToGit")) {
    environment.isSavedToGit = AsBool(*saved, "isSavedToGit");
  }
  if (const json::value* variables = object.if_contains("variables")) {
    environment.variables = AsStringMap(*variables, "variables");
  }
  return environment;
}

json::object RequestStateJson(const Request& request) {
  json::object object = EndpointDetailJson(request, /*withAuth=*/true);
  if (request.lastResponse) object["response"] = StoredResponseJson(*request.lastResponse);
  return object;
}

json::object FolderStateJson(const Workspace& ws, const Folder& folder) {
  json::array requests;
  for (const Request& request : ws.requests) {
    if (request.folderId == folder.id) requests.push_back(RequestStateJson(request));
  }
  json::array subfolders;
  for (const Folder& child : ws.folders) {
    if (child.parentId == folder.id) subfolders.push_back(FolderStateJson(ws, child));
  }
  return {{"id", folder.id},
          {"name", folder.name},
          {"icon", folder.icon},
          {"requests", std::move(requests)},
          {"folders", std::move(subfolders)}};
}

}  // namespace

Workspace DecodeSeed(const json::value& seed) {
  if (!seed.is_object()) Fail(400, "the seed must be a JSON object");
  const json::object& object = ObjectBody(seed, {"permissions", "folders", "environments", "logs"});
  Workspace ws;
  if (const json::value* permissions = object.if_contains("permissions")) {
    Within("permissions", [&] { ApplyPermissions(*permissions, ws.permissions); });
  }
  auto list = [&](std::string_view key) {
    const json::value* items = object.if_contains(key);
    if (!items || items->is_null()) return json::array();
    if (!items->is_array()) Fail(400, Quoted(key) + " must be an array");
    return items->get_array();
  };
  const json::array folders = list("folders");
  for (std::size_t i = 0; i < folders.size(); ++i) {
    Within("folders[" + std::to_string(i) + "]",
           [&] { DecodeSeedFolder(folders[i], std::nullopt, ws); });
  }
  const json::array environments = list("environments");
  for (std::size_t i = 0; i < environments.size(); ++i) {
    Within("environments[" + std::to_string(i) + "]",
           [&] { ws.environments.push_back(DecodeSeedEnvironment(environments[i], ws)); });
  }
  if (const json::value* logs = object.if_contains("logs"); logs && !logs->is_null()) {
    Within("logs", [&] {
      const json::object& sources = ObjectBody(*logs, {"docker", "terminal"});
      for (const auto& source : sources) {
        ws.logs[std::string(source.key())] = AsStringList(source.value(), source.key());
      }
    });
  }
  return ws;
}

json::object StateJson(const Workspace& ws) {
  json::array folders;
  for (const Folder& folder : ws.folders) {
    if (!folder.parentId) folders.push_back(FolderStateJson(ws, folder));
  }
  json::array environments;
  for (const Environment& environment : ws.environments) {
    environments.push_back(EnvironmentDetailJson(environment));
  }
  json::object logs;
  for (std::string_view source : kLogSources) {
    json::array lines;
    if (auto it = ws.logs.find(source); it != ws.logs.end()) {
      for (const std::string& line : it->second) lines.emplace_back(line);
    }
    logs[source] = std::move(lines);
  }
  return {{"permissions", PermissionsJson(ws.permissions)},
          {"folders", std::move(folders)},
          {"environments", std::move(environments)},
          {"logs", std::move(logs)}};
}

}  // namespace workspace_sim
