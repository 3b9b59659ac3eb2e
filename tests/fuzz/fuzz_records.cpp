// A workspace service answer decoded into every record, then encoded back;
// what we write must always parse again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/records.h"
#include "util/json.h"

namespace {

template <class T>
void roundTrip(const util::Result<T>& decoded) {
  if (!decoded) return;
  auto json = api::toJson(*decoded);
  if (json && !util::parseJson(*json)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  // Parsed as the client parses the service's answers.
  auto v = util::parseLeadingJsonInArena(body);
  if (!v) return 0;
  roundTrip(api::decodeList<api::Folder>(*v, api::decodeFolder, "Folder"));
  roundTrip(api::decodeList<api::Endpoint>(*v, api::decodeEndpoint, "Endpoint"));
  roundTrip(api::decodeList<api::Environment>(*v, api::decodeEnvironment, "Environment"));
  roundTrip(api::decodeEndpointDetail(*v));
  roundTrip(api::decodeStoredResponse(*v));
  roundTrip(api::decodeEnvironmentDetail(*v));
  if (auto logs = api::decodeLogsResponse(*v)) {
    util::JsonWriter w;
    w.value(*v);
    if (!util::parseJson(w.text())) __builtin_trap();
  }
  return 0;
}
