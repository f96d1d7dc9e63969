// HTTP(S) requests over one reusable curl easy handle per client: every option applied afresh on
// each request (curl_easy_reset keeps the live connections and the cookie jar), the answer's final
// headers and decoded body collected, failures turned into HttpError without any secret in them.
#include "platform/net/Http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <string_view>

#include "platform/net/Curl.h"

namespace qor::net {
namespace {

constexpr long kMaxRedirects = 5;
constexpr std::size_t kMaxErrorBodyCharacters = 2000;
constexpr std::string_view kHidden = "***";

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

bool IsToken(std::string_view text) {
  static constexpr std::string_view kTokenSymbols = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || kTokenSymbols.find(c) != std::string_view::npos;
  });
}

// The first `limit` characters of UTF-8 text (a character never split); other bytes count one each.
std::string FirstCharacters(const std::string& text, std::size_t limit) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (characters == limit) return text.substr(0, i);
    ++characters;
  }
  return text;
}

// The answer as it arrives. A new status line (an interim 100, a redirect being followed, the
// proxy's reply to CONNECT) starts the answer over, so only the final one is kept.
struct Reception {
  HttpResponse response;

  void HeaderLine(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      response.headers.clear();
      response.body.clear();
      // "HTTP/1.1 200 OK": the text after the code, when the status line has one.
      const std::size_t code = line.find(' ');
      const std::size_t text = code == std::string_view::npos ? code : line.find(' ', code + 1);
      response.reason = text == std::string_view::npos ? std::string() : std::string(Trimmed(line.substr(text + 1)));
      return;
    }
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {  // obsolete folding
      if (!response.headers.empty()) {
        auto& value = response.headers.back().second;
        value += ' ';
        value += Trimmed(line);
      }
      return;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;  // the blank line that ends the headers
    response.headers.emplace_back(std::string(Trimmed(line.substr(0, colon))),
                                  std::string(Trimmed(line.substr(colon + 1))));
  }
};

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<Reception*>(user)->HeaderLine(std::string_view(data, size * count));
  return size * count;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<Reception*>(user)->response.body.append(data, size * count);
  return size * count;
}

long Seconds(std::chrono::seconds value) {
  // curl reads 0 as "no limit": every wait here stays bounded.
  return static_cast<long>(std::max<std::chrono::seconds::rep>(1, value.count()));
}

std::string ProxyUrl(const HttpProxy& proxy) {
  const bool ipv6 = proxy.host.find(':') != std::string::npos && proxy.host.front() != '[';
  return "http://" + (ipv6 ? "[" + proxy.host + "]" : proxy.host) + ":" + std::to_string(proxy.port);
}

class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list_); }

  void Add(const std::string& line) {
    curl_slist* grown = curl_slist_append(list_, line.c_str());
    if (grown == nullptr) throw HttpError("out of memory listing the request headers", 0, "");
    list_ = grown;
  }
  curl_slist* Get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// The caller's headers as curl takes them; a line break in a name or value would let it forge
// further headers, so such a header is refused.
void AddRequestHeaders(const HttpRequest& request, HeaderList& list) {
  bool expectGiven = false;
  for (const auto& [name, value] : request.headers) {
    if (!IsToken(name) || value.find_first_of("\r\n") != std::string::npos) {
      throw HttpError("invalid request header \"" + name.substr(0, name.find_first_of("\r\n")) + "\"", 0, "");
    }
    if (EqualsIgnoringCase(name, "Expect")) expectGiven = true;
    // "Name:" alone would make curl drop the header; "Name;" is its spelling of an empty value.
    list.Add(value.empty() ? name + ";" : name + ": " + value);
  }
  // A large body would otherwise wait for a "100 Continue" that plain servers never send.
  if (!expectGiven) list.Add("Expect:");
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoringCase(key, name)) return value;
  }
  return "";
}

struct HttpClient::Impl {
  HttpClientSettings settings;
  CURL* curl = nullptr;
  char errorBuffer[CURL_ERROR_SIZE] = {};

