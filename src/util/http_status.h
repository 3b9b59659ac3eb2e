#pragma once

#include <string_view>

namespace util {

// The standard reason phrase of an HTTP status ("Not Found" for 404), or an
// empty text for a status without one.
std::string_view statusText(int code);

}  // namespace util
