#pragma once

// What every libcurl user in the server shares: one global initialisation,
// the User-Agent, and owners for easy handles and header lists.
#include <curl/curl.h>

#include <memory>
#include <string>
#include <utility>

namespace curlglue {

// The User-Agent of every request the server makes on its own behalf.
inline constexpr const char* kUserAgent = "corvan-mcp/" CORVAN_VERSION;

// libcurl's receive buffer for bodies of a megabyte: four times its default,
// so a body takes a quarter of the reads (loopback delivers up to 64 KiB at a
// time), and each read costs the kernel a clock reading on this kind of VM.
inline constexpr long kReceiveBufferBytes = 64 * 1024;

// Initialises libcurl on the first call, from whichever thread makes it; not
// at start-up, since initialising libcurl (and OpenSSL with it) costs
// milliseconds and memory that an idle server does not need.
void globalInit();

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

// A curl_slist of header lines that frees itself.
class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(HeaderList&& other) noexcept : list_(std::exchange(other.list_, nullptr)) {}
  HeaderList& operator=(HeaderList&&) = delete;
  ~HeaderList() { curl_slist_free_all(list_); }

  // Appends a line; the list stays as it was when libcurl cannot grow it.
  void add(const std::string& line) {
    if (curl_slist* grown = curl_slist_append(list_, line.c_str())) list_ = grown;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

}  // namespace curlglue
