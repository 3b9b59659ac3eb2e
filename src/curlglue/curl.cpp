/*
 * Runs curl_global_init exactly once, thread-safely, through a function-local static.
 */
#include "curlglue/curl.h"

namespace curlglue {

void globalInit() {
  static const CURLcode once = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)once;
}

}  // namespace curlglue
