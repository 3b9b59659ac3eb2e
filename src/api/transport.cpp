#include "api/transport.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "curlglue/curl.h"

namespace api {
namespace {

// Answers from the service are small; a runaway body is cut off as a failure.
constexpr std::size_t kMaxAnswerBytes = 32u << 20;
constexpr std::size_t kMaxIdleHandles = 8;

// Where an answer's body goes.
struct Sink {
  CURL* handle;
  std::string* body;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<Sink*>(user);
  std::string& out = *sink.body;
  std::size_t n = size * count;
  if (out.size() + n > kMaxAnswerBytes) return 0;
  if (out.empty()) {
    // One buffer of the announced length instead of many growing ones.
    curl_off_t length = -1;
    if (curl_easy_getinfo(sink.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0) {
      out.reserve(std::min(static_cast<std::size_t>(length), kMaxAnswerBytes));
    }
  }
  out.append(data, n);
  return n;
}

// A body of several pieces, read by libcurl as it sends; it may start over
// when a kept connection turns out closed.
struct Upload {
  const BodyPieces* pieces;
  std::size_t piece = 0;
  std::size_t offset = 0;  // within the piece
};

std::size_t readUpload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& up = *static_cast<Upload*>(user);
  std::size_t room = size * count;
  std::size_t written = 0;
  while (written < room && up.piece < up.pieces->size()) {
    std::string_view piece = (*up.pieces)[up.piece];
    std::size_t n = std::min(room - written, piece.size() - up.offset);
    std::memcpy(buffer + written, piece.data() + up.offset, n);
    written += n;
    up.offset += n;
    if (up.offset == piece.size()) {
      ++up.piece;
      up.offset = 0;
    }
  }
  return written;
}

int seekUpload(void* user, curl_off_t offset, int origin) {
  auto& up = *static_cast<Upload*>(user);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  auto left = static_cast<std::size_t>(offset);
  for (up.piece = 0; up.piece < up.pieces->size(); ++up.piece) {
    std::size_t size = (*up.pieces)[up.piece].size();
    if (left < size) break;
    left -= size;
  }
  up.offset = left;
  return left == 0 || up.piece < up.pieces->size() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

}  // namespace

Transport::Transport(std::chrono::milliseconds timeout) : timeout_(timeout) {}

Transport::~Transport() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* Transport::acquire() {
  curlglue::globalInit();
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void Transport::release(void* handle) {
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdleHandles) {
    idle_.push_back(handle);
  } else {
    curl_easy_cleanup(static_cast<CURL*>(handle));
  }
}

util::Result<HttpResponse> Transport::send(const std::string& method, const std::string& url,
                                           const std::vector<std::string>& headers,
                                           const BodyPieces* body) {
  CURL* h = static_cast<CURL*>(acquire());
  if (!h) return util::Error{"cannot create HTTP handle"};
  curl_easy_reset(h);  // keeps the handle's open connections

  HttpResponse response;
  curlglue::HeaderList list;
  bool hasContentType = false;
  for (const auto& header : headers) {
    list.add(header);
    hasContentType = hasContentType || header.rfind("Content-Type:", 0) == 0;
  }
  list.add("Expect:");  // send bodies at once, without waiting for 100-continue
  if (body && !hasContentType) list.add("Content-Type:");  // no form type by default

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // The path goes out as built: resolving "." or ".." segments would turn an
  // id of ".." into another resource's path.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // the service is on loopback: never a proxy
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  Sink sink{h, &response.body};
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_USERAGENT, curlglue::kUserAgent);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, curlglue::kReceiveBufferBytes);
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  Upload upload{body};
  if (body && body->size() == 1) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->front().size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->front().data());
  } else if (body) {
    std::size_t total = 0;
    for (std::string_view piece : *body) total += piece.size();
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(total));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, readUpload);
    curl_easy_setopt(h, CURLOPT_READDATA, &upload);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, seekUpload);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &upload);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  release(h);
  if (rc != CURLE_OK) return util::Error{curl_easy_strerror(rc)};
  response.status = status;
  return response;
}

}  // namespace api
