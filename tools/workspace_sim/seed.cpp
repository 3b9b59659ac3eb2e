/*
 * Builds a Workspace from a seed document and writes a Workspace back out in the same nested
 * shape. Decoding walks the tree depth first: each folder is appended before its requests and
 * subfolders. Those children receive the folder's id as their folderId or parentId, so the flat
 * lists hold every parent ahead of its children. Ids come from the seed or are freshly made, and a
 * repeated id is refused within each list across the whole tree. Encoding rebuilds the nesting
 * from folderId and parentId and always includes the auth fields and the last saved response.
 */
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
bool hasId(const Items& items, const std::string& id) {
  // Linear scan, run once per decoded record, so n records of one kind cost on the order of n
  // squared comparisons.
  return std::any_of(items.begin(), items.end(), [&](const auto& item) { return item.id == id; });
}

// A missing id gets a fresh one, so a hand-written seed may leave ids out; an explicit empty
// string is refused.
std::string seedId(const json::object& object) {
  std::optional<std::string> id = optionalString(object, "id");
  if (id && id->empty()) fail(400, "'id' must not be empty");
  return id ? *id : newId();
}

// Reads the same keys that storedResponseJson writes, so a saved state loads back. A missing
// numeric key keeps the StoredResponse default.
StoredResponse decodeSeedResponse(const json::value& value) {
  const json::object& object =
      objectBody(value, {"id", "response", "responseStatus", "responseStatusCode", "responseTime",
                         "responseSize", "responseHeaders"});
  StoredResponse response;
  response.id = seedId(object);
  response.body = optionalString(object, "response").value_or("");
  response.status = optionalString(object, "responseStatus").value_or("");
  if (const json::value* code = object.if_contains("responseStatusCode")) {
    response.statusCode = asInteger(*code, "responseStatusCode");
  }
  if (const json::value* time = object.if_contains("responseTime")) {
    response.responseTimeMs = asNumber(*time, "responseTime");
  }
  if (const json::value* size = object.if_contains("responseSize")) {
    response.sizeBytes = asInteger(*size, "responseSize");
  }
  if (const json::value* headers = object.if_contains("responseHeaders")) {
    response.headers = asStringMap(*headers, "responseHeaders");
  }
  return response;
}

void decodeSeedRequest(const json::value& value, const std::string& folderId, Workspace& ws) {
  const json::object& object =
      objectBody(value, {"id", "name", "endpointModel", "response"}, isRequestField);
  Request request;
  request.id = seedId(object);
  // The check covers requests in every folder decoded so far, not only this folder.
  if (hasId(ws.requests, request.id)) fail(400, "duplicate request id " + singleQuoted(request.id));
  request.folderId = folderId;
  request.name = requiredName(object, "name");
  // Default method, which an httpMethod key overrides or, with null, clears.
  request.httpMethod = "GET";
  // There is no secretAccess check here, so auth fields in a seed are taken regardless of the
  // switch.
  applyRequestFields(object, request);
  if (auto model = optionalString(object, "endpointModel")) request.endpointModel = *model;
  // An absent or null response leaves the request with no saved response.
  if (const json::value* response = object.if_contains("response");
      response && !response->is_null()) {
    // within ties any fault inside to the "response" key, so the error names where it happened.
    within("response", [&] { request.lastResponse = decodeSeedResponse(*response); });
  }
  ws.requests.push_back(std::move(request));
}

void decodeSeedFolder(const json::value& value, const std::optional<std::string>& parentId,
                      Workspace& ws) {
  const json::object& object = objectBody(value, {"id", "name", "icon", "requests", "folders"});
  Folder folder;
  folder.id = seedId(object);
  if (hasId(ws.folders, folder.id)) fail(400, "duplicate folder id " + singleQuoted(folder.id));
  folder.name = requiredName(object, "name");
  folder.icon = optionalString(object, "icon").value_or("folder");
  folder.parentId = parentId;
  // Appended before the children are decoded. Descendants' ids are therefore checked against this
  // folder, and the parent precedes its children in ws.folders.
  ws.folders.push_back(folder);

  // An absent or null list counts as empty, and any other non-array is refused. The array is
  // returned by copy.
  auto items = [&](std::string_view key) {
    const json::value* list = object.if_contains(key);
    if (list && !list->is_null() && !list->is_array())
      fail(400, singleQuoted(key) + " must be an array");
    return list && list->is_array() ? list->get_array() : json::array();
  };
  // Requests are decoded before subfolders, so ws.requests holds this folder's requests ahead of
  // those of its descendants.
  const json::array requests = items("requests");
  for (std::size_t i = 0; i < requests.size(); ++i) {
    within("requests[" + std::to_string(i) + "]",
           [&] { decodeSeedRequest(requests[i], folder.id, ws); });
  }
  const json::array subfolders = items("folders");
  for (std::size_t i = 0; i < subfolders.size(); ++i) {
    within("folders[" + std::to_string(i) + "]",
           [&] { decodeSeedFolder(subfolders[i], folder.id, ws); });
  }
}

