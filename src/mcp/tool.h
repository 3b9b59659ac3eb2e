#pragma once

#include <boost/json/value.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/stop.h"

namespace mcp {

// What a handler gets besides its arguments: the stop token that a client's
// notifications/cancelled triggers.
struct CallContext {
  util::StopToken stop;
};

// The tool name and the "arguments" value of a tools/call, as sent.
struct ToolRequest {
  std::string name;
  boost::json::value arguments;
};

struct ToolResult {
  std::string text;
  bool isError = false;
};

inline ToolResult textResult(std::string text) {
  return {std::move(text), false};
}
inline ToolResult errorResult(std::string text) {
  return {std::move(text), true};
}

enum class Required { no, yes };

struct Param {
  std::string name;
  std::string description;
  bool required = false;
  std::optional<boost::json::value> items;  // set for an array parameter
};

inline Param stringParam(std::string name, std::string description, Required r = Required::no) {
  return {std::move(name), std::move(description), r == Required::yes, std::nullopt};
}

inline Param arrayParam(std::string name, std::string description, boost::json::value items,
                        Required r = Required::no) {
  return {std::move(name), std::move(description), r == Required::yes, std::move(items)};
}

struct ToolDefinition {
  std::string name;
  std::string description;
  std::vector<Param> params;  // in declaration order
};

using Handler = std::function<ToolResult(const CallContext&, const ToolRequest&)>;

struct Tool {
  ToolDefinition definition;
  Handler handler;
};

// The string argument rule: the member's value when "arguments" is an object
// and the member is a JSON string, else the empty string. Nothing is trimmed.
std::string stringArg(const ToolRequest& req, std::string_view name);

// The member's value only when it is a JSON string (the empty one included);
// for tools where a given empty string differs from one not given.
std::optional<std::string> optionalStringArg(const ToolRequest& req, std::string_view name);

// The member when "arguments" is an object and the member is a JSON array.
const boost::json::array* arrayArg(const ToolRequest& req, std::string_view name);

}  // namespace mcp
