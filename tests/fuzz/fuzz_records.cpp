// A workspace service answer decoded into every record, then encoded back;
// what we write must parse again and decode into the record it came from.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "api/records.h"
#include "util/json.h"

namespace {

// Every field, in declared order, for comparing records.
auto fields(const api::Folder& r) {
  return std::tie(r.ID, r.Name, r.Icon, r.ParentID);
}
auto fields(const api::Endpoint& r) {
  return std::tie(r.ID, r.Name, r.HTTPMethod, r.URL, r.EndpointModel);
}
auto fields(const api::HeaderDetail& r) {
  return std::tie(r.Key, r.Value);
}
auto fields(const api::EndpointDetail& r) {
  return std::tie(r.ID, r.Name, r.EndpointModel, r.HTTPMethod, r.URL, r.Body, r.ContentType,
                  r.AuthMethod, r.AuthAPIKey, r.AuthAPIValue, r.AuthBearerToken, r.AuthUsername,
                  r.AuthPassword, r.Headers, r.FormFields);
}
auto fields(const api::StoredResponse& r) {
  return std::tie(r.ID, r.Body, r.Status, r.StatusCode, r.ResponseTimeMS, r.SizeBytes,
                  r.ResponseHeaders);
}
auto fields(const api::Environment& r) {
  return std::tie(r.ID, r.Name);
}
auto fields(const api::EnvironmentDetail& r) {
  return std::tie(r.ID, r.Name, r.IsActive, r.IsSavedToGit, r.Variables);
}
auto fields(const api::LogsResponse& r) {
  return std::tie(r.Lines);
}

// A text as it reads back once written: invalid UTF-8 is written as U+FFFD.
std::string readBack(const std::string& s) {
  auto v = util::parseJson(util::jsonString(s));
  if (!v || !v->is_string()) __builtin_trap();
  return std::string(v->get_string());
}

// `a` was decoded from the service's answer, `b` from our encoding of `a`.
bool same(const std::string& a, const std::string& b);
bool same(const api::StringMap& a, const api::StringMap& b);
template <class T>
requires std::is_arithmetic_v<T>
bool same(T a, T b);
template <class T>
bool same(const std::optional<T>& a, const std::optional<T>& b);
template <class T>
bool same(const std::vector<T>& a, const std::vector<T>& b);
template <class T>
requires requires(const T& r) {
  fields(r);
}
bool same(const T& a, const T& b);

bool same(const std::string& a, const std::string& b) {
  return readBack(a) == b;
}

// Keys that read back alike collapse into one, the last in byte order winning
// as it does when the JSON is parsed.
bool same(const api::StringMap& a, const api::StringMap& b) {
  api::StringMap want;
  for (const auto& [k, v] : a) want[readBack(k)] = readBack(v);
  return want == b;
}

template <class T>
requires std::is_arithmetic_v<T>
bool same(T a, T b) {
  if constexpr (std::is_floating_point_v<T>) {
    // Our text of a number is its shortest exact form, but Boost.JSON 1.81
    // reads some long decimals a unit or two in the last place off (it has
    // no precise mode yet), so `b` may sit that close to `a`.
    return a == b || std::fabs(a - b) <= 4 * std::numeric_limits<T>::epsilon() *
                                             std::max(std::fabs(a), std::fabs(b));
  } else {
    return a == b;
  }
}

template <class T>
bool same(const std::optional<T>& a, const std::optional<T>& b) {
  return a.has_value() == b.has_value() && (!a || same(*a, *b));
}

template <class T>
bool same(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same(a[i], b[i])) return false;
  }
  return true;
}

template <class T>
requires requires(const T& r) {
  fields(r);
}
bool same(const T& a, const T& b) {
  return std::apply(
      [&](const auto&... x) {
        return std::apply([&](const auto&... y) { return (same(x, y) && ...); }, fields(b));
      },
      fields(a));
}

// The logs tools hand on the lines alone; written here as the service sends them.
util::Result<std::string> logsJson(const api::LogsResponse& logs) {
  util::JsonWriter w;
  w.beginObject().key("lines");
  if (logs.Lines) {
    w.beginArray();
    for (const auto& line : *logs.Lines) w.string(line);
    w.endArray();
  } else {
    w.null();
  }
  w.endObject();
  return std::move(w).finish();
}

template <class T, class Decode, class Encode>
void roundTrip(const util::Result<T>& decoded, Decode decode, Encode encode) {
  if (!decoded) return;
  auto json = encode(*decoded);
  if (!json) return;  // a number that JSON cannot carry
  auto parsed = util::parseJson(*json);
  if (!parsed) __builtin_trap();
  auto again = decode(*parsed);
  if (!again || !same(*decoded, *again)) __builtin_trap();
}

template <class T>
void roundTrip(const boost::json::value& v, util::Result<T> (*decode)(const boost::json::value&)) {
  roundTrip(decode(v), decode, [](const T& r) { return api::toJson(r); });
}

template <class T>
void roundTripList(const boost::json::value& v, api::DecodeFn<T> one, const char* typeName) {
  auto decode = [one, typeName](const boost::json::value& x) {
    return api::decodeList<T>(x, one, typeName);
  };
  roundTrip(decode(v), decode, [](const auto& list) { return api::toJson(list); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  // Parsed as the client parses the service's answers.
  auto v = util::parseLeadingJsonInArena(body);
  // A stored response read from the text, its body taken over as escaped
  // text where that is sure, must give what the general way gives.
  auto fromText = api::decodeStoredResponseText(body);
  auto fromValue = v ? api::decodeStoredResponse(*v) : util::Result<api::StoredResponse>(v.error());
  if (bool(fromText) != bool(fromValue)) __builtin_trap();
  if (!fromText && fromText.error().message != fromValue.error().message) __builtin_trap();
  if (fromText) {
    auto a = api::toJson(*fromText);
    auto b = api::toJson(*fromValue);
    if (bool(a) != bool(b) || (a && *a != *b)) __builtin_trap();
  }
  if (!v) return 0;
  roundTripList<api::Folder>(*v, api::decodeFolder, "Folder");
  roundTripList<api::Endpoint>(*v, api::decodeEndpoint, "Endpoint");
  roundTripList<api::Environment>(*v, api::decodeEnvironment, "Environment");
  roundTrip(*v, api::decodeEndpointDetail);
  roundTrip(*v, api::decodeStoredResponse);
  roundTrip(*v, api::decodeEnvironmentDetail);
  roundTrip(api::decodeLogsResponse(*v), api::decodeLogsResponse, logsJson);
  return 0;
}
