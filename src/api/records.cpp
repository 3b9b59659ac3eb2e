#include "api/records.h"

#include <limits>

namespace api {
namespace {

using boost::json::value;
using util::Error;
using util::Result;

Error typeError(const value& v, const char* record, std::string_view key, const char* type) {
  std::string msg = "json: cannot unmarshal ";
  msg += util::jsonKindName(v);
  msg += " into field ";
  msg += record;
  msg += '.';
  msg += key;
  msg += " of type ";
  msg += type;
  return Error{std::move(msg)};
}

// Reads the fields of one JSON object into a record. The first type error is
// kept and reported once all fields have been looked at.
class Fields {
 public:
  Fields(const value& v, const char* record) : record_(record) {
    if (v.is_object()) {
      obj_ = &v.get_object();
    } else if (!v.is_null()) {
      error_ = Error{std::string("json: cannot unmarshal ") + util::jsonKindName(v) +
                     " into value of type " + record};
    }
  }

  void str(std::string_view key, std::string& out) {
    const value* v = find(key);
    if (!v) return;
    if (v->is_string()) {
      out = v->get_string();
    } else {
      fail(*v, key, "string");
    }
  }

  void optStr(std::string_view key, std::optional<std::string>& out) {
    const value* v = find(key);
    if (!v) return;
    if (v->is_string()) {
      out = std::string(v->get_string());
    } else {
      fail(*v, key, "string");
    }
  }

  void integer(std::string_view key, std::int64_t& out) {
    const value* v = find(key);
    if (!v) return;
    if (v->is_int64()) {
      out = v->get_int64();
    } else if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(
                                                        std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(v->get_uint64());
    } else {
      fail(*v, key, "int64");
    }
  }

  void number(std::string_view key, double& out) {
    const value* v = find(key);
    if (!v) return;
    if (v->is_number()) {
      out = util::toDouble(*v);
    } else {
      fail(*v, key, "float64");
    }
  }

  void flag(std::string_view key, bool& out) {
    const value* v = find(key);
    if (!v) return;
    if (v->is_bool()) {
      out = v->get_bool();
    } else {
      fail(*v, key, "bool");
    }
  }

  void stringMap(std::string_view key, std::optional<StringMap>& out) {
    const value* v = find(key);
    if (!v) return;
    if (!v->is_object()) return fail(*v, key, "map[string]string");
    StringMap m;
    for (const auto& kv : v->get_object()) {
      if (kv.value().is_string()) {
        m[std::string(kv.key())] = std::string(kv.value().get_string());
      } else if (kv.value().is_null()) {
        m[std::string(kv.key())];
      } else {
        return fail(kv.value(), key, "string");
      }
    }
    out = std::move(m);
  }

  void strings(std::string_view key, std::optional<std::vector<std::string>>& out) {
    const value* v = find(key);
    if (!v) return;
    if (!v->is_array()) return fail(*v, key, "[]string");
    std::vector<std::string> list;
    list.reserve(v->get_array().size());
    for (const auto& item : v->get_array()) {
      if (item.is_string()) {
        list.emplace_back(item.get_string());
      } else if (item.is_null()) {
        list.emplace_back();
      } else {
        return fail(item, key, "string");
      }
    }
    out = std::move(list);
  }

  void headers(std::string_view key, std::optional<std::vector<HeaderDetail>>& out) {
    const value* v = find(key);
    if (!v) return;
    if (!v->is_array()) return fail(*v, key, "[]HeaderDetail");
    std::vector<HeaderDetail> list;
    list.reserve(v->get_array().size());
    for (const auto& item : v->get_array()) {
      Fields f(item, "HeaderDetail");
      HeaderDetail h;
      f.str("key", h.Key);
      f.str("value", h.Value);
      if (f.error_ && !error_) error_ = f.error_;
      list.push_back(std::move(h));
    }
    out = std::move(list);
  }

  template <class T>
  Result<T> done(T record) {
    if (error_) return *error_;
    return record;
  }

 private:
  const value* find(std::string_view key) const {
    if (!obj_) return nullptr;
    const value* v = obj_->if_contains(key);
    return v && !v->is_null() ? v : nullptr;
  }

  void fail(const value& v, std::string_view key, const char* type) {
    if (!error_) error_ = typeError(v, record_, key, type);
  }

