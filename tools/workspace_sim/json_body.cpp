#include "json_body.h"

#include <algorithm>
#include <limits>

namespace workspace_sim {

namespace json = boost::json;

namespace {

bool isBlank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
}

bool contains(KnownKeys keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

void fail(int status, const std::string& message) {
  throw ApiError(status, message);
}

std::string singleQuoted(std::string_view text) {
  // Built by appending: GCC 12 at -O3 misreports "'" + std::string as an
  // overlapping copy (-Wrestrict).
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted.append(1, '\'').append(text).append(1, '\'');
  return quoted;
}

const json::object& objectBody(const json::value& body, KnownKeys known,
                               bool (*alsoKnown)(std::string_view)) {
  if (!body.is_object()) fail(400, "request body must be a JSON object");
  for (const auto& field : body.get_object()) {
    if (!contains(known, field.key()) && !(alsoKnown && alsoKnown(field.key()))) {
      fail(400, "unknown field " + singleQuoted(field.key()));
    }
  }
  return body.get_object();
}

std::string asString(const json::value& value, std::string_view key) {
  if (!value.is_string()) fail(400, singleQuoted(key) + " must be a string");
  return std::string(value.get_string());
}

std::optional<std::string> optionalString(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  if (!value) return std::nullopt;
  return asString(*value, key);
}

std::string requiredString(const json::object& object, std::string_view key) {
  std::optional<std::string> value = optionalString(object, key);
  if (!value) fail(400, singleQuoted(key) + " is required");
  return *value;
}

std::string requiredId(const json::object& object, std::string_view key) {
  std::string value = requiredString(object, key);
  if (value.empty()) fail(400, singleQuoted(key) + " must not be empty");
  return value;
}

std::string requiredName(const json::object& object, std::string_view key) {
  std::string value = requiredString(object, key);
  if (isBlank(value)) fail(400, singleQuoted(key) + " must not be blank");
  return value;
}

bool asBool(const json::value& value, std::string_view key) {
  if (!value.is_bool()) fail(400, singleQuoted(key) + " must be true or false");
  return value.get_bool();
}

std::int64_t asInteger(const json::value& value, std::string_view key) {
  if (value.is_int64()) return value.get_int64();
  if (value.is_uint64() &&
      value.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(value.get_uint64());
  }
  fail(400, singleQuoted(key) + " must be an integer");
}

double asNumber(const json::value& value, std::string_view key) {
  if (value.is_double()) return value.get_double();
  if (value.is_int64()) return static_cast<double>(value.get_int64());
  if (value.is_uint64()) return static_cast<double>(value.get_uint64());
  fail(400, singleQuoted(key) + " must be a number");
}

std::vector<KeyValue> asKeyValues(const json::value& value, std::string_view key) {
  if (value.is_null()) return {};
  const std::string expected = singleQuoted(key) + " must be an array of {key, value} objects";
  if (!value.is_array()) fail(400, expected);
  std::vector<KeyValue> pairs;
  const json::array& items = value.get_array();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i].is_object()) fail(400, expected);
    within(std::string(key) + "[" + std::to_string(i) + "]", [&] {
      const json::object& pair = objectBody(items[i], {"key", "value"});
      pairs.push_back({requiredString(pair, "key"), requiredString(pair, "value")});
    });
  }
  return pairs;
}

std::map<std::string, std::string> asStringMap(const json::value& value, std::string_view key) {
  if (value.is_null()) return {};
  if (!value.is_object()) fail(400, singleQuoted(key) + " must be an object of strings");
  std::map<std::string, std::string> map;
  for (const auto& field : value.get_object()) {
    if (!field.value().is_string()) {
      fail(400, singleQuoted(key) + " must be an object of strings");
    }
    map[std::string(field.key())] = std::string(field.value().get_string());
  }
  return map;
}

std::vector<std::string> asStringList(const json::value& value, std::string_view key) {
  if (value.is_null()) return {};
  const std::string expected = singleQuoted(key) + " must be an array of strings";
  if (!value.is_array()) fail(400, expected);
  std::vector<std::string> list;
  for (const json::value& item : value.get_array()) {
    if (!item.is_string()) fail(400, expected);
    list.emplace_back(item.get_string());
  }
  return list;
}

void requireConfirmation(const json::value& body) {
  if (body.is_null()) fail(400, "'confirmation' must be \"DELETE\"");
  const json::object& object = objectBody(body, {"confirmation"});
  const json::value* confirmation = object.if_contains("confirmation");
  if (!confirmation || !confirmation->is_string() || confirmation->get_string() != "DELETE") {
    fail(400, "'confirmation' must be \"DELETE\"");
  }
}

}  // namespace workspace_sim
