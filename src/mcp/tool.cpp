#include "mcp/tool.h"

namespace mcp {
namespace {

const boost::json::value* member(const ToolRequest& req, std::string_view name) {
  if (!req.arguments.is_object()) return nullptr;
  return req.arguments.get_object().if_contains(name);
}

}  // namespace

std::string stringArg(const ToolRequest& req, std::string_view name) {
  const auto* v = member(req, name);
  if (!v || !v->is_string()) return {};
  return std::string(v->get_string());
}

std::optional<std::string> optionalStringArg(const ToolRequest& req, std::string_view name) {
  const auto* v = member(req, name);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

const boost::json::array* arrayArg(const ToolRequest& req, std::string_view name) {
  const auto* v = member(req, name);
  if (!v || !v->is_array()) return nullptr;
  return &v->get_array();
}

}  // namespace mcp
