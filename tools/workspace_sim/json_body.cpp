#include "json_body.h"

#include <algorithm>
#include <limits>

namespace workspace_sim {

namespace json = boost::json;

namespace {

bool IsBlank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
}

bool Contains(KnownKeys keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

void Fail(int status, const std::string& message) {
  throw ApiError(status, message);
}

std::string Quoted(std::string_view text) {
  // Built by appending: GCC 12 at -O3 misreports "'" + std::string as an
  // overlapping copy (-Wrestrict).
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted.append(1, '\'').append(text).append(1, '\'');
  return quoted;
}

const json::object& ObjectBody(const json::value& body, KnownKeys known,
                               bool (*alsoKnown)(std::string_view)) {
  if (!body.is_object()) Fail(400, "request body must be a JSON object");
  for (const auto& field : body.get_object()) {
    if (!Contains(known, field.key()) && !(alsoKnown && alsoKnown(field.key()))) {
      Fail(400, "unknown field " + Quoted(field.key()));
    }
  }
  return body.get_object();
}

std::string AsString(const json::value& value, std::string_view key) {
  if (!value.is_string()) Fail(400, Quoted(key) + " must be a string");
  return std::string(value.get_string());
}

std::optional<std::string> OptionalString(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  if (!value) return std::nullopt;
  return AsString(*value, key);
}

std::string RequiredString(const json::object& object, std::string_view key) {
  std::optional<std::string> value = OptionalString(object, key);
  if (!value) Fail(400, Quoted(key) + " is required");
  return *value;
}

std::string RequiredId(const json::object& object, std::string_view key) {
  std::string value = RequiredString(object, key);
  if (value.empty()) Fail(400, Quoted(key) + " must not be empty");
  return value;
}

std::string RequiredName(const json::object& object, std::string_view key) {
  std::string value = RequiredString(object, key);
  if (IsBlank(value)) Fail(400, Quoted(key) + " must not be blank");
  return value;
}

bool AsBool(const json::value& value, std::string_view key) {
  if (!value.is_bool()) Fail(400, Quoted(key) + " must be true or false");
  return value.get_bool();
}

std::int64_t AsInteger(const json::value& value, std::string_view key) {
  if (value.is_int64()) return value.get_int64();
  if (value.is_uint64() &&
      value.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(value.get_uint64());
  }
  Fail(400, Quoted(key) + " must be an integer");
}

double AsNumber(const json::value& value, std::string_view key) {
  if (value.is_double()) return value.get_double();
  if (value.is_int64()) return static_cast<double>(value.get_int64());
  if (value.is_uint64()) return static_cast<double>(value.get_uint64());
  Fail(400, Quoted(key) + " must be a number");
}

std::vector<KeyValue> AsKeyValues(const json::value& value, std::string_view key) {
  if (value.is_null()) return {};
  const std::string expected = Quoted(key) + " must be an array of {key, value} objects";
  if (!value.is_array()) Fail(400, expected);
  std::vector<KeyValue> pairs;
  const json::array& items = value.get_array();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i].is_object()) Fail(400, expected);
    Within(std::string(key) + "[" + std::to_string(i) + "]", [&] {
      const json::object& pair = ObjectBody(items[i], {"key", "value"});
      pairs.push_back({RequiredString(pair, "key"), RequiredString(pair, "value")});
    });
  }
  return pairs;
}

std::map<std::string, std::string> AsStringMap(const json::value& value, std::string_view key) {
  if (value.is_null()) return {};
  if (!value.is_object()) Fail(400, Quoted(key) + " must be an object of strings");
  std::map<std::string, std::string> map;
  for (const auto& field : value.get_object()) {
    if (!field.value().is_string()) {
      Fail(400, Quoted(key) + " must be an object of strings");
    }
    map[std::string(field.key())] = std::string(field.value().get_string());
  }
  return map;
}

std::vector<std::string> AsStringList(const json::value& value, std::string_view key) {
  if (value.is_null()) return {};
  const std::string expected = Quoted(key) + " must be an array of strings";
  if (!value.is_array()) Fail(400, expected);
  std::vector<std::string> list;
  for (const json::value& item : value.get_array()) {
    if (!item.is_string()) Fail(400, expected);
    list.emplace_back(item.get_string());
  }
  return list;
}

void RequireConfirmation(const json::value& body) {
  if (body.is_null()) Fail(400, "'confirmation' must be \"DELETE\"");
  const json::object& object = ObjectBody(body, {"confirmation"});
  const json::value* confirmation = object.if_contains("confirmation");
  if (!confirmation || !confirmation->is_string() || confirmation->get_string() != "DELETE") {
    Fail(400, "'confirmation' must be \"DELETE\"");
  }
}

}  // namespace workspace_sim
