#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "util/json.h"

namespace api {

// {"k":"v",...} for a body of string members.
inline std::string stringPayload(
    std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  util::JsonWriter w;
  w.beginObject();
  for (const auto& [k, v] : members) w.key(k).string(v);
  w.endObject();
  return w.text();
}

inline std::string confirmationPayload() {
  return stringPayload({{"confirmation", "DELETE"}});
}

}  // namespace api
