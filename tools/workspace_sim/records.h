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
std::string newId();

bool isAuthField(std::string_view key);
// The fields a body may set on a stored request: method, URL, body, content type, auth,
// headers and form fields.
bool isRequestField(std::string_view key);
bool carriesAuthField(const boost::json::object& object);
// Copies every request field that `object` carries into `request`; null clears an optional field.
void applyRequestFields(const boost::json::object& object, Request& request);

// Changes the switches that `value` names: {"secretAccess": bool, ...}.
void applyPermissions(const boost::json::value& value, Permissions& permissions);

boost::json::object folderJson(const Folder& folder);
boost::json::object endpointJson(const Request& request);
// The auth fields are left out entirely when `withAuth` is false.
boost::json::object endpointDetailJson(const Request& request, bool withAuth);
boost::json::object storedResponseJson(const StoredResponse& response);
boost::json::object environmentJson(const Environment& environment);
boost::json::object environmentDetailJson(const Environment& environment);
boost::json::object permissionsJson(const Permissions& permissions);
boost::json::object messageJson(std::string_view message);

}  // namespace workspace_sim