  const char* record_;
  const boost::json::object* obj_ = nullptr;
  std::optional<Error> error_;
};

}  // namespace

Result<Folder> decodeFolder(const value& v) {
  Fields f(v, "Folder");
  Folder r;
  f.str("id", r.ID);
  f.str("name", r.Name);
  f.str("icon", r.Icon);
  f.optStr("parentId", r.ParentID);
  return f.done(std::move(r));
}

Result<Endpoint> decodeEndpoint(const value& v) {
  Fields f(v, "Endpoint");
  Endpoint r;
  f.str("id", r.ID);
  f.str("name", r.Name);
  f.optStr("httpMethod", r.HTTPMethod);
  f.optStr("url", r.URL);
  f.str("endpointModel", r.EndpointModel);
  return f.done(std::move(r));
}

Result<EndpointDetail> decodeEndpointDetail(const value& v) {
  Fields f(v, "EndpointDetail");
  EndpointDetail r;
  f.str("id", r.ID);
  f.str("name", r.Name);
  f.str("endpointModel", r.EndpointModel);
  f.optStr("httpMethod", r.HTTPMethod);
  f.optStr("url", r.URL);
  f.str("body", r.Body);
  f.optStr("contentType", r.ContentType);
  f.optStr("authMethod", r.AuthMethod);
  f.optStr("authApiKey", r.AuthAPIKey);
  f.optStr("authApiValue", r.AuthAPIValue);
  f.optStr("authBearerToken", r.AuthBearerToken);
  f.optStr("authUsername", r.AuthUsername);
  f.optStr("authPassword", r.AuthPassword);
  f.headers("headers", r.Headers);
  f.headers("formFields", r.FormFields);
  return f.done(std::move(r));
}

Result<StoredResponse> decodeStoredResponse(const value& v) {
  Fields f(v, "StoredResponse");
  StoredResponse r;
  f.str("id", r.ID);
  f.str("response", r.Body);
  f.str("responseStatus", r.Status);
  f.integer("responseStatusCode", r.StatusCode);
  f.number("responseTime", r.ResponseTimeMS);
  f.integer("responseSize", r.SizeBytes);
  f.stringMap("responseHeaders", r.ResponseHeaders);
  return f.done(std::move(r));
}

namespace {

// A stored response whose body is taken over as escaped text: the rest of the
// answer is decoded without the body's string, which is escaped again for
// our output straight from the service's text. Anything this is unsure of
// goes the general way.
std::optional<StoredResponse> decodeWithEscapedBody(std::string_view text) {
  auto member = util::findStringMember(text, "response");
  if (!member) return std::nullopt;
  std::string rest;
  rest.reserve(text.size() - (member->end - member->begin));
  rest.append(text.substr(0, member->begin));
  rest.append(text.substr(member->end, member->valueEnd - member->end));
  auto v = util::parseLeadingJsonInArena(rest);
  if (!v) return std::nullopt;
  auto record = decodeStoredResponse(*v);
  if (!record) return std::nullopt;
  std::string body;
  if (!util::appendReescapedJsonStringContent(
          body, text.substr(member->begin, member->end - member->begin))) {
    return std::nullopt;
  }
  record->BodyJson = std::move(body);
  return std::move(*record);
}

}  // namespace

Result<StoredResponse> decodeStoredResponseText(std::string_view text) {
  if (auto record = decodeWithEscapedBody(text)) return std::move(*record);
  auto v = util::parseLeadingJsonInArena(text);
  if (!v) return v.error();
  return decodeStoredResponse(*v);
}

Result<Environment> decodeEnvironment(const value& v) {
  Fields f(v, "Environment");
  Environment r;
  f.str("id", r.ID);
  f.str("name", r.Name);
  return f.done(std::move(r));
}

Result<EnvironmentDetail> decodeEnvironmentDetail(const value& v) {
  Fields f(v, "EnvironmentDetail");
  EnvironmentDetail r;
  f.str("id", r.ID);
  f.str("name", r.Name);
  f.flag("isActive", r.IsActive);
  f.flag("isSavedToGit", r.IsSavedToGit);
  f.stringMap("variables", r.Variables);
  return f.done(std::move(r));
}

Result<LogsResponse> decodeLogsResponse(const value& v) {
  Fields f(v, "LogsResponse");
  LogsResponse r;
  f.strings("lines", r.Lines);
  return f.done(std::move(r));
}

template <class T>
Result<std::optional<std::vector<T>>> decodeList(const value& v, DecodeFn<T> one,
                                                 const char* typeName) {
  if (v.is_null()) return std::optional<std::vector<T>>{};
  if (!v.is_array()) {
    return Error{std::string("json: cannot unmarshal ") + util::jsonKindName(v) +
                 " into value of type []" + typeName};
  }
  std::vector<T> list;
  list.reserve(v.get_array().size());
  for (const auto& item : v.get_array()) {
    auto r = one(item);
    if (!r) return r.error();
    list.push_back(std::move(r).value());
  }
  return std::optional<std::vector<T>>(std::move(list));
}

template Result<std::optional<std::vector<Folder>>> decodeList(const value&, DecodeFn<Folder>,
                                                               const char*);
template Result<std::optional<std::vector<Endpoint>>> decodeList(const value&, DecodeFn<Endpoint>,
                                                                 const char*);
template Result<std::optional<std::vector<Environment>>> decodeList(const value&,
                                                                    DecodeFn<Environment>,
                                                                    const char*);

void encode(util::JsonWriter& w, const Folder& f) {
  w.beginObject();
  w.key("id").string(f.ID);
  w.key("name").string(f.Name);
  w.key("icon").string(f.Icon);
  w.key("parentId").optionalString(f.ParentID);
  w.endObject();
}

void encode(util::JsonWriter& w, const Endpoint& e) {
  w.beginObject();
  w.key("id").string(e.ID);
  w.key("name").string(e.Name);
  w.key("httpMethod").optionalString(e.HTTPMethod);
  w.key("url").optionalString(e.URL);
  w.key("endpointModel").string(e.EndpointModel);
  w.endObject();
}

void encode(util::JsonWriter& w, const HeaderDetail& h) {
  w.beginObject();
  w.key("key").string(h.Key);
  w.key("value").string(h.Value);
  w.endObject();
}

void encode(util::JsonWriter& w, const EndpointDetail& d) {
  w.beginObject();
  w.key("id").string(d.ID);
  w.key("name").string(d.Name);
  w.key("endpointModel").string(d.EndpointModel);
  w.key("httpMethod").optionalString(d.HTTPMethod);
  w.key("url").optionalString(d.URL);
  w.key("body").string(d.Body);
  w.key("contentType").optionalString(d.ContentType);
  w.key("authMethod").optionalString(d.AuthMethod);
  w.key("authApiKey").optionalString(d.AuthAPIKey);
  w.key("authApiValue").optionalString(d.AuthAPIValue);
  w.key("authBearerToken").optionalString(d.AuthBearerToken);
  w.key("authUsername").optionalString(d.AuthUsername);
  w.key("authPassword").optionalString(d.AuthPassword);
  w.key("headers");
  encode(w, d.Headers);
  w.key("formFields");
  encode(w, d.FormFields);
  w.endObject();
}

void encode(util::JsonWriter& w, const std::optional<StringMap>& m) {
  if (!m) {
    w.null();
    return;
  }
  w.beginObject();
  for (const auto& [k, v] : *m) w.key(k).string(v);
  w.endObject();
}

void encode(util::JsonWriter& w, const StoredResponse& r) {
  w.beginObject();
  w.key("id").string(r.ID);
  w.key("response");
  if (r.BodyJson) {
    w.escapedString(*r.BodyJson);
  } else {
    w.string(r.Body);
  }
  w.key("responseStatus").string(r.Status);
  w.key("responseStatusCode").integer(r.StatusCode);
  w.key("responseTime").number(r.ResponseTimeMS);
  w.key("responseSize").integer(r.SizeBytes);
  w.key("responseHeaders");
  encode(w, r.ResponseHeaders);
  w.endObject();
}

void encode(util::JsonWriter& w, const Environment& e) {
  w.beginObject();
  w.key("id").string(e.ID);
  w.key("name").string(e.Name);
  w.endObject();
}

void encode(util::JsonWriter& w, const EnvironmentDetail& d) {
  w.beginObject();
  w.key("id").string(d.ID);
  w.key("name").string(d.Name);
  w.key("isActive").boolean(d.IsActive);
  w.key("isSavedToGit").boolean(d.IsSavedToGit);
  w.key("variables");
  encode(w, d.Variables);
  w.endObject();
}

}  // namespace api
