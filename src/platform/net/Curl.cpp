// The process's one curl_global_init, behind a once flag so that clients started on several
// threads at once do not race on it (curl_global_init itself is not thread-safe).
#include "platform/net/Curl.h"

#include <curl/curl.h>

#include <mutex>
#include <stdexcept>
#include <string>

namespace qor::net {

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) throw std::runtime_error(std::string("cannot start libcurl: ") + curl_easy_strerror(code));
  });
}

}  // namespace qor::net
