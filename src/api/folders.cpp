#include "api/client.h"
#include "api/payload.h"
#include "util/encoding.h"

namespace api {

using util::escapePathSegment;

util::Result<std::optional<std::vector<Folder>>> Client::GetFolders() {
  auto v = get("/folders");
  if (!v) return v.error();
  return decodeList<Folder>(*v, decodeFolder, "Folder");
}

util::Result<std::optional<std::vector<Endpoint>>> Client::GetFolderEndpoints(
    const std::string& id) {
  auto v = get("/folders/" + escapePathSegment(id));
  if (!v) return v.error();
  return decodeList<Endpoint>(*v, decodeEndpoint, "Endpoint");
}

util::Result<Folder> Client::CreateFolder(const std::string& name, const std::string& icon,
                                          const std::string& parentID) {
  util::JsonWriter w;
  w.beginObject().key("name").string(name).key("icon").string(icon);
  if (!parentID.empty()) w.key("parentId").string(parentID);
  w.endObject();
  auto v = post("/folders", w.text());
  if (!v) return v.error();
  return decodeFolder(*v);
}

util::Status Client::MoveFolder(const std::string& id, const std::string& parentID) {
  util::JsonWriter w;
  w.beginObject().key("parentId");
  if (parentID.empty()) {
    w.null();
  } else {
    w.string(parentID);
  }
  w.endObject();
  return patch("/folders/" + escapePathSegment(id), w.text());
}

util::Status Client::RenameFolder(const std::string& id, const std::string& name) {
  return patch("/folders/" + escapePathSegment(id), stringPayload({{"name", name}}));
}

util::Status Client::DeleteFolder(const std::string& id) {
  return deletePath("/folders/" + escapePathSegment(id));
}

}  // namespace api
