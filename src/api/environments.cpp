#include "api/client.h"
#include "api/payload.h"
#include "util/encoding.h"

namespace api {
namespace {

using util::escapePathSegment;

std::string environmentPath(const std::string& id) {
  return "/environments/" + escapePathSegment(id);
}

std::string variablePath(const std::string& environmentId, const std::string& key) {
  return environmentPath(environmentId) + "/variables/" + escapePathSegment(key);
}

// Answers that are read and thrown away must still be a JSON object or null.
util::Status expectObject(const util::Result<boost::json::value>& v) {
  if (!v) return v.error();
  if (!v->is_object() && !v->is_null()) {
    return util::Error{
        "json: cannot unmarshal non-object into value of type map[string]interface {}"};
  }
  return {};
}

}  // namespace

util::Result<std::optional<std::vector<Environment>>> Client::ListEnvironments() {
  auto v = get("/environments");
  if (!v) return v.error();
  return decodeList<Environment>(*v, decodeEnvironment, "Environment");
}

util::Result<EnvironmentDetail> Client::GetEnvironment(const std::string& id) {
  auto v = get(environmentPath(id));
  if (!v) return v.error();
  return decodeEnvironmentDetail(*v);
}

util::Result<boost::json::value> Client::CreateEnvironment(const std::string& name) {
  auto v = post("/environments", stringPayload({{"name", name}}));
  if (auto st = expectObject(v); !st) return st.error();
  return v;
}

util::Status Client::RenameEnvironment(const std::string& id, const std::string& name) {
  return patch(environmentPath(id) + "/rename", stringPayload({{"name", name}}));
}

util::Status Client::DeleteEnvironment(const std::string& id) {
  return deleteWithBody(environmentPath(id), confirmationPayload());
}

util::Status Client::CreateVariable(const std::string& environmentId, const std::string& key,
                                    const std::string& value) {
  return expectObject(post(environmentPath(environmentId) + "/variables",
                           stringPayload({{"key", key}, {"value", value}})));
}

util::Status Client::ModifyVariable(const std::string& environmentId, const std::string& key,
                                    const std::optional<std::string>& newKey,
                                    const std::optional<std::string>& newValue) {
  util::JsonWriter w;
  w.beginObject();
  if (newKey) w.key("new_key").string(*newKey);
  if (newValue) w.key("new_value").string(*newValue);
  w.endObject();
  return patch(variablePath(environmentId, key), w.text());
}

util::Status Client::MoveVariable(const std::string& fromEnvironmentId, const std::string& key,
                                  const std::string& toEnvironmentId) {
  return expectObject(post(variablePath(fromEnvironmentId, key) + "/move",
                           stringPayload({{"target_environment_id", toEnvironmentId}})));
}

util::Status Client::DeleteVariable(const std::string& environmentId, const std::string& key) {
  return deleteWithBody(variablePath(environmentId, key), confirmationPayload());
}

}  // namespace api
