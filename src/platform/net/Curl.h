// What the network clients of this folder (HTTP, SMTP, FTP) share over libcurl: the process's one
// initialisation, and the server's replies read for error texts. Internal to platform/net.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

typedef void CURL;

namespace qor::net {

// Runs curl_global_init once per process, whichever client comes first and from whatever thread;
// throws std::runtime_error ("cannot start libcurl: ...") when it fails, and a later call tries again.
void InitCurlOnce();

// The server's replies as curl reads them (SMTP, FTP), keeping the last complete one, a
// multi-line reply joined into one line. Only what the server sent is seen: never the commands,
// which carry the password. One per transfer, on the transfer's thread.
class ServerReplies {
 public:
  void Clear();
  void Feed(std::string_view bytes);
  std::string Last() const { return current_.empty() ? last_ : current_; }

 private:
  void AddLine(const std::string& line);

  std::string pending_;
  std::string current_;
  std::string last_;
};

// Feeds `replies` with what the server sends on `handle` (verbose mode on, the commands never
// read, nothing printed).
void CaptureServerReplies(CURL* handle, ServerReplies* replies);

}  // namespace qor::net
