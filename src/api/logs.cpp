#include "api/client.h"

namespace api {

util::Result<std::optional<std::vector<std::string>>> Client::getLogs(const char* source,
                                                                      std::int64_t lines) {
  if (lines <= 0) lines = 100;
  if (lines > kMaxLogLines) lines = kMaxLogLines;
  auto v = get(std::string("/logs/") + source + "?lines=" + std::to_string(lines));
  if (!v) return mapLogsError(v.error());
  auto logs = decodeLogsResponse(*v);
  if (!logs) return logs.error();
  return std::move(logs->Lines);
}

util::Result<std::optional<std::vector<std::string>>> Client::GetDockerLogs(std::int64_t lines) {
  return getLogs("docker", lines);
}

util::Result<std::optional<std::vector<std::string>>> Client::GetTerminalLogs(std::int64_t lines) {
  return getLogs("terminal", lines);
}

}  // namespace api
