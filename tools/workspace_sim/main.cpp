// corvan-workspace-sim: serves an in-memory workspace the way the Corvan app's local API does,
// for developing and testing corvan-mcp without the app.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/json/parse.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include "http_server.h"
#include "store.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace fs = std::filesystem;
using workspace_sim::HttpServer;
using workspace_sim::Permissions;
using workspace_sim::Store;

namespace {

constexpr std::string_view kUsage = R"(usage: corvan-workspace-sim [options]

Serves an in-memory Corvan workspace on 127.0.0.1 and writes HOME/.corvan/config and
HOME/.corvan/api.token so that corvan-mcp finds it.

  --port N                      port to listen on (default 0: any free port)
  --home DIR                    home directory for .corvan/ (default: $HOME)
  --seed FILE                   JSON file with the initial workspace (see README.md)
  --secret-access on|off        Secret Access permission (default on)
  --environment-access on|off   Environment Access permission (default on)
  --log-access on|off           Log Access permission (default on)
  --help                        show this text
)";

struct Options {
  unsigned short port = 0;
  std::string home;
  std::string seedPath;
  // Unset switches keep the seed's value (all on without a seed).
  std::optional<bool> secretAccess;
  std::optional<bool> environmentAccess;
  std::optional<bool> logAccess;
  bool help = false;
};

std::optional<bool> onOff(std::string_view text) {
  if (text == "on") return true;
  if (text == "off") return false;
  return std::nullopt;
}

std::optional<bool>* permissionSwitch(Options& options, std::string_view name) {
  if (name == "--secret-access") return &options.secretAccess;
  if (name == "--environment-access") return &options.environmentAccess;
  if (name == "--log-access") return &options.logAccess;
  return nullptr;
}

std::optional<unsigned short> portNumber(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
      text.size() > 5) {
    return std::nullopt;
  }
  const unsigned long port = std::stoul(text);
  if (port > 65535) return std::nullopt;
  return static_cast<unsigned short>(port);
}

// Fills `options` from argv; returns an error message for a bad command line.
std::optional<std::string> parseOptions(int argc, char** argv, Options& options) {
  if (const char* home = std::getenv("HOME")) options.home = home;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    std::optional<std::string> value;
    if (const std::size_t equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    }
    if (name == "--help" || name == "-h") {
      options.help = true;
      continue;
    }
    if (name != "--port" && name != "--home" && name != "--seed" &&
        !permissionSwitch(options, name)) {
      return "unknown option " + name;
    }
    if (!value) {
      if (i + 1 >= argc) return name + " needs a value";
      value = argv[++i];
    }
    if (name == "--port") {
      std::optional<unsigned short> port = portNumber(*value);
      if (!port) return "--port needs a number from 0 to 65535, not '" + *value + "'";
      options.port = *port;
    } else if (name == "--home") {
      options.home = *value;
    } else if (name == "--seed") {
      options.seedPath = *value;
    } else {
      std::optional<bool>* permission = permissionSwitch(options, name);
      *permission = onOff(*value);
      if (!*permission) return name + " needs on or off, not '" + *value + "'";
    }
  }
  if (!options.help && options.home.empty()) return "no home directory: set HOME or give --home";
  return std::nullopt;
}

std::optional<std::string> loadSeedFile(const std::string& path, Store& store) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return "cannot read seed file " + path;
  std::ostringstream text;
  text << file.rdbuf();
  boost::system::error_code error;
  const boost::json::value seed = boost::json::parse(text.str(), error);
  if (error) return "seed file " + path + " is not valid JSON: " + error.message();
  if (std::optional<std::string> bad = store.loadSeed(seed))
    return "seed file " + path + ": " + *bad;
  return std::nullopt;
}

// 256 bits from the operating system's random source, as 64 hex digits.
std::string newToken() {
  boost::uuids::random_generator generate;
  std::string token;
  for (int half = 0; half < 2; ++half) {
    const boost::uuids::uuid bits = generate();
    for (const unsigned char byte : bits) {
      constexpr char kHex[] = "0123456789abcdef";
      token += kHex[byte >> 4];
      token += kHex[byte & 0xf];
    }
  }
  return token;
}

// Writes through a temporary file and a rename, so a reader never sees half a file.
std::optional<std::string> writeFile(const fs::path& path, const std::string& content,
                                     fs::perms permissions) {
  const fs::path temporary = path.string() + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    if (!(file << content) || !file.flush()) return "cannot write " + temporary.string();
  }
  std::error_code error;
  fs::permissions(temporary, permissions, error);
  if (!error) fs::rename(temporary, path, error);
  if (error) return "cannot write " + path.string() + ": " + error.message();
  return std::nullopt;
}

// HOME/.corvan/config and HOME/.corvan/api.token, as the app leaves them for its clients.
std::optional<std::string> writeDiscoveryFiles(const fs::path& home, unsigned short port,
                                               const std::string& token) {
  const fs::path directory = home / ".corvan";
  std::error_code error;
  if (fs::create_directories(directory, error)) {
    fs::permissions(directory, fs::perms::owner_all, error);
  }
  if (error) return "cannot create " + directory.string() + ": " + error.message();
  const auto ownerOnly = fs::perms::owner_read | fs::perms::owner_write;
  if (auto failed =
          writeFile(directory / "config", "{\"port\":" + std::to_string(port) + "}\n", ownerOnly)) {
    return failed;
  }
  return writeFile(directory / "api.token", token, ownerOnly);
}

// Saved responses come and go a megabyte at a time. glibc would map each such
// buffer from the kernel and unmap it on free, so every save faulted in
// hundreds of fresh pages; kept in the heap, they are reused.
void keepLargeBuffers() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
}

int fail(const std::string& message) {
  std::cerr << "corvan-workspace-sim: " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  keepLargeBuffers();
  Options options;
  if (std::optional<std::string> bad = parseOptions(argc, argv, options)) {
    std::cerr << kUsage;
    return fail(*bad);
  }
  if (options.help) {
    std::cout << kUsage;
    return 0;
  }

  Store store;
  if (!options.seedPath.empty()) {
    if (std::optional<std::string> bad = loadSeedFile(options.seedPath, store)) return fail(*bad);
  }
  Permissions permissions = store.permissions();
  permissions.secretAccess = options.secretAccess.value_or(permissions.secretAccess);
  permissions.environmentAccess = options.environmentAccess.value_or(permissions.environmentAccess);
  permissions.logAccess = options.logAccess.value_or(permissions.logAccess);
  store.setPermissions(permissions);

  const std::string token = newToken();
  HttpServer server(store, token);
  if (std::optional<std::string> bad = server.listen(options.port)) return fail(*bad);
  if (std::optional<std::string> bad = writeDiscoveryFiles(options.home, server.port(), token)) {
    return fail(*bad);
  }

  std::cout << "listening on 127.0.0.1:" << server.port() << std::endl;
  return fail(server.run());
}
