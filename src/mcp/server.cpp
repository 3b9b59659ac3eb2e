/*
 * Dispatches JSON-RPC messages for the MCP server. handle validates the envelope, sends requests
 * to handleRequest, and acts on cancellation notifications; client answers and other notifications
 * get no reply. Tools live in a name-ordered map behind a shared mutex, so listings and calls read
 * concurrently while addTool writes exclusively. A tools/call runs its handler on the calling
 * thread with a stop token registered in inFlight_ under a key built from the session and the id.
 * That registration lets notifications/cancelled from the same session ask the call to stop.
 * Answers are written directly with JsonWriter.
 */
#include "mcp/server.h"

#include <algorithm>

#include "util/encoding.h"
#include "util/json.h"
#include "util/text.h"

namespace mcp {
namespace {

using boost::json::value;
using util::JsonWriter;

// initialize echoes a requested revision only when it appears in this list.
constexpr const char* kSupportedVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                              "2024-11-05"};

// A member set to null counts as absent, so callers test a single pointer.
const value* member(const boost::json::object& obj, std::string_view key) {
  const value* v = obj.if_contains(key);
  return v && !v->is_null() ? v : nullptr;
}

// Checks that params (when given) is an object whose listed members have the
// stated JSON kinds; returns the decoder's message on a mismatch.
std::optional<std::string> checkParams(
    const value* params, std::initializer_list<std::pair<const char*, boost::json::kind>> fields) {
  // Absent params pass. Only the listed members are checked, and unknown members are ignored.
  if (!params) return std::nullopt;
  if (!params->is_object()) {
    return std::string("json: cannot unmarshal ") + util::jsonKindName(*params) +
           " into params of type object";
  }
  for (const auto& [name, kind] : fields) {
    const value* v = member(params->get_object(), name);
    if (v && v->kind() != kind) {
      // Only string and object are named here, because those are the only kinds any caller lists.
      const char* want = kind == boost::json::kind::string ? "string" : "object";
      return std::string("json: cannot unmarshal ") + util::jsonKindName(*v) + " into field " +
             name + " of type " + want;
    }
  }
  return std::nullopt;
}

// The answer to a tools/call, written in one go: a result text can be
// megabytes long, and every intermediate copy of it costs.
Answer toolAnswer(const value& id, const ToolResult& r) {
  JsonWriter w;
  w.beginObject().key("jsonrpc").string("2.0").key("id").value(id).key("result");
  w.beginObject().key("content").beginArray();
  // The result holds a single text item. isError is written only when it is set, so a successful
  // result omits it.
  w.beginObject().key("type").string("text").key("text").string(r.text).endObject();
  w.endArray();
  if (r.isError) w.key("isError").boolean(true);
  w.endObject();
  w.endObject();
  return {std::move(w).text(), !id.is_null(), true};
}

void writeDefinition(JsonWriter& w, const ToolDefinition& def) {
  w.beginObject();
  // Every tool gets these same hint values.
  w.key("annotations").beginObject();
  w.key("readOnlyHint").boolean(false);
  w.key("destructiveHint").boolean(true);
  w.key("idempotentHint").boolean(false);
  w.key("openWorldHint").boolean(true);
  w.endObject();
  w.key("description").string(def.description);
  w.key("inputSchema").beginObject();
  // Properties are sorted by name so the output is stable, but "required" keeps the declaration
  // order of def.params.
  std::vector<const Param*> sorted;
  for (const auto& p : def.params) sorted.push_back(&p);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  w.key("properties").beginObject();
  for (const Param* p : sorted) {
    w.key(p->name).beginObject().key("description").string(p->description);
    // A parameter with items becomes an array whose item schema is copied from items; any other
    // parameter becomes a string.
    if (p->items) {
      w.key("items").value(*p->items).key("type").string("array");
    } else {
      w.key("type").string("string");
    }
    w.endObject();
  }
  w.endObject();
  w.key("required").beginArray();
  for (const auto& p : def.params) {
    if (p.required) w.string(p.name);
  }
  w.endArray();
  w.key("type").string("object");
  w.endObject();
  w.key("name").string(def.name);
  w.endObject();
}

// The NUL separates the session from the serialized id, and serializing keeps the id's kind. In
// session "s", numeric id 7 gives "s\0" then 7, while string id "7" gives "s\0" then "7" with
// quotes, so the two never collide.
std::string cancelKey(std::string_view session, const value& id) {
  JsonWriter w;
  w.value(id);
  std::string key(session);
  key.push_back('\0');
  key += w.text();
  return key;
}

}  // namespace

bool isSupportedProtocolVersion(std::string_view version) {
  return std::find(std::begin(kSupportedVersions), std::end(kSupportedVersions), version) !=
         std::end(kSupportedVersions);
}

