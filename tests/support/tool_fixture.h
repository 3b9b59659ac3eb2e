#pragma once

#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <memory>
#include <string>

#include "api/client.h"
#include "mcp/tool.h"
#include "support/fake_service.h"
#include "util/json.h"

namespace testsupport {

// A fake workspace service, a home directory pointing at it and a real client.
class ToolFixture : public ::testing::Test {
 protected:
  ToolFixture() {
    home.writePort(service.port());
    home.writeToken("test-token");
    client =
        std::make_unique<api::Client>(api::ClientOptions{home.path(), std::chrono::seconds(5)});
  }

  // Runs a tool's handler with `argumentsJson` as its "arguments" value.
  mcp::ToolResult call(const mcp::Tool& tool, const std::string& argumentsJson = "{}") {
    mcp::ToolRequest req{tool.definition.name, *util::parseJson(argumentsJson)};
    util::StopSource stop;
    return tool.handler(mcp::CallContext{stop.get_token()}, req);
  }

  // Answers every request with `status` and `body`.
  void answer(int status, std::string body) {
    service.setHandler([status, body](const FakeRequest&) { return FakeResponse{status, body}; });
  }

  FakeService service;
  FakeHome home;
  std::unique_ptr<api::Client> client;
};

}  // namespace testsupport
