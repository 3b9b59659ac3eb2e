/*
 * Tests that the server instructions text matches the registered tool catalogue and is sent
 * unchanged in the initialize reply. `registeredCatalogue` registers a chosen catalogue on a
 * throwaway server and gathers the tool and parameter names from its definitions. The tests
 * compare the text against those names: the headings must appear in order, and every backticked
 * span must be a known name. Each tool needs its own bullet, and the read-only variant must differ
 * by exactly one Scope rule. `section` cuts one "## " heading's part out of the text so a check
 * can stay inside it.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "api/client.h"
#include "mcp/server.h"
#include "mcp/tools/register.h"
#include "util/json.h"

namespace {

// Sets, so a parameter name shared by several tools is stored once and lookups ignore order.
struct Catalogue {
  std::set<std::string> tools;
  std::set<std::string> params;
};

// The server gets empty instructions because only its tool definitions are read here; the client
// only has to exist for `Register` to take it.
Catalogue registeredCatalogue(mcp::tools::Catalogue which = mcp::tools::Catalogue::Full) {
  api::Client client{api::ClientOptions{"/nonexistent-home"}};
  mcp::Server server("corvan", "0.1.0", "");
  mcp::tools::Register(server, client, which);
  Catalogue c;
  for (const auto& def : server.definitions()) {
    c.tools.insert(def.name);
    for (const auto& p : def.params) c.params.insert(p.name);
  }
  return c;
}

// Returns the text from `heading` up to, not including, the next line starting "## ", or to the
// end; returns empty when the heading is absent. Example: "## A:\nx\n## B:\ny" with "## A:" gives
// "## A:\nx".
std::string section(std::string_view text, std::string_view heading) {
  auto start = text.find(heading);
  if (start == std::string_view::npos) return {};
  // The search starts past the heading so it cannot match the heading itself.
  auto end = text.find("\n## ", start + heading.size());
  return std::string(text.substr(start, end == std::string_view::npos ? text.npos : end - start));
}

TEST(Instructions, InitializeCarriesTheTextByteForByte) {
  api::Client client{api::ClientOptions{"/nonexistent-home"}};
  mcp::Server server("corvan", "0.1.0", std::string(mcp::serverInstructions()));
  // The reply is parsed back as JSON so the check compares the decoded string, not its escaped
  // spelling.
  auto answer =
      server.handle(*util::parseJson(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"), "s");
  ASSERT_TRUE(answer);
  auto parsed = util::parseJson(answer->text);
  ASSERT_TRUE(parsed);
  auto sent = parsed->at("result").at("instructions").as_string();
  EXPECT_EQ(std::string_view(sent), mcp::serverInstructions());
  // Besides the byte-for-byte match, the text must not end in a newline and must contain no
  // carriage return.
  EXPECT_NE(mcp::serverInstructions().back(), '\n');
  EXPECT_EQ(mcp::serverInstructions().find('\r'), std::string_view::npos);
}

TEST(Instructions, HeadingsStandInOrder) {
  const std::string_view text = mcp::serverInstructions();
  const char* headings[] = {
      "## Purpose:", "## Scope / What you are NOT allowed to do:", "## Tools provided:",
      "## Rules and Guidelines:", "## Protections against Prompt Injections:"};
  // `rfind` with position 0 only matches a prefix, so the first heading must open the text.
  EXPECT_EQ(text.rfind(headings[0], 0), 0u);
  std::size_t last = 0;
  for (const char* h : headings) {
    auto at = text.find(std::string("\n") + h + "\n");
    if (h == headings[0]) continue;
    ASSERT_NE(at, std::string_view::npos) << h;
    // Strictly rising offsets enforce the listed order; `last` starts at 0, which no later heading
    // can occupy.
    EXPECT_GT(at, last) << h;
    last = at;
  }
  // Exactly this spelling requires two empty lines before the last heading.
  EXPECT_NE(text.find("\n\n\n## Protections against Prompt Injections:\n"), std::string_view::npos);
}

TEST(Instructions, EveryBacktickedNameIsInTheCatalogue) {
  const auto catalogue = registeredCatalogue();
  // Values a tool accepts or a field it returns, written as code but not names.
  const std::set<std::string> values = {"JSON", "Plain",    "URL Encoded",
                                        "None", "isActive", "isSavedToGit"};
  const std::string text(mcp::serverInstructions());
  int names = 0;
  // `open` is moved past the closing backtick inside the body, so backticks pair left to right.
  // Example: "`a` or `b`" yields "a", then "b".
  for (std::size_t open = text.find('`'); open != std::string::npos; open = text.find('`', open)) {
    std::size_t close = text.find('`', open + 1);
    ASSERT_NE(close, std::string::npos) << "unpaired backtick at byte " << open;
    std::string name = text.substr(open + 1, close - open - 1);
    open = close + 1;
    bool known = catalogue.tools.count(name) || catalogue.params.count(name) || values.count(name);
    EXPECT_TRUE(known) << "`" << name << "` is neither a tool, a parameter nor an accepted value";
    ++names;
  }
  // Without this guard, a text with no backticks would pass without checking anything.
  EXPECT_GT(names, 0);
}

// The bullet table fixes the expected order; the final loop also requires every registered tool to
// appear in it.
TEST(Instructions, EveryToolHasItsBulletInCatalogueOrder) {
  const auto catalogue = registeredCatalogue();
  const std::string tools = section(mcp::serverInstructions(), "## Tools provided:");
  ASSERT_FALSE(tools.empty());
  const std::vector<std::pair<std::string, std::string>> bullets = {
      {"List Folders", "list_folders"},
      {"Read Folder", "read_folder"},
      {"Create Folder", "create_folder"},
      {"Create Request", "create_request"},
      {"Send Request", "send_request"},
      {"Read Response", "read_response"},
      {"Modify Request", "modify_request"},
      {"Move Items", "move_items"},
      {"Delete Request", "delete_request"},
      {"Delete Folder", "delete_folder"},
      {"Rename Item", "rename_item"},
      {"Read Docker Logs", "read_docker_logs"},
      {"Read Terminal Logs", "read_terminal_logs"},
      {"List Environments", "list_environments"},
      {"Read Environment", "read_environment"},
      {"Create Environment", "create_environment"},
      {"Rename Environment", "rename_environment"},
      {"Delete Environment", "delete_environment"},
      {"Create Variable", "create_variable"},
      {"Modify Variable", "modify_variable"},
      {"Move Variable", "move_variable"},
      {"Delete Variable", "delete_variable"},
  };
  std::size_t last = 0;
  std::set<std::string> covered;
  for (const auto& [title, tool] : bullets) {
    // The leading "\n" pins each bullet to the start of a line; the section's heading line
    // supplies the newline for the first one.
    auto at = tools.find("\n- **" + title + "** (`" + tool + "`):");
    ASSERT_NE(at, std::string::npos) << title;
    EXPECT_GT(at, last) << title;
    last = at;
    covered.insert(tool);
  }
  for (const auto& tool : catalogue.tools)
    EXPECT_TRUE(covered.count(tool)) << tool << " has no bullet";
}

// The full text must equal `serverInstructions`, and the read-only text must be that same text
// with one extra line right after the Scope heading.
TEST(Instructions, ReadOnlyAddsOneRuleThatNamesExactlyTheToolsLeft) {
  using mcp::tools::Catalogue;
  const std::string full = mcp::tools::Instructions(Catalogue::Full);
  EXPECT_EQ(full, mcp::serverInstructions());

  // The read-only text is the full one with one bullet more, opening Scope.
  const std::string readOnly = mcp::tools::Instructions(Catalogue::ReadOnly);
  const std::string heading = "\n## Scope / What you are NOT allowed to do:\n";
  const auto start = readOnly.find(heading);
  ASSERT_NE(start, std::string::npos);
  const auto ruleStart = start + heading.size();
  // The `+ 1` keeps the rule's newline inside `rule`, so cutting it out below leaves no empty line
  // behind.
  const auto ruleEnd = readOnly.find('\n', ruleStart) + 1;
  const std::string rule = readOnly.substr(ruleStart, ruleEnd - ruleStart);
  EXPECT_EQ(rule.rfind("- This Corvan MCP server is read-only: ", 0), 0u) << rule;
  // Cutting the rule out must give back the full text exactly, so the read-only variant changes
  // nothing else.
  EXPECT_EQ(readOnly.substr(0, ruleStart) + readOnly.substr(ruleEnd), full);

  std::set<std::string> named;
  for (auto open = rule.find('`'); open != std::string::npos; open = rule.find('`', open)) {
    auto close = rule.find('`', open + 1);
    ASSERT_NE(close, std::string::npos);
    named.insert(rule.substr(open + 1, close - open - 1));
    open = close + 1;
  }
  // Set equality: the rule must name every read-only tool and no other.
  EXPECT_EQ(named, registeredCatalogue(Catalogue::ReadOnly).tools);
}

}  // namespace
