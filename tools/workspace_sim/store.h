#pragma once

// The simulated workspace: folders, stored requests, saved responses, environments and log
// lines, held in memory behind one mutex. Every operation takes already decoded path values and
// a JSON body and answers with a status and a JSON body, so the whole behaviour can be tested
// without a network.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

namespace workspace_sim {

// One answer: an HTTP status and a JSON body ({"error":"..."} for every status of 400 or more).
struct Reply {
  Reply(int status, boost::json::value body) : status(status), body(std::move(body)) {}

  int status;
  boost::json::value body;
  std::string allow;  // the Allow header of a 405 answer
};

// {"error": message} under `status`.
Reply errorReply(int status, std::string_view message);

// The app's AI permission switches.
struct Permissions {
  bool secretAccess = true;
  bool environmentAccess = true;
  bool logAccess = true;
};

struct KeyValue {
  std::string key;
  std::string value;
};

struct Folder {
  std::string id;
  std::string name;
  std::string icon;
  std::optional<std::string> parentId;  // none at the root level
};

struct StoredResponse {
  std::string id;
  std::string body;
  std::string status;
  std::int64_t statusCode = 0;
  double responseTimeMs = 0;
  std::int64_t sizeBytes = 0;
  std::map<std::string, std::string> headers;
};

struct Request {
  std::string id;
  std::string folderId;
  std::string name;
  std::string endpointModel = "http";
  std::optional<std::string> httpMethod;
  std::optional<std::string> url;
  std::string body;
  std::optional<std::string> contentType;
  std::optional<std::string> authMethod;
  std::optional<std::string> authApiKey;
  std::optional<std::string> authApiValue;
  std::optional<std::string> authBearerToken;
  std::optional<std::string> authUsername;
  std::optional<std::string> authPassword;
  std::vector<KeyValue> headers;
  std::vector<KeyValue> formFields;
  std::optional<StoredResponse> lastResponse;
};

struct Environment {
  std::string id;
  std::string name;
  bool isActive = false;
  bool isSavedToGit = false;
  std::map<std::string, std::string> variables;
};

// Everything the simulator knows. Folders and requests keep their creation order.
struct Workspace {
  Permissions permissions;
  std::vector<Folder> folders;
  std::vector<Request> requests;
  std::vector<Environment> environments;
  std::map<std::string, std::vector<std::string>, std::less<>> logs;  // source -> lines
};

class Store {
 public:
  // Replaces the whole workspace with the one `seed` describes (the format of state(), see
  // README.md). Returns an error message, and leaves the workspace unchanged, when the seed is bad.
  std::optional<std::string> loadSeed(const boost::json::value& seed);

  Permissions permissions() const;
  void setPermissions(const Permissions& permissions);

  Reply ListFolders() const;
  Reply ListFolderEndpoints(const std::string& folderId) const;
  Reply CreateFolder(const boost::json::value& body);
  Reply UpdateFolder(const std::string& folderId, const boost::json::value& body);
  Reply DeleteFolder(const std::string& folderId);
  Reply MoveRequest(const std::string& folderId, const std::string& requestId,
                    const boost::json::value& body);

  Reply GetRequest(const std::string& requestId) const;
  Reply CreateRequest(const boost::json::value& body);
  Reply UpdateRequest(const std::string& requestId, const boost::json::value& body);
  Reply RenameRequest(const std::string& requestId, const boost::json::value& body);
  Reply DeleteRequest(const std::string& requestId);

  Reply SaveResponse(const std::string& requestId, const boost::json::value& body);
  Reply GetResponse(const std::string& requestId) const;

  Reply ListEnvironments() const;
  Reply GetEnvironment(const std::string& environmentId) const;
  Reply CreateEnvironment(const boost::json::value& body);
  Reply RenameEnvironment(const std::string& environmentId, const boost::json::value& body);
  Reply DeleteEnvironment(const std::string& environmentId, const boost::json::value& body);
  Reply CreateVariable(const std::string& environmentId, const boost::json::value& body);
  Reply UpdateVariable(const std::string& environmentId, const std::string& key,
                       const boost::json::value& body);
  Reply MoveVariable(const std::string& environmentId, const std::string& key,
                     const boost::json::value& body);
  Reply DeleteVariable(const std::string& environmentId, const std::string& key,
                       const boost::json::value& body);

  // `lines` is the raw query value, none when the query has no `lines`.
  Reply GetLogs(std::string_view source, const std::optional<std::string>& lines) const;

  // The whole workspace in the seed format, permissions included.
  Reply state() const;
  // Changes any subset of the permission switches; answers with all of them.
  Reply UpdatePermissions(const boost::json::value& body);

 private:
  template <class Op>
  Reply locked(Op&& op) const;

  mutable std::mutex mu_;
  Workspace ws_;
};

}  // namespace workspace_sim