  ~Impl() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }

  // Curl's text with the secrets blanked out, should any version ever quote them.
  std::string Sanitized(std::string text) const {
    for (const std::string* secret : {&settings.proxy.password, &settings.clientCertificatePassword}) {
      if (secret->empty()) continue;
      for (std::size_t at; (at = text.find(*secret)) != std::string::npos;) text.replace(at, secret->size(), kHidden);
    }
    return text;
  }

  void Set(CURLoption option, auto value) {
    const CURLcode code = curl_easy_setopt(curl, option, value);
    if (code != CURLE_OK) {
      throw HttpError(Sanitized(std::string("cannot set up the HTTP request: ") + curl_easy_strerror(code)), 0, "");
    }
  }

  void ApplySettings() {
    Set(CURLOPT_NOSIGNAL, 1L);
    Set(CURLOPT_ERRORBUFFER, errorBuffer);
    Set(CURLOPT_VERBOSE, 0L);
    Set(CURLOPT_PROTOCOLS_STR, "http,https");  // redirects included: never file://, ftp:// and the like
    Set(CURLOPT_COOKIEFILE, "");  // the in-memory jar this handle keeps across requests
    Set(CURLOPT_ACCEPT_ENCODING, "");
    Set(CURLOPT_CONNECTTIMEOUT, Seconds(settings.connectTimeout));
    Set(CURLOPT_TIMEOUT, Seconds(settings.transferTimeout));
    Set(CURLOPT_USERAGENT, settings.userAgent.c_str());
    Set(CURLOPT_SSL_VERIFYPEER, 1L);
    Set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings.caFile.empty()) Set(CURLOPT_CAINFO, settings.caFile.c_str());
    if (!settings.clientCertificate.empty()) {
      Set(CURLOPT_SSLCERTTYPE, "P12");
      Set(CURLOPT_SSLCERT, settings.clientCertificate.c_str());
      Set(CURLOPT_KEYPASSWD, settings.clientCertificatePassword.c_str());
    }
    if (settings.proxy.host.empty()) {
      Set(CURLOPT_PROXY, "");  // neither the http_proxy nor the https_proxy of the environment
    } else {
      Set(CURLOPT_PROXY, ProxyUrl(settings.proxy).c_str());
      Set(CURLOPT_NOPROXY, "");  // the configured proxy serves every host, whatever no_proxy says
      if (!settings.proxy.user.empty()) {
        Set(CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_BASIC));
        Set(CURLOPT_PROXYUSERNAME, settings.proxy.user.c_str());
        Set(CURLOPT_PROXYPASSWORD, settings.proxy.password.c_str());
      }
    }
    if (settings.followRedirects) {
      Set(CURLOPT_FOLLOWLOCATION, 1L);
      Set(CURLOPT_MAXREDIRS, kMaxRedirects);
    }
  }

  void ApplyMethod(const HttpRequest& request) {
    if (!IsToken(request.method)) {
      throw HttpError("invalid HTTP method \"" + request.method.substr(0, request.method.find_first_of("\r\n")) + "\"", 0,
                      "");
    }
    if (request.method == "GET" && request.body.empty()) return Set(CURLOPT_HTTPGET, 1L);
    if (request.method == "HEAD") return Set(CURLOPT_NOBODY, 1L);
    const bool sendsBody = !request.body.empty() || request.method == "POST" || request.method == "PUT" ||
                           request.method == "PATCH";
    if (sendsBody) {
      Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      Set(CURLOPT_POSTFIELDS, request.body.data());
    }
    if (request.method != "POST") Set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  // No answer: curl's text, and the proxy's status when it refused to open a tunnel.
  [[noreturn]] void Fail(CURLcode code) {
    std::string what = errorBuffer[0] != '\0' ? std::string(errorBuffer) : std::string(curl_easy_strerror(code));
    long proxyStatus = 0;
    if (curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &proxyStatus) != CURLE_OK || proxyStatus < 300) {
      proxyStatus = 0;
    }
    throw HttpError(Sanitized(std::move(what)), proxyStatus, "");
  }
};

HttpClient::HttpClient(HttpClientSettings settings) : impl_(std::make_unique<Impl>()) {
  impl_->settings = std::move(settings);
  try {
    InitCurlOnce();
  } catch (const std::runtime_error& error) {
    throw HttpError(error.what(), 0, "");  // callers handle one kind of failure
  }
  impl_->curl = curl_easy_init();
  if (impl_->curl == nullptr) throw HttpError("cannot create a curl handle", 0, "");
}

HttpClient::~HttpClient() = default;

HttpResponse HttpClient::Send(const HttpRequest& request) {
  Impl& impl = *impl_;
  curl_easy_reset(impl.curl);
  impl.errorBuffer[0] = '\0';
  Reception reception;
  HeaderList headers;
  AddRequestHeaders(request, headers);

  impl.ApplySettings();
  impl.Set(CURLOPT_URL, request.url.c_str());
  impl.ApplyMethod(request);
  impl.Set(CURLOPT_HTTPHEADER, headers.Get());
  impl.Set(CURLOPT_HEADERFUNCTION, OnHeader);
  impl.Set(CURLOPT_HEADERDATA, &reception);
  impl.Set(CURLOPT_WRITEFUNCTION, OnBody);
  impl.Set(CURLOPT_WRITEDATA, &reception);

  const CURLcode code = curl_easy_perform(impl.curl);
  // Nothing of this request's stack may stay reachable from the handle once it returns.
  curl_easy_setopt(impl.curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(impl.curl, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(impl.curl, CURLOPT_WRITEDATA, nullptr);
  if (code != CURLE_OK) impl.Fail(code);
  curl_easy_getinfo(impl.curl, CURLINFO_RESPONSE_CODE, &reception.response.status);
  return std::move(reception.response);
}

HttpResponse HttpClient::SendChecked(const HttpRequest& request) {
  HttpResponse response = Send(request);
  if (response.status >= 200 && response.status <= 299) return response;
  std::string message = "HTTP " + std::to_string(response.status) + ": " +
                        FirstCharacters(response.body, kMaxErrorBodyCharacters);
  throw HttpError(message, response.status, std::move(response.body));
}

}  // namespace qor::net