Server::Server(std::string name, std::string version, std::string instructions)
    : name_(std::move(name)),
      version_(std::move(version)),
      instructions_(std::move(instructions)) {}

// A tool with an existing name replaces the old one.
void Server::addTool(Tool tool) {
  std::unique_lock lock(toolsMu_);
  std::string key = tool.definition.name;
  tools_.insert_or_assign(std::move(key), std::move(tool));
}

std::size_t Server::toolCount() const {
  std::shared_lock lock(toolsMu_);
  return tools_.size();
}

std::vector<ToolDefinition> Server::definitions() const {
  std::shared_lock lock(toolsMu_);
  std::vector<ToolDefinition> out;
  for (const auto& [name, tool] : tools_) out.push_back(tool.definition);
  return out;
}

Answer Server::parseErrorAnswer() {
  return unaddressedError(-32700, "Parse error");
}

// Looks only at the method member; neither the id nor params is checked.
bool Server::runsTool(const value& message) {
  if (!message.is_object()) return false;
  const value* method = message.get_object().if_contains("method");
  return method && method->is_string() && method->get_string() == "tools/call";
}

std::optional<Answer> Server::handle(const value& message, std::string_view session) {
  // This shared null is the id of answers that cannot name a request.
  static const value kNull(nullptr);
  if (!message.is_object()) return errorAnswer(kNull, -32700, "Failed to parse message");
  const auto& obj = message.get_object();
  const value* jsonrpc = member(obj, "jsonrpc");
  const value* method = member(obj, "method");
  const value* id = member(obj, "id");
  // A wrong kind of jsonrpc, method or id gives a parse error with a null id. Because member()
  // discards nulls, an explicit null id is treated as absent, and the message becomes a
  // notification.
  if ((jsonrpc && !jsonrpc->is_string()) || (method && !method->is_string()) ||
      (id && !id->is_string() && !id->is_number())) {
    return errorAnswer(kNull, -32700, "Failed to parse message");
  }
  const value& idValue = id ? *id : kNull;
  // This check runs after the id is read, so the version error can address the request.
  if (!jsonrpc || jsonrpc->get_string() != "2.0") {
    return errorAnswer(idValue, -32600, "Invalid JSON-RPC version");
  }
  std::string_view methodName =
      method ? std::string_view(method->get_string()) : std::string_view();
  // A message with an id and a non-null result is a client's response and gets no answer.
  if (id && member(obj, "result")) return std::nullopt;  // a client's answer
  // A request without a method reaches handleRequest with an empty name and ends at "Method  not
  // found".
  if (id) return handleRequest(obj, idValue, methodName, session);

  const value* params = member(obj, "params");
  // A notification whose params are not an object is answered with a parse error; otherwise no
  // notification is answered.
  if (params && !params->is_object()) {
    return errorAnswer(kNull, -32700, "Failed to parse notification");
  }
  // A null requestId is dropped by member(), and cancel ignores ids that are neither strings nor
  // numbers.
  if (methodName == "notifications/cancelled" && params) {
    if (const value* requestId = member(params->get_object(), "requestId"))
      cancel(session, *requestId);
  }
  return std::nullopt;
}

Answer Server::handleRequest(const boost::json::object& msg, const value& id,
                             std::string_view method, std::string_view session) {
  const value* params = member(msg, "params");
  if (method == "initialize") return initialize(id, params);
  if (method == "ping") {
    if (auto err = checkParams(params, {})) {
      return errorAnswer(id, -32600, "unparsable ping request: " + *err);
    }
    return successAnswer(id, "{}");
  }
  if (method == "tools/list") return listTools(id, params);
  if (method == "tools/call") return callTool(id, params, session);
  // Known but unsupported methods get -32601 with a message naming their area. Any other name gets
  // "Method X not found".
  if (method == "resources/list" || method == "resources/templates/list" ||
      method == "resources/read") {
    return errorAnswer(id, -32601, "resources not supported");
  }
  if (method == "prompts/list" || method == "prompts/get") {
    return errorAnswer(id, -32601, "prompts not supported");
  }
  if (method == "logging/setLevel") return errorAnswer(id, -32601, "logging not supported");
  if (method == "completion/complete") return errorAnswer(id, -32601, "completions not supported");
  if (method == "tasks/get" || method == "tasks/list" || method == "tasks/result" ||
      method == "tasks/cancel") {
    return errorAnswer(id, -32601, "tasks not supported");
  }
  return errorAnswer(id, -32601, "Method " + std::string(method) + " not found");
}

