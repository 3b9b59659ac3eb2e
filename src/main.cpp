#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "util/log.h"

namespace {

struct Option {
  const char* name;
  const char* usage;
  std::string* target;
};

void printUsage(const char* program, const std::vector<Option>& options,
                const app::Config& defaults) {
  std::string text = "Usage of " + std::string(program) + ":\n";
  auto defaultOf = [&](std::string_view name) -> std::string {
    if (name == "mode") return defaults.Mode;
    if (name == "port") return defaults.Port;
    return defaults.Token;
  };
  for (const auto& o : options) {
    text += "  -" + std::string(o.name) + " string\n    \t" + o.usage;
    if (std::string d = defaultOf(o.name); !d.empty()) text += " (default \"" + d + "\")";
    text += "\n";
  }
  std::fputs(text.c_str(), stderr);
}

// Reads options in the usual single-dash style: -name value, -name=value,
// with one or two dashes, up to the first argument that is not an option.
// Returns the exit status when the process must end here.
std::optional<int> parseArgs(int argc, char** argv, app::Config& cfg) {
  const app::Config defaults;
  std::vector<Option> options = {
      {"mode", "Transport mode: stdio or http", &cfg.Mode},
      {"port", "Port to listen on in http mode", &cfg.Port},
      {"token", "Auth token for http mode (generated if empty)", &cfg.Token},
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
    const Option* option = nullptr;
    for (const auto& o : options) {
      if (name == o.name) option = &o;
    }
    if (!option) {
      if (name == "h" || name == "help") {
        printUsage(argv[0], options, defaults);
        return 0;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (!value) {
      if (i + 1 >= argc) return fail("flag needs an argument: -" + std::string(name));
      value = argv[++i];
    }
    *option->target = std::string(*value);
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader of standard error that goes away must not end the process at
  // the next log line; failed writes are seen as errors instead.
  std::signal(SIGPIPE, SIG_IGN);
  app::Config cfg;
  if (auto status = parseArgs(argc, argv, cfg)) return *status;
  std::stop_source never;  // serving is never cancelled from here
  if (auto st = app::Start(never.get_token(), cfg); !st) {
    util::logLine(st.error().message);
    return 1;
  }
  return 0;
}
