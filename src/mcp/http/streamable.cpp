/*
 * Implements the Streamable HTTP rules that need no socket: a bounded session table, the loopback
 * Origin test, and the choice of answer framing. Sessions live in a list ordered by most recent
 * use, and a map points each id at its list node. Every session method takes one mutex, because
 * the list and the map must always change together. For framing, an Accept header is split into
 * media ranges, weightOf scores each candidate type against them, and answerFraming compares the
 * two scores.
 */
#include "mcp/http/streamable.h"

#include <algorithm>
#include <boost/uuid/uuid_io.hpp>
#include <cctype>
#include <exception>
#include <optional>
#include <vector>

#include "util/scan.h"

namespace mcp::http {
namespace {

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Empty pieces are kept: "a,,b" yields "a", "" and "b". A string with no separator yields one
// piece, so parts[0] always exists for callers.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = s.find(sep);
    parts.push_back(trimBlanks(s.substr(0, at)));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// One media range of an Accept header and its weight.
struct MediaRange {
  std::string type;  // "text/event-stream", "application/*", "*/*"
  double weight = 1;
};

std::vector<MediaRange> mediaRanges(std::string_view accept) {
  std::vector<MediaRange> ranges;
  for (std::string_view element : split(accept, ',')) {
    std::vector<std::string_view> parts = split(element, ';');
    MediaRange range{lowerAscii(parts[0])};
    // An element with no slash is dropped instead of being kept as a range; this includes the
    // empty piece left by a trailing comma.
    if (range.type.find('/') == std::string::npos) continue;
    bool valid = true;
    for (std::size_t i = 1; i < parts.size(); ++i) {
      auto eq = parts[i].find('=');
      // Parameters other than q are skipped. When a range has several q parameters, the last one
      // decides whether the range is valid.
      if (eq == std::string_view::npos || lowerAscii(trimBlanks(parts[i].substr(0, eq))) != "q")
        continue;
      std::string_view q = trimBlanks(parts[i].substr(eq + 1));
      std::optional<double> weight = util::parseDecimal(q);
      // "text/event-stream;q=0.5" gives weight 0.5, while "q=2" or an unparsable q drops the
      // range.
      valid = weight && *weight >= 0 && *weight <= 1;
      if (valid) range.weight = *weight;
    }
    if (valid) ranges.push_back(std::move(range));
  }
  return ranges;
}

// The weight the client gives `type`: that of the most specific range that
// covers it, 0 when none does.
double weightOf(const std::vector<MediaRange>& ranges, std::string_view type) {
  std::string_view family = type.substr(0, type.find('/'));
  int bestSpecificity = 0;
  double weight = 0;
  for (const MediaRange& r : ranges) {
    int specificity = r.type == type                         ? 3
                      : r.type == std::string(family) + "/*" ? 2
                      : r.type == "*/*"                      ? 1
                                                             : 0;
    if (specificity > bestSpecificity) {
      bestSpecificity = specificity;
      weight = r.weight;
    }
  }
  return weight;
}

bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// A capacity of zero is raised to 1, so open() never evicts from an empty list.
StreamableSessions::StreamableSessions(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)) {}

std::string StreamableSessions::open() {
  std::lock_guard lock(mu_);
  std::string id;
  // The generator can throw when the random source fails, and that failure is reported as an empty
  // id.
  try {
    id = boost::uuids::to_string(uuids_());
  } catch (const std::exception&) {
    return {};
  }
  // At capacity, the back of recent_ (the least recently used session) is evicted before the new
  // id goes to the front. std::list keeps the iterators held in index_ valid across these
  // insertions and erasures.
  if (index_.size() >= capacity_) {
    index_.erase(recent_.back());
    recent_.pop_back();
  }
  recent_.push_front(id);
  index_.emplace(id, recent_.begin());
  return id;
}

bool StreamableSessions::use(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = index_.find(id);
  if (it == index_.end()) return false;
  // splice moves the node to the front without invalidating the iterator that index_ holds for it.
  recent_.splice(recent_.begin(), recent_, it->second);
  return true;
}

bool StreamableSessions::close(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = index_.find(id);
  if (it == index_.end()) return false;
  // The list node is erased through the stored iterator before the map entry that holds that
  // iterator is erased.
  recent_.erase(it->second);
  index_.erase(it);
  return true;
}

std::size_t StreamableSessions::size() const {
  std::lock_guard lock(mu_);
  return index_.size();
}

bool isLoopbackOrigin(std::string_view origin) {
  std::string o = lowerAscii(origin);
  std::string_view rest = o;
  if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else {
    return false;
  }
  for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
    if (!rest.starts_with(host)) continue;
    std::string_view after = rest.substr(host.size());
    if (after.empty()) return true;
    if (after.front() != ':') return false;
    std::string_view port = after.substr(1);
    return isDigits(port) && port.size() <= 5;
  }
  return false;
}

AnswerFraming answerFraming(std::string_view accept) {
  // A blank or absent Accept header takes JSON.
  if (trimBlanks(accept).empty()) return AnswerFraming::json;
  std::vector<MediaRange> ranges = mediaRanges(accept);
  double json = weightOf(ranges, "application/json");
  double events = weightOf(ranges, "text/event-stream");
  if (json > 0 && json >= events) return AnswerFraming::json;
  if (events > 0) return AnswerFraming::eventStream;
  return AnswerFraming::unacceptable;
}

// The id must be present and non-null, so a notification named initialize does not count.
bool isInitializeRequest(const boost::json::value& message) {
  const auto* obj = message.if_object();
  if (!obj) return false;
  const auto* method = obj->if_contains("method");
  const auto* id = obj->if_contains("id");
  return method && method->is_string() && method->get_string() == "initialize" && id &&
         !id->is_null();
}

}  // namespace mcp::http