Answer Server::initialize(const value& id, const value* params) {
  using boost::json::kind;
  if (auto err = checkParams(params, {{"protocolVersion", kind::string},
                                      {"capabilities", kind::object},
                                      {"clientInfo", kind::object}})) {
    return errorAnswer(id, -32600, "unparsable initialize request: " + *err);
  }
  std::string requested;
  if (params) {
    if (const value* v = member(params->get_object(), "protocolVersion"))
      requested = v->get_string();
  }
  // A missing or empty protocolVersion gets the third listed revision, and a listed one is echoed.
  // Any other request gets the first entry, so a request for "1.0" is answered with the first
  // listed revision.
  std::string version = "2025-11-25";
  if (requested.empty()) {
    version = "2025-03-26";
  } else if (isSupportedProtocolVersion(requested)) {
    version = requested;
  }
  JsonWriter w;
  w.beginObject();
  w.key("protocolVersion").string(version);
  // Only the tools capability is advertised, with listChanged true.
  w.key("capabilities").beginObject().key("tools").beginObject().key("listChanged").boolean(true);
  w.endObject().endObject();
  w.key("serverInfo").beginObject().key("name").string(name_).key("version").string(version_);
  w.endObject();
  w.key("instructions").string(instructions_);
  w.endObject();
  return successAnswer(id, w.text());
}

Answer Server::listTools(const value& id, const value* params) {
  if (auto err = checkParams(params, {{"cursor", boost::json::kind::string}})) {
    return errorAnswer(id, -32600, "unparsable tools/list request: " + *err);
  }
  // An empty cursor counts as absent. A non-empty one is base64-decoded to a tool name, and
  // listing resumes after that name through upper_bound, so the name need not exist. No nextCursor
  // is written, so the answer holds every remaining tool.
  std::string after;
  bool hasCursor = false;
  if (params) {
    if (const value* c = member(params->get_object(), "cursor"); c && !c->get_string().empty()) {
      auto decoded = util::base64Decode(c->get_string());
      // A cursor that fails to decode gets -32602 with the decoder's message.
      if (!decoded) return errorAnswer(id, -32602, decoded.error().message);
      after = std::move(*decoded);
      hasCursor = true;
    }
  }
  JsonWriter w;
  w.beginObject().key("tools").beginArray();
  {
    std::shared_lock lock(toolsMu_);
    auto it = hasCursor ? tools_.upper_bound(after) : tools_.begin();
    for (; it != tools_.end(); ++it) writeDefinition(w, it->second.definition);
  }
  w.endArray().endObject();
  return successAnswer(id, w.text());
}

Answer Server::callTool(const value& id, const value* params, std::string_view session) {
  using boost::json::kind;
  if (auto err = checkParams(params, {{"name", kind::string}, {"_meta", kind::object}})) {
    return errorAnswer(id, -32600, "unparsable tools/call request: " + *err);
  }
  ToolRequest req;
  if (params) {
    const auto& p = params->get_object();
    if (const value* n = member(p, "name")) req.name = n->get_string();
    // arguments is taken with if_contains rather than member, so an explicit null is passed on to
    // the handler.
    if (const value* a = p.if_contains("arguments")) req.arguments = *a;
  }
  // The handler is copied out under the shared lock. The call then runs without holding toolsMu_,
  // so addTool can replace the tool meanwhile.
  Handler handler;
  {
    std::shared_lock lock(toolsMu_);
    auto it = tools_.find(req.name);
    if (it == tools_.end()) {
      return errorAnswer(id, -32602, "tool '" + req.name + "' not found: tool not found");
    }
    handler = it->second.handler;
  }

  // The stop source is registered before the handler starts, so a cancel that arrives during the
  // call finds it.
  auto source = std::make_shared<util::StopSource>();
  std::string key = cancelKey(session, id);
  {
    std::lock_guard lock(inFlightMu_);
    inFlight_.emplace(key, source);
  }
  // The handler runs synchronously; a cancel from another thread reaches it only through the stop
  // token.
  ToolResult result = handler(CallContext{source->get_token()}, req);
  {
    std::lock_guard lock(inFlightMu_);
    // Several calls can share a key when a client reuses an id in one session. Comparing the
    // shared pointer erases only this call's entry and leaves the others registered.
    auto [b, e] = inFlight_.equal_range(key);
    for (auto it = b; it != e; ++it) {
      if (it->second == source) {
        inFlight_.erase(it);
        break;
      }
    }
  }
  return toolAnswer(id, result);
}

void Server::cancel(std::string_view session, const value& requestId) {
  // handle admits only string or number request ids, so an id of any other kind cannot match a
  // key.
  if (!requestId.is_string() && !requestId.is_number()) return;
  std::lock_guard lock(inFlightMu_);
  auto [b, e] = inFlight_.equal_range(cancelKey(session, requestId));
  // Every in-flight call under the key is asked to stop, and an id with no entry changes nothing.
  for (auto it = b; it != e; ++it) it->second->request_stop();
}

}  // namespace mcp
