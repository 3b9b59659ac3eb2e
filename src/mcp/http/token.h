#pragma once

// The access token of HTTP mode: where it comes from and how a request
// proves it holds it.
#include <string>
#include <string_view>

#include "util/result.h"

namespace mcp::http {

// The access token: `provided` when not empty, else a fresh version-4 UUID
// that is also left in ~/.corvan/mcp.token (warnings only when it cannot be).
util::Result<std::string> resolveToken(const std::string& provided);

// The token kept in the file at `path`: its first line less surrounding white
// space. A file that cannot be read, or whose first line is blank, fails; the
// message names the file, never its contents.
util::Result<std::string> readTokenFile(const std::string& path);

// The first Authorization value, less one leading "Bearer ", must be the
// token; compared in a time that depends on the lengths only.
bool carriesToken(std::string_view authorization, std::string_view token);

}  // namespace mcp::http
