/*
 * Translates between JSON bodies and the stored records. It applies the request fields a body
 * carries onto a Request, reads permission switches, and builds the JSON answer for each record
 * kind. The two field tables drive both directions: a key listed in kPlainFields or kAuthFields is
 * accepted by isRequestField and copied by applyRequestFields. endpointDetailJson always writes
 * the plain keys and writes the auth keys only when auth output is asked for. Optional values
 * travel as JSON null both ways, and newId gives each created record its id.
 */
#include "records.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <span>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "json_body.h"

namespace workspace_sim {

namespace json = boost::json;

namespace {

// Optional string fields of a stored request; null clears a field.
struct OptionalField {
  // The JSON key, the same one the detail answer uses, so a detail object's keys can be sent back
  // as an update.
  std::string_view key;
  // Pointer to the Request member the key maps to, so one loop can read or write any listed field
  // through request.*member.
  std::optional<std::string> Request::*member;
};

constexpr OptionalField kPlainFields[] = {
    {"httpMethod", &Request::httpMethod},
    {"url", &Request::url},
    {"contentType", &Request::contentType},
};

// The auth fields, readable and writable only with Secret Access on.
constexpr OptionalField kAuthFields[] = {
    {"authMethod", &Request::authMethod},     {"authApiKey", &Request::authApiKey},
    {"authApiValue", &Request::authApiValue}, {"authBearerToken", &Request::authBearerToken},
    {"authUsername", &Request::authUsername}, {"authPassword", &Request::authPassword},
};

// Touches only keys present in the object. A missing key keeps the old value, null resets the
// member to an empty optional, and anything else must read as a string. For example, {"url": null}
// clears url and leaves httpMethod as it was.
void applyOptionalFields(const json::object& object, std::span<const OptionalField> fields,
                         Request& request) {
  for (const OptionalField& field : fields) {
    const json::value* value = object.if_contains(field.key);
    if (!value) continue;
    request.*field.member =
        value->is_null() ? std::nullopt : std::optional<std::string>(asString(*value, field.key));
  }
}

// An empty optional becomes JSON null rather than an empty string, which keeps unset apart from
// blank.
json::value orNull(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

// Keeps the vector's order and any repeated keys, as a list of {key, value} objects.
json::array keyValuesJson(const std::vector<KeyValue>& pairs) {
  json::array array;
  for (const KeyValue& pair : pairs) array.push_back({{"key", pair.key}, {"value", pair.value}});
  return array;
}

// Output keys come out in the map's sorted order.
json::object stringMapJson(const std::map<std::string, std::string>& map) {
  json::object object;
  for (const auto& [key, value] : map) object[key] = value;
  return object;
}

}  // namespace

// Each thread keeps its own generator, so ids can be made on several threads without sharing
// generator state.
std::string newId() {
  thread_local boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

bool isAuthField(std::string_view key) {
  return std::any_of(std::begin(kAuthFields), std::end(kAuthFields),
                     [&](const OptionalField& field) { return field.key == key; });
}

bool isRequestField(std::string_view key) {
  return isAuthField(key) || key == "body" || key == "headers" || key == "formFields" ||
         std::any_of(std::begin(kPlainFields), std::end(kPlainFields),
                     [&](const OptionalField& field) { return field.key == key; });
}

// Looks only at key names, so {"authPassword": null} counts: even a clearing null is an auth
// field.
bool carriesAuthField(const json::object& object) {
  return std::any_of(object.begin(), object.end(),
                     [](const auto& field) { return isAuthField(field.key()); });
}

// Plain fields go first, then auth fields, then body, headers and formFields. The last three
// replace the whole stored value when present, so a headers array replaces every stored header
// rather than merging with them.
void applyRequestFields(const json::object& object, Request& request) {
  applyOptionalFields(object, kPlainFields, request);
  applyOptionalFields(object, kAuthFields, request);
  if (const json::value* body = object.if_contains("body")) request.body = asString(*body, "body");
  if (const json::value* headers = object.if_contains("headers")) {
    request.headers = asKeyValues(*headers, "headers");
  }
  if (const json::value* formFields = object.if_contains("formFields")) {
    request.formFields = asKeyValues(*formFields, "formFields");
  }
}

json::object folderJson(const Folder& folder) {
  return {{"id", folder.id},
          {"name", folder.name},
          {"icon", folder.icon},
          {"parentId", orNull(folder.parentId)}};
}

json::object endpointJson(const Request& request) {
  return {{"id", request.id},
          {"name", request.name},
          {"httpMethod", orNull(request.httpMethod)},
          {"url", orNull(request.url)},
          {"endpointModel", request.endpointModel}};
}

// Auth keys are written only when withAuth is set, each as a string or null.
json::object endpointDetailJson(const Request& request, bool withAuth) {
  json::object object;
  object["id"] = request.id;
  object["name"] = request.name;
  object["endpointModel"] = request.endpointModel;
  object["httpMethod"] = orNull(request.httpMethod);
  object["url"] = orNull(request.url);
  object["body"] = request.body;
  object["contentType"] = orNull(request.contentType);
  if (withAuth) {
    for (const OptionalField& field : kAuthFields)
      object[field.key] = orNull(request.*field.member);
  }
  object["headers"] = keyValuesJson(request.headers);
  object["formFields"] = keyValuesJson(request.formFields);
  return object;
}

json::object storedResponseJson(const StoredResponse& response) {
  return {{"id", response.id},
          {"response", response.body},
          {"responseStatus", response.status},
          {"responseStatusCode", response.statusCode},
          {"responseTime", response.responseTimeMs},
          {"responseSize", response.sizeBytes},
          {"responseHeaders", stringMapJson(response.headers)}};
}

json::object environmentJson(const Environment& environment) {
  return {{"id", environment.id}, {"name", environment.name}};
}

json::object environmentDetailJson(const Environment& environment) {
  return {{"id", environment.id},
          {"name", environment.name},
          {"isActive", environment.isActive},
          {"isSavedToGit", environment.isSavedToGit},
          {"variables", stringMapJson(environment.variables)}};
}

json::object permissionsJson(const Permissions& permissions) {
  return {{"secretAccess", permissions.secretAccess},
          {"environmentAccess", permissions.environmentAccess},
          {"logAccess", permissions.logAccess}};
}

json::object messageJson(std::string_view message) {
  return {{"message", message}};
}

// Only the switches named in the body change, and each named value must read as a boolean. For
// example, {"logAccess": false} leaves secretAccess and environmentAccess as they were.
void applyPermissions(const json::value& value, Permissions& permissions) {
  const json::object& object =
      objectBody(value, {"secretAccess", "environmentAccess", "logAccess"});
  if (const json::value* v = object.if_contains("secretAccess")) {
    permissions.secretAccess = asBool(*v, "secretAccess");
  }
  if (const json::value* v = object.if_contains("environmentAccess")) {
    permissions.environmentAccess = asBool(*v, "environmentAccess");
  }
  if (const json::value* v = object.if_contains("logAccess")) {
    permissions.logAccess = asBool(*v, "logAccess");
  }
}

}  // namespace workspace_sim
