#pragma once

// The seed format: the whole workspace as one JSON document, folders nested with their requests
// and subfolders (README.md describes it). GET /_sim/state answers in the same format, so a
// state can be saved and loaded again.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "store.h"

namespace workspace_sim {

// Throws ApiError (status 400) naming the place of the first fault.
Workspace decodeSeed(const boost::json::value& seed);

boost::json::object stateJson(const Workspace& ws);

}  // namespace workspace_sim
