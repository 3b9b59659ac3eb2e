#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "util/log.h"
#include "util/stop.h"
#include "util/text.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

// A large call (send_request or read_response with a 1 MiB body) allocates
// a few buffers of one to three megabytes. By default glibc maps each from
// the kernel and hands it back when freed, so every call faulted in about
// 1,100 fresh pages, which cost more CPU than all its escaping. Kept in the
// heap, they are reused by the next call. One arena keeps what concurrent
// calls leave behind in one place rather than one per worker thread.
void keepLargeBuffers() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_ARENA_MAX, 1);
#endif
}

// One command-line option: a text option fills `text`, a switch fills `flag`.
struct Option {
  const char* name;
  const char* usage;
  std::string* text = nullptr;
  bool* flag = nullptr;
  bool given = false;
};

void printUsage(const char* program, const std::vector<Option>& options,
                const app::Config& defaults) {
  std::string text = "Usage of " + std::string(program) + ":\n";
  auto defaultOf = [&](std::string_view name) -> std::string {
    if (name == "mode") return defaults.Mode;
    if (name == "port") return defaults.Port;
    return {};
  };
  for (const auto& o : options) {
    text += "  -" + std::string(o.name) + (o.flag ? "" : " string") + "\n    \t" + o.usage;
    if (std::string d = defaultOf(o.name); !d.empty()) text += " (default \"" + d + "\")";
    text += "\n";
  }
  std::fputs(text.c_str(), stderr);
}

// The spellings of true and false that a switch accepts after "=".
std::optional<bool> parseSwitch(std::string_view value) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (value == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (value == f) return false;
  }
  return std::nullopt;
}

// Reads options in the usual single-dash style: -name value, -name=value,
// with one or two dashes, up to the first argument that is not an option. A
// switch is -name alone or -name=true / -name=false: the next argument is
// never its value. Returns the exit status when the process must end here.
std::optional<int> parseArgs(int argc, char** argv, app::Config& cfg) {
  const app::Config defaults;
  std::string tokenFile;
  bool version = false;
  std::vector<Option> options = {
      {.name = "mode", .usage = "Transport mode: stdio or http", .text = &cfg.Mode},
      {.name = "port", .usage = "Port to listen on in http mode", .text = &cfg.Port},
      {.name = "read-only",
       .usage = "Offer only the tools that read, none that change, send or delete",
       .flag = &cfg.ReadOnly},
      {.name = "token",
       .usage = "Auth token for http mode (generated if empty)",
       .text = &cfg.Token},
      {.name = "token-file",
       .usage = "File whose first line is the auth token for http mode (instead of -token)",
       .text = &tokenFile},
      {.name = "version", .usage = "Print the version and exit", .flag = &version},
  };
  auto fail = [&](const std::string& message) {
    std::fputs((message + "\n").c_str(), stderr);
    printUsage(argv[0], options, defaults);
    return std::optional<int>(2);
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string_view name = arg.substr(1);
    if (name[0] == '-') {
      name.remove_prefix(1);
      if (name.empty()) break;  // "--" ends the options
    }
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return fail("bad flag syntax: " + std::string(arg));
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    Option* option = nullptr;
    for (auto& o : options) {
      if (name == o.name) option = &o;
    }
    if (!option) {
      if (name == "h" || name == "help") {
        printUsage(argv[0], options, defaults);
        return 0;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    option->given = true;
    if (option->flag) {
      auto on = value ? parseSwitch(*value) : std::optional<bool>(true);
      if (!on) {
        return fail("invalid boolean value " + util::quote(*value) + " for -" + std::string(name) +
                    ": parse error");
      }
      *option->flag = *on;
      continue;
    }
    if (!value) {
      if (i + 1 >= argc) return fail("flag needs an argument: -" + std::string(name));
      value = argv[++i];
    }
    *option->text = std::string(*value);
  }
  auto given = [&](std::string_view name) {
    for (const auto& o : options) {
      if (name == o.name) return o.given;
    }
    return false;
  };
  if (version) {
    std::fputs("corvan-mcp " CORVAN_VERSION "\n", stdout);
    return 0;
  }
  if (given("token") && given("token-file")) {
    return fail("-token and -token-file cannot be used together");
  }
  if (given("token-file")) cfg.TokenFile = tokenFile;
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader of standard error that goes away must not end the process at
  // the next log line; failed writes are seen as errors instead.
  std::signal(SIGPIPE, SIG_IGN);
  keepLargeBuffers();
  app::Config cfg;
  if (auto status = parseArgs(argc, argv, cfg)) return *status;
  util::StopSource never;  // serving is never cancelled from here
  if (auto st = app::Start(never.get_token(), cfg); !st) {
    util::logLine(st.error().message);
    return 1;
  }
  return 0;
}
