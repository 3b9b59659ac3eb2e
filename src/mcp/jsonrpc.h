#pragma once

// The JSON-RPC answers the server writes, and what a transport must know of
// one without reading it again.
#include <boost/json/value.hpp>
#include <string>
#include <string_view>

namespace mcp {

struct Answer {
  std::string text;        // one JSON-RPC message, compact, without a line end
  bool addressed = false;  // its id names a request (not null)
  bool success = false;    // it carries a result rather than an error
};

Answer successAnswer(const boost::json::value& id, std::string_view resultJson);
Answer errorAnswer(const boost::json::value& id, int code, std::string_view message);

// An error addressed to no request: the answer to a message that could not
// be read, and the body of a transport's own refusals.
Answer unaddressedError(int code, std::string_view message);

}  // namespace mcp
