#pragma once

#include <string_view>

#include "store.h"

namespace workspace_sim {

// Answers one authorised call: finds the endpoint for `method` and `target` (path and query as
// sent, percent-escaped), decodes the path values and the JSON body, and runs the store operation.
// Unknown paths give 404, a known path with another method 405, bad escapes or bad JSON 400.
Reply route(Store& store, std::string_view method, std::string_view target, std::string_view body);

}  // namespace workspace_sim
