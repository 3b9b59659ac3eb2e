#pragma once

// Reading JSON bodies strictly: every reader throws ApiError with a message meant for the client,
// and each store operation turns that into its error reply.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "store.h"

namespace workspace_sim {

class ApiError : public std::runtime_error {
 public:
  ApiError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

[[noreturn]] void fail(int status, const std::string& message);

// 'text', the way error messages name fields and values.
std::string singleQuoted(std::string_view text);

// Runs `step` and puts `where` in front of the message of any error it raises.
template <class Step>
void within(const std::string& where, Step&& step) {
  try {
    step();
  } catch (const ApiError& e) {
    fail(e.status(), where + ": " + e.what());
  }
}

using KnownKeys = std::initializer_list<std::string_view>;

// The body as an object whose keys all belong to `known` or satisfy `alsoKnown`.
const boost::json::object& objectBody(const boost::json::value& body, KnownKeys known,
                                      bool (*alsoKnown)(std::string_view) = nullptr);

std::string asString(const boost::json::value& value, std::string_view key);
bool asBool(const boost::json::value& value, std::string_view key);
std::int64_t asInteger(const boost::json::value& value, std::string_view key);
double asNumber(const boost::json::value& value, std::string_view key);
// A list of {"key": string, "value": string} objects; null reads as the empty list.
std::vector<KeyValue> asKeyValues(const boost::json::value& value, std::string_view key);
// An object of string values; null reads as the empty map.
std::map<std::string, std::string> asStringMap(const boost::json::value& value,
                                               std::string_view key);
// An array of strings; null reads as the empty list.
std::vector<std::string> asStringList(const boost::json::value& value, std::string_view key);

std::optional<std::string> optionalString(const boost::json::object& object, std::string_view key);
std::string requiredString(const boost::json::object& object, std::string_view key);
// A required string that is not empty (ids).
std::string requiredId(const boost::json::object& object, std::string_view key);
// A required string with at least one character that is not white space (names, variable keys).
std::string requiredName(const boost::json::object& object, std::string_view key);

// A body of exactly {"confirmation": "DELETE"}.
void requireConfirmation(const boost::json::value& body);

}  // namespace workspace_sim
