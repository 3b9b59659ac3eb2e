#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "util/result.h"

namespace api {

inline constexpr const char* kUnreachable = "corvan app not reachable — is it running?";
inline constexpr const char* kUnauthorized =
    "unauthorized — start the Agentic AI server in Corvan first";
inline constexpr const char* kNotFound = "not found";
inline constexpr const char* kLogAccessDisabled =
    "log access is disabled — enable it in Corvan settings";
inline constexpr std::int64_t kMaxLogLines = 500;

struct ClientOptions {
  // Home directory holding .corvan/; when unset, $HOME is read on every use.
  std::optional<std::string> home;
  // Limit for one whole exchange with the service.
  std::chrono::milliseconds timeout{10000};
};

// "server error %d: %s" for a status answered by the service.
util::Error statusError(int code);
// True when `err` stands for the HTTP status `status`.
bool isStatusError(const util::Error& err, int status);
// The error the log operations report: a 403 means log access is off.
util::Error mapLogsError(util::Error err);

// The base URL named by the text of ~/.corvan/config, or the unreachable
// message when the text does not hold a usable port.
util::Result<std::string> baseURLFromConfig(const std::string& configText);

struct HttpResponse {
  long status = 0;
  std::string body;
};

// A request body as pieces sent one after the other, so that a large part can
// be sent from where it lies instead of being copied into one buffer first.
using BodyPieces = std::vector<std::string_view>;

class Transport;

// The one road to the Corvan app's local workspace service. Safe for use
// from many threads at once; connections are reused across calls.
class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Folders.
  util::Result<std::optional<std::vector<Folder>>> GetFolders();
  util::Result<std::optional<std::vector<Endpoint>>> GetFolderEndpoints(const std::string& id);
  util::Result<Folder> CreateFolder(const std::string& name, const std::string& icon,
                                    const std::string& parentID);
  util::Status MoveFolder(const std::string& id, const std::string& parentID);
  util::Status RenameFolder(const std::string& id, const std::string& name);
  util::Status DeleteFolder(const std::string& id);

  // Requests and responses.
  util::Status MoveRequest(const std::string& folderID, const std::string& requestID,
                           const std::string& targetFolderID);
  util::Result<EndpointDetail> GetRequest(const std::string& id);
  util::Result<Endpoint> CreateRequest(const std::string& folderID, const std::string& name,
                                       const std::string& method, const std::string& url,
                                       const std::string& body, const std::string& contentType,
                                       const std::vector<HeaderDetail>& formFields,
                                       const AuthFields& auth);
  util::Status ModifyRequest(const std::string& id, const boost::json::object& fields);
  util::Status RenameRequest(const std::string& id, const std::string& name);
  util::Status DeleteRequest(const std::string& id);
  util::Status SaveResponse(const std::string& requestID, std::int64_t statusCode,
                            const std::string& status, const std::string& body,
                            const StringMap& headers, double responseTimeMs,
                            std::int64_t sizeBytes);
  // The same with the body given as a JSON string literal, already escaped:
  // a caller that has escaped a large body once passes it on unchanged.
  util::Status SaveResponseEscaped(const std::string& requestID, std::int64_t statusCode,
                                   const std::string& status, std::string_view bodyJson,
                                   const StringMap& headers, double responseTimeMs,
                                   std::int64_t sizeBytes);
  util::Result<StoredResponse> GetResponse(const std::string& requestID);

  // Environments and variables.
  util::Result<std::optional<std::vector<Environment>>> ListEnvironments();
  util::Result<EnvironmentDetail> GetEnvironment(const std::string& id);
  // The service's JSON object (or null), unchanged.
  util::Result<boost::json::value> CreateEnvironment(const std::string& name);
  util::Status RenameEnvironment(const std::string& id, const std::string& name);
  util::Status DeleteEnvironment(const std::string& id);
  util::Status CreateVariable(const std::string& environmentId, const std::string& key,
                              const std::string& value);
  util::Status ModifyVariable(const std::string& environmentId, const std::string& key,
                              const std::optional<std::string>& newKey,
                              const std::optional<std::string>& newValue);
  util::Status MoveVariable(const std::string& fromEnvironmentId, const std::string& key,
                            const std::string& toEnvironmentId);
  util::Status DeleteVariable(const std::string& environmentId, const std::string& key);

  // Logs; `lines` is clamped to 1..500, with 100 for zero or less.
  util::Result<std::optional<std::vector<std::string>>> GetDockerLogs(std::int64_t lines);
  util::Result<std::optional<std::vector<std::string>>> GetTerminalLogs(std::int64_t lines);

 private:
  std::optional<std::string> homeDir() const;
  util::Result<std::string> loadBaseURL() const;
  util::Result<std::string> baseURL();
  util::Result<std::string> refreshBaseURL();
  std::string loadToken() const;

  util::Result<HttpResponse> send(const std::string& base, const std::string& method,
                                  const std::string& path, const std::string& contentType,
                                  const BodyPieces* body);
  util::Result<HttpResponse> doRequest(const std::string& method, const std::string& path,
                                       const std::string& contentType, const BodyPieces* body);

  // The verbs: `get` and `post` return the decoded leading JSON value.
  util::Result<boost::json::value> get(const std::string& path);
  // The body of a GET answer that passed the status checks, not yet decoded.
  util::Result<std::string> getText(const std::string& path);
  util::Result<boost::json::value> post(const std::string& path, const std::string& payload);
  // `post` for an answer that is only checked to be JSON and then dropped.
  util::Status postDiscardingAnswer(const std::string& path, const BodyPieces& payload);
  util::Status patch(const std::string& path, const std::string& payload);
  util::Status deletePath(const std::string& path);
  util::Status deleteWithBody(const std::string& path, const std::string& payload);

  util::Result<std::optional<std::vector<std::string>>> getLogs(const char* source,
                                                                std::int64_t lines);

  ClientOptions options_;
  std::string cachedBaseURL;
  mutable std::shared_mutex baseMu;
  std::unique_ptr<Transport> transport_;
};

}  // namespace api
