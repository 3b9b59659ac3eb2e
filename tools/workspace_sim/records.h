#pragma once

// The service's records in and out: which stored-request fields a body may carry, and the JSON
// shapes of every answer.

#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "store.h"

namespace workspace_sim {

inline constexpr std::string_view kLogSources[] = {"docker", "terminal"};

// A fresh random (version 4) UUID.
std::string NewId();

bool IsAuthField(std::string_view key);
// The fields a body may set on a stored request: method, URL, body, content type, auth,
// headers and form fields.
bool IsRequestField(std::string_view key);
bool CarriesAuthField(const boost::json::object& object);
// Copies every request field that `object` carries into `request`; null clears an optional field.
void ApplyRequestFields(const boost::json::object& object, Request& request);

// Changes the switches that `value` names: {"secretAccess": bool, ...}.
void ApplyPermissions(const boost::json::value& value, Permissions& permissions);

boost::json::object FolderJson(const Folder& folder);
boost::json::object EndpointJson(const Request& request);
// The auth fields are left out entirely when `withAuth` is false.
boost::json::object EndpointDetailJson(const Request& request, bool withAuth);
boost::json::object StoredResponseJson(const StoredResponse& response);
boost::json::object EnvironmentJson(const Environment& environment);
boost::json::object EnvironmentDetailJson(const Environment& environment);
boost::json::object PermissionsJson(const Permissions& permissions);
boost::json::object MessageJson(std::string_view message);

}  // namespace workspace_sim
