// One REST session over one HTTP/1.1 keep-alive connection: the first request logs in with Basic
// credentials, the later ones carry the session's pragma, as a browser-side client would.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qor::bench {

class RestSession {
 public:
  RestSession(const std::string& host, std::uint16_t port, const std::string& user, const std::string& password);
  ~RestSession();
  RestSession(const RestSession&) = delete;
  RestSession& operator=(const RestSession&) = delete;

  // GET /datasnap/rest/<target>; returns the body of a 200 answer, throws otherwise.
  std::string Get(const std::string& target);
  // GET of one of the server's own pages (/metrics, /console/...), with the Basic credentials on
  // every request as a browser or a metrics scraper sends them; the body of a 200 answer.
  std::string GetPage(const std::string& path);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qor::bench
