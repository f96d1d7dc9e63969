// The process's one curl_global_init, behind a once flag so that clients started on several
// threads at once do not race on it (curl_global_init itself is not thread-safe), and the capture of
// the server's replies.
#include "platform/net/Curl.h"
#include "platform/net/Http.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/provider.h>

#include <mutex>
#include <stdexcept>
#include <string>

namespace qor::net {

bool LoadLegacyCryptoProviders() {
  // Loading any provider by hand stops OpenSSL from activating the default one by itself, so both
  // are loaded; they stay loaded until the process ends.
  static const bool loaded = [] {
    const bool defaults = OSSL_PROVIDER_load(nullptr, "default") != nullptr;
    const bool legacy = OSSL_PROVIDER_load(nullptr, "legacy") != nullptr;
    ERR_clear_error();  // a missing module must not surface in an unrelated later error text
    return defaults && legacy;
  }();
  return loaded;
}

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    LoadLegacyCryptoProviders();
    const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) throw std::runtime_error(std::string("cannot start libcurl: ") + curl_easy_strerror(code));
  });
}

void ServerReplies::Clear() {
  pending_.clear();
  current_.clear();
  last_.clear();
}

void ServerReplies::Feed(std::string_view bytes) {
  pending_.append(bytes);
  for (std::size_t lf; (lf = pending_.find('\n')) != std::string::npos;) {
    std::string line = pending_.substr(0, lf);
    pending_.erase(0, lf + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    AddLine(line);
  }
}

void ServerReplies::AddLine(const std::string& line) {
  if (!current_.empty()) current_ += ' ';
  current_ += line;
  // A reply ends with a line of its own code followed by a blank, or by nothing ("451 text");
  // after "451-text" every line up to that one belongs to the same reply.
  const bool sameCode = line.size() >= 3 && current_.compare(0, 3, line, 0, 3) == 0;
  if (sameCode && (line.size() == 3 || line[3] == ' ')) {
    // 221 answers the QUIT curl may send after a failure; the reply that explains it came before.
    if (current_.rfind("221", 0) != 0) last_ = std::move(current_);
    current_.clear();
  }
}

namespace {

int OnCurlDebug(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
  if (type == CURLINFO_HEADER_IN) static_cast<ServerReplies*>(user)->Feed(std::string_view(data, size));
  return 0;
}

}  // namespace

void CaptureServerReplies(CURL* handle, ServerReplies* replies) {
  // Verbose only feeds the callback below, which reads the server's lines and prints nothing.
  curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, OnCurlDebug);
  curl_easy_setopt(handle, CURLOPT_DEBUGDATA, replies);
  curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
}

}  // namespace qor::net