// Takes ws only to check for a duplicate id; the caller appends the result.
Environment decodeSeedEnvironment(const json::value& value, const Workspace& ws) {
  const json::object& object =
      objectBody(value, {"id", "name", "isActive", "isSavedToGit", "variables"});
  Environment environment;
  environment.id = seedId(object);
  if (hasId(ws.environments, environment.id)) {
    fail(400, "duplicate environment id " + singleQuoted(environment.id));
  }
  environment.name = requiredName(object, "name");
  if (const json::value* active = object.if_contains("isActive")) {
    environment.isActive = asBool(*active, "isActive");
  }
  if (const json::value* saved = object.if_contains("isSavedToGit")) {
    environment.isSavedToGit = asBool(*saved, "isSavedToGit");
  }
  if (const json::value* variables = object.if_contains("variables")) {
    environment.variables = asStringMap(*variables, "variables");
  }
  return environment;
}

json::object requestStateJson(const Request& request) {
  // Always includes auth fields, whatever the secret-access switch says, so the state keeps every
  // stored secret.
  json::object object = endpointDetailJson(request, /*withAuth=*/true);
  if (request.lastResponse) object["response"] = storedResponseJson(*request.lastResponse);
  return object;
}

// Recursion follows parentId, and each level scans all requests and folders while keeping their
// stored order.
json::object folderStateJson(const Workspace& ws, const Folder& folder) {
  json::array requests;
  for (const Request& request : ws.requests) {
    if (request.folderId == folder.id) requests.push_back(requestStateJson(request));
  }
  json::array subfolders;
  for (const Folder& child : ws.folders) {
    if (child.parentId == folder.id) subfolders.push_back(folderStateJson(ws, child));
  }
  return {{"id", folder.id},
          {"name", folder.name},
          {"icon", folder.icon},
          {"requests", std::move(requests)},
          {"folders", std::move(subfolders)}};
}

}  // namespace

Workspace decodeSeed(const json::value& seed) {
  // Refused up front with a message about the seed as a whole.
  if (!seed.is_object()) fail(400, "the seed must be a JSON object");
  const json::object& object = objectBody(seed, {"permissions", "folders", "environments", "logs"});
  Workspace ws;
  if (const json::value* permissions = object.if_contains("permissions")) {
    // Permissions are read first, but they do not affect how folders or environments decode.
    within("permissions", [&] { applyPermissions(*permissions, ws.permissions); });
  }
  auto list = [&](std::string_view key) {
    const json::value* items = object.if_contains(key);
    if (!items || items->is_null()) return json::array();
    if (!items->is_array()) fail(400, singleQuoted(key) + " must be an array");
    return items->get_array();
  };
  const json::array folders = list("folders");
  for (std::size_t i = 0; i < folders.size(); ++i) {
    within("folders[" + std::to_string(i) + "]",
           [&] { decodeSeedFolder(folders[i], std::nullopt, ws); });
  }
  const json::array environments = list("environments");
  for (std::size_t i = 0; i < environments.size(); ++i) {
    within("environments[" + std::to_string(i) + "]",
           [&] { ws.environments.push_back(decodeSeedEnvironment(environments[i], ws)); });
  }
  // The allowed source keys are docker and terminal, and each must hold a list of strings. A
  // source left out gets no entry.
  if (const json::value* logs = object.if_contains("logs"); logs && !logs->is_null()) {
    within("logs", [&] {
      const json::object& sources = objectBody(*logs, {"docker", "terminal"});
      for (const auto& source : sources) {
        ws.logs[std::string(source.key())] = asStringList(source.value(), source.key());
      }
    });
  }
  return ws;
}

json::object stateJson(const Workspace& ws) {
  json::array folders;
  for (const Folder& folder : ws.folders) {
    // Only top-level folders go here; the rest appear nested under their parents.
    if (!folder.parentId) folders.push_back(folderStateJson(ws, folder));
  }
  json::array environments;
  for (const Environment& environment : ws.environments) {
    environments.push_back(environmentDetailJson(environment));
  }
  json::object logs;
  // Both sources always appear, as an empty array when the workspace holds no lines for one.
  for (std::string_view source : kLogSources) {
    json::array lines;
    if (auto it = ws.logs.find(source); it != ws.logs.end()) {
      for (const std::string& line : it->second) lines.emplace_back(line);
    }
    logs[source] = std::move(lines);
  }
  return {{"permissions", permissionsJson(ws.permissions)},
          {"folders", std::move(folders)},
          {"environments", std::move(environments)},
          {"logs", std::move(logs)}};
}

}  // namespace workspace_sim
