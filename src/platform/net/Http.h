// HTTP(S) requests over libcurl for the workers that talk to outside services: an optional proxy
// with Basic credentials, TLS verification always on (a CA file may replace the system's bundle),
// an optional PKCS#12 client certificate, a cookie jar per client, redirects only when asked,
// gzip/deflate/br answers decoded, bounded connect and transfer times. One client is used by one
// thread at a time; separate clients may run on separate threads.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qor::net {

struct HttpProxy {
  std::string host;      // empty: no proxy
  int port = 0;
  std::string user;      // Basic credentials; empty: none
  std::string password;  // never logged, never in an error text
};

struct HttpClientSettings {
  HttpProxy proxy;
  std::string caFile;               // trusted CAs for https; empty: the system's bundle
  std::string clientCertificate;    // PKCS#12 file; empty: none
  std::string clientCertificatePassword;
  bool followRedirects = false;
  std::chrono::seconds connectTimeout{30};
  std::chrono::seconds transferTimeout{120};
  std::string userAgent = "servidorqor";
};

struct HttpRequest {
  std::string method = "GET";  // GET, POST, PUT, DELETE, ...
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value
  std::string body;
};

struct HttpResponse {
  long status = 0;
  std::string reason;  // the final status line's text after the code ("OK"); empty over HTTP/2
  std::vector<std::pair<std::string, std::string>> headers;  // of the final response, in order
  std::string body;                                          // decoded (gzip, deflate, br)

  // The first header of that name (letter case ignored), or "".
  std::string Header(std::string_view name) const;
};

// A request that got no answer (connection, TLS, time-out, a proxy that refused the tunnel to an
// https server), or an answer whose status the caller refuses: what() holds curl's text or
// "HTTP <status>: <the server's text>", never a password.
class HttpError : public std::runtime_error {
 public:
  HttpError(const std::string& message, long status, std::string body)
      : std::runtime_error(message), status_(status), body_(std::move(body)) {}
  // 0 when there was no answer; the proxy's status (407, ...) when it refused the tunnel.
  long Status() const { return status_; }
  const std::string& Body() const { return body_; }

 private:
  long status_;
  std::string body_;
};

// Makes OpenSSL's legacy algorithms (RC2, DES, 3DES) usable beside its default ones, once per
// process, so that PKCS#12 files exported by older tools open, both for curl (which parses client
// certificates in OpenSSL's default context) and for code of ours that reads them. Every
// HttpClient calls it. Never throws; false when the legacy provider could not be loaded (modern
// files still open).
bool LoadLegacyCryptoProviders();

class HttpClient {
 public:
  explicit HttpClient(HttpClientSettings settings = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and returns the answer whatever its status; throws HttpError only when
  // there is no answer, or before sending when the method or a header name is not a plain token or
  // a header value holds a line break (either could forge more headers). An empty header value is
  // sent as such. Cookies the server sets are sent back on later requests of this client, over
  // the same connection while the server keeps it open.
  HttpResponse Send(const HttpRequest& request);
  // The same, but an answer outside 200..299 throws HttpError with the status and the server's
  // text (the body, cut to 2,000 characters).
  HttpResponse SendChecked(const HttpRequest& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qor::net
