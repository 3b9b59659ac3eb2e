#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace api {

using StringMap = std::map<std::string, std::string>;  // iterates in byte order

struct Folder {
  std::string ID;
  std::string Name;
  std::string Icon;
  std::optional<std::string> ParentID;
};

struct Endpoint {
  std::string ID;
  std::string Name;
  std::optional<std::string> HTTPMethod;
  std::optional<std::string> URL;
  std::string EndpointModel;
};

struct HeaderDetail {
  std::string Key;
  std::string Value;
};

struct EndpointDetail {
  std::string ID;
  std::string Name;
  std::string EndpointModel;
  std::optional<std::string> HTTPMethod;
  std::optional<std::string> URL;
  std::string Body;
  std::optional<std::string> ContentType;
  std::optional<std::string> AuthMethod;
  std::optional<std::string> AuthAPIKey;
  std::optional<std::string> AuthAPIValue;
  std::optional<std::string> AuthBearerToken;
  std::optional<std::string> AuthUsername;
  std::optional<std::string> AuthPassword;
  std::optional<std::vector<HeaderDetail>> Headers;
  std::optional<std::vector<HeaderDetail>> FormFields;
};

struct StoredResponse {
  std::string ID;
  std::string Body;
  // The body as JSON string content, escaped as the JSON writer escapes it,
  // when it was taken over from the service's text without decoding; Body is
  // empty then.
  std::optional<std::string> BodyJson;
  std::string Status;
  std::int64_t StatusCode = 0;
  double ResponseTimeMS = 0;
  std::int64_t SizeBytes = 0;
  std::optional<StringMap> ResponseHeaders;
};

struct Environment {
  std::string ID;
  std::string Name;
};

struct EnvironmentDetail {
  std::string ID;
  std::string Name;
  bool IsActive = false;
  bool IsSavedToGit = false;
  std::optional<StringMap> Variables;
};

struct LogsResponse {
  std::optional<std::vector<std::string>> Lines;
};

// Auth values for a new request; an empty string means "not given".
struct AuthFields {
  std::string Method;
  std::string BearerToken;
  std::string APIKey;
  std::string APIValue;
  std::string Username;
  std::string Password;

  bool isEmpty() const {
    return Method.empty() && BearerToken.empty() && APIKey.empty() && APIValue.empty() &&
           Username.empty() && Password.empty();
  }
};

// Decoding from the service's JSON. A JSON value of the wrong type is an
// error; unknown keys are ignored and absent or null ones stay empty.
util::Result<Folder> decodeFolder(const boost::json::value& v);
util::Result<Endpoint> decodeEndpoint(const boost::json::value& v);
util::Result<EndpointDetail> decodeEndpointDetail(const boost::json::value& v);
util::Result<StoredResponse> decodeStoredResponse(const boost::json::value& v);
// The same from the service's text, with a long body taken over as escaped
// text (BodyJson) where that is sure to give the same output.
util::Result<StoredResponse> decodeStoredResponseText(std::string_view text);
util::Result<Environment> decodeEnvironment(const boost::json::value& v);
util::Result<EnvironmentDetail> decodeEnvironmentDetail(const boost::json::value& v);
util::Result<LogsResponse> decodeLogsResponse(const boost::json::value& v);

template <class T>
using DecodeFn = util::Result<T> (*)(const boost::json::value&);

// A JSON array of records, or null for a JSON null.
template <class T>
util::Result<std::optional<std::vector<T>>> decodeList(const boost::json::value& v, DecodeFn<T> one,
                                                       const char* typeName);

// Encoding, each field under its key in declared order.
void encode(util::JsonWriter& w, const Folder& f);
void encode(util::JsonWriter& w, const Endpoint& e);
void encode(util::JsonWriter& w, const HeaderDetail& h);
void encode(util::JsonWriter& w, const EndpointDetail& d);
void encode(util::JsonWriter& w, const StoredResponse& r);
void encode(util::JsonWriter& w, const Environment& e);
void encode(util::JsonWriter& w, const EnvironmentDetail& d);
void encode(util::JsonWriter& w, const std::optional<StringMap>& m);

template <class T>
void encode(util::JsonWriter& w, const std::optional<std::vector<T>>& list) {
  if (!list) {
    w.null();
    return;
  }
  w.beginArray();
  for (const auto& item : *list) encode(w, item);
  w.endArray();
}

// Encodes a record or list to compact JSON text.
template <class T>
util::Result<std::string> toJson(const T& value) {
  util::JsonWriter w;
  encode(w, value);
  return std::move(w).finish();
}

}  // namespace api
