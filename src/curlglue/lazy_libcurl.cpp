// libcurl, loaded on first use.
//
// libcurl pulls some thirty shared libraries into the process (OpenSSL,
// GnuTLS, Kerberos, LDAP, libssh2, nghttp2 ...). Loading and relocating them
// at exec time is most of corvan-mcp's start-up time and idle memory, and a
// session that never calls a tool needs none of them. This file defines the
// libcurl functions the server calls; the first call opens libcurl.so.4 with
// dlopen and every call goes on to the real function.
//
// The definitions keep libcurl's exact signatures, so the rest of the code
// includes <curl/curl.h> and calls libcurl as usual. When the library cannot
// be loaded, the constructors return null, the init functions a failure
// code, and the reason is written to standard error once.
#define CURL_DISABLE_TYPECHECK 1  // no macro wrappers around the variadic setters
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <string>

#include "util/log.h"

namespace {

constexpr const char* kLibrary = "libcurl.so.4";

#define LAZYCURL_FUNCTIONS(X) \
  X(curl_global_init)         \
  X(curl_easy_init)           \
  X(curl_easy_cleanup)        \
  X(curl_easy_reset)          \
  X(curl_easy_perform)        \
  X(curl_easy_setopt)         \
  X(curl_easy_getinfo)        \
  X(curl_easy_strerror)       \
  X(curl_free)                \
  X(curl_slist_append)        \
  X(curl_slist_free_all)      \
  X(curl_multi_init)          \
  X(curl_multi_cleanup)       \
  X(curl_multi_add_handle)    \
  X(curl_multi_remove_handle) \
  X(curl_multi_perform)       \
  X(curl_multi_poll)          \
  X(curl_multi_wakeup)        \
  X(curl_multi_info_read)     \
  X(curl_url)                 \
  X(curl_url_cleanup)         \
  X(curl_url_dup)             \
  X(curl_url_get)             \
  X(curl_url_set)             \
  X(curl_url_strerror)

struct Library {
#define LAZYCURL_FIELD(name) decltype(&::name) name = nullptr;
  LAZYCURL_FUNCTIONS(LAZYCURL_FIELD)
#undef LAZYCURL_FIELD
  bool loaded = false;

  Library() {
    // Kept open for the life of the process: handles outlive any scope here.
    void* handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      fail(dlerror());
      return;
    }
    bool complete = true;
#define LAZYCURL_RESOLVE(field)                                     \
  field = reinterpret_cast<decltype(field)>(dlsym(handle, #field)); \
  if (!field) {                                                     \
    complete = false;                                               \
    fail(std::string(kLibrary) + " is too old: it has no " #field); \
  }
    LAZYCURL_FUNCTIONS(LAZYCURL_RESOLVE)
#undef LAZYCURL_RESOLVE
    loaded = complete;
  }

  static void fail(const std::string& why) {
    util::logLine("cannot load libcurl, HTTP requests will fail: " + why);
  }
};

// Opened once, by whichever thread gets here first.
const Library& lib() {
  static const Library library;
  return library;
}

// Newer libcurl takes const URL handles in some functions; the definitions
// below follow whichever header they are built against.
template <class F>
struct FirstParameter;
template <class R, class A, class... Rest>
struct FirstParameter<R (*)(A, Rest...)> {
  using type = A;
};
using UrlDupIn = FirstParameter<decltype(&::curl_url_dup)>::type;
using UrlGetIn = FirstParameter<decltype(&::curl_url_get)>::type;

}  // namespace

// The variadic setters take an enum as their last named parameter, as
// libcurl declares them; clang calls va_start on a promoted type undefined.
// The enums are int-sized, and every ABI we build for passes them as an int.
#ifdef __clang__
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" {

CURLcode curl_global_init(long flags) {
  return lib().loaded ? lib().curl_global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
  return lib().loaded ? lib().curl_easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* curl) {
  if (curl) lib().curl_easy_cleanup(curl);
}

void curl_easy_reset(CURL* curl) {
  if (curl) lib().curl_easy_reset(curl);
}

CURLcode curl_easy_perform(CURL* curl) {
  return curl ? lib().curl_easy_perform(curl) : CURLE_BAD_FUNCTION_ARGUMENT;
}

// libcurl's setter takes one argument after the option, whose type the
// option's number range tells, the same way libcurl itself reads it.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  if (!curl) return CURLE_BAD_FUNCTION_ARGUMENT;
  auto set = lib().curl_easy_setopt;
  va_list args;
  va_start(args, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = set(curl, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = set(curl, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    // Every callback travels as a plain function pointer; libcurl casts it
    // back to the option's own callback type.
    rc = set(curl, option, va_arg(args, void (*)(void)));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = set(curl, option, va_arg(args, curl_off_t));
  } else {
    rc = set(curl, option, va_arg(args, void*));
  }
  va_end(args);
  return rc;
}

// Every piece of information is written through one pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  if (!curl) return CURLE_BAD_FUNCTION_ARGUMENT;
  va_list args;
  va_start(args, info);
  CURLcode rc = lib().curl_easy_getinfo(curl, info, va_arg(args, void*));
  va_end(args);
  return rc;
}

const char* curl_easy_strerror(CURLcode code) {
  return lib().loaded ? lib().curl_easy_strerror(code) : "libcurl could not be loaded";
}

void curl_free(void* p) {
  if (p) lib().curl_free(p);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return lib().loaded ? lib().curl_slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (list) lib().curl_slist_free_all(list);
}

CURLM* curl_multi_init(void) {
  return lib().loaded ? lib().curl_multi_init() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  return multi ? lib().curl_multi_cleanup(multi) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* curl) {
  return multi ? lib().curl_multi_add_handle(multi, curl) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* curl) {
  return multi ? lib().curl_multi_remove_handle(multi, curl) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  return multi ? lib().curl_multi_perform(multi, running) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd fds[], unsigned count, int timeoutMs,
                          int* ready) {
  return multi ? lib().curl_multi_poll(multi, fds, count, timeoutMs, ready) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  return multi ? lib().curl_multi_wakeup(multi) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  return multi ? lib().curl_multi_info_read(multi, left) : nullptr;
}

CURLU* curl_url(void) {
  return lib().loaded ? lib().curl_url() : nullptr;
}

void curl_url_cleanup(CURLU* url) {
  if (url) lib().curl_url_cleanup(url);
}

CURLU* curl_url_dup(UrlDupIn url) {
  return url ? lib().curl_url_dup(url) : nullptr;
}

CURLUcode curl_url_get(UrlGetIn url, CURLUPart part, char** out, unsigned flags) {
  return url ? lib().curl_url_get(url, part, out, flags) : CURLUE_BAD_HANDLE;
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* text, unsigned flags) {
  return url ? lib().curl_url_set(url, part, text, flags) : CURLUE_BAD_HANDLE;
}

const char* curl_url_strerror(CURLUcode code) {
  return lib().loaded ? lib().curl_url_strerror(code) : "libcurl could not be loaded";
}

}  // extern "C"
