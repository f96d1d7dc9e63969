// The HTTP transport: REST calls under /datasnap/rest/<Class>/<Method>[/<arg>...], sessions named
// by "Pragma: dssession=<token>", logins by HTTP Basic credentials.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "platform/os/Base64.h"
#include "platform/rpc/Server.h"
#include "platform/rpc/Transports.h"

namespace qor::rpc {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr auto kIdleTimeout = std::chrono::minutes(5);  // an idle keep-alive connection, or a write, ends
constexpr std::string_view kRestPrefix = "/datasnap/rest/";
constexpr std::string_view kCachePrefix = "/datasnap/cache/";

std::string UrlDecode(std::string_view s, bool& ok) {
  std::string out;
  ok = true;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      if (i + 2 >= s.size()) {
        ok = false;
        return out;
      }
      const int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) {
        ok = false;
        return out;
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// "dssession=<token>" from a Pragma header that may hold other directives too.
std::string SessionToken(std::string_view pragma) {
  constexpr std::string_view key = "dssession=";
  const auto at = pragma.find(key);
  if (at == std::string_view::npos) return {};
  std::string_view rest = pragma.substr(at + key.size());
  const auto end = rest.find_first_of(", ;");
  return std::string(rest.substr(0, end));
}

bool BasicCredentials(std::string_view header, std::string& user, std::string& password) {
  constexpr std::string_view scheme = "Basic ";
  if (header.size() <= scheme.size() || !beast::iequals(header.substr(0, scheme.size()), scheme)) return false;
  auto decoded = os::Base64Decode(header.substr(scheme.size()));
  if (!decoded) return false;
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) return false;
  user = decoded->substr(0, colon);
  password = decoded->substr(colon + 1);
  return true;
}

tcp::socket& Lowest(beast::tcp_stream& s) { return s.socket(); }
tcp::socket& Lowest(beast::ssl_stream<beast::tcp_stream>& s) { return beast::get_lowest_layer(s).socket(); }

template <class Stream>
class HttpConnection : public Closable, public std::enable_shared_from_this<HttpConnection<Stream>> {
 public:
  HttpConnection(Server& server, Stream stream) : server_(server), stream_(std::move(stream)) {}

  void Start() {
    auto self = this->shared_from_this();
    beast::get_lowest_layer(stream_).expires_after(kIdleTimeout);
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      Read();
    } else {
      stream_.async_handshake(asio::ssl::stream_base::server, [self](const error_code& ec) {
        if (ec) return self->Close();
        self->Read();
      });
    }
  }

  void CloseFromServer() override {
    asio::post(Lowest(stream_).get_executor(), [self = this->shared_from_this()] { self->Close(); });
  }

 private:
  using Request = http::request<http::string_body>;
  using Response = http::response<http::string_body>;

  void Read() {
    parser_.emplace();
    parser_->body_limit(server_.Config().maxFrameBytes);
    beast::get_lowest_layer(stream_).expires_after(kIdleTimeout);
    auto self = this->shared_from_this();
    http::async_read(stream_, buffer_, *parser_, [self](const error_code& ec, std::size_t) {
      if (ec == http::error::body_limit) {
        return self->Respond(http::status::payload_too_large, ErrorObject("Request body exceeds the maximum size"), "",
                             false);
      }
      if (ec) return self->Close();
      self->Handle(self->parser_->release());
    });
  }

  void Handle(Request req) {
    keepAlive_ = req.keep_alive();
    version_ = req.version();
    std::string_view target(req.target().data(), req.target().size());
    target = target.substr(0, target.find('?'));
    if (target.rfind(kCachePrefix, 0) == 0)
      return Respond(http::status::not_found, ErrorObject("Nothing is cached"));
    if (target.rfind(kRestPrefix, 0) != 0)
      return Respond(http::status::not_found, ErrorObject(fmt::format("Not found: {}", target)));
    if (req.method() != http::verb::get && req.method() != http::verb::post)
      return Respond(http::status::method_not_allowed, ErrorObject("Only GET and POST are served"));

    std::vector<std::string> parts;
    std::string_view rest = target.substr(kRestPrefix.size());
    while (!rest.empty()) {
      const auto slash = rest.find('/');
      bool ok = true;
      parts.push_back(UrlDecode(rest.substr(0, slash), ok));
      if (!ok) return Respond(http::status::bad_request, ErrorObject("Malformed URL escape"));
      if (slash == std::string_view::npos) break;
      rest = rest.substr(slash + 1);
    }
    if (parts.size() < 2 || parts[0].empty() || parts[1].empty())
      return Respond(http::status::not_found, ErrorObject("A call is /datasnap/rest/<Class>/<Method>[/<arg>...]"));
    json::array params;
    for (std::size_t i = 2; i < parts.size(); ++i) params.emplace_back(parts[i]);
    if (req.method() == http::verb::post && !req.body().empty()) {
      error_code ec;
      json::value body = json::parse(req.body(), ec);
      if (ec || !body.is_array())
        return Respond(http::status::bad_request, ErrorObject("The body must be a JSON array of parameters"));
      for (auto& v : body.as_array()) params.push_back(std::move(v));
    }

    const std::string token = SessionToken(std::string_view(req[http::field::pragma]));
    std::shared_ptr<Session> session = token.empty() ? nullptr : server_.FindHttpSession(token);
    if (session) return Call(session, std::move(parts[0]), std::move(parts[1]), std::move(params));

    LoginRequest login;
    login.transport = Transport::Http;
    if (!BasicCredentials(std::string_view(req[http::field::authorization]), login.user, login.password))
      return Unauthorized(token.empty() ? "Authentication failed" : "Session expired");
    const std::pair<const char*, const char*> headers[] = {{"X-Client-CurrentUser", "client_currentuser"},
                                                           {"X-Client-Computer", "client_computer"},
                                                           {"X-Client-IP", "client_ip"}};
    for (const auto& [header, property] : headers)
      if (auto it = req.find(header); it != req.end()) login.properties[property] = std::string(it->value());
    auto self = this->shared_from_this();
    asio::post(server_.WorkerExecutor(), [self, login = std::move(login), cls = std::move(parts[0]),
                                          method = std::move(parts[1]), params = std::move(params)]() mutable {
      std::shared_ptr<Session> s;
      std::string error;
      try {
        s = self->server_.OpenSession(login);
      } catch (const std::exception& e) {
        error = e.what();
      }
      asio::post(Lowest(self->stream_).get_executor(), [self, s, error, cls = std::move(cls),
                                                        method = std::move(method), params = std::move(params)]() mutable {
        if (!error.empty()) return self->Respond(http::status::internal_server_error, ErrorObject(error));
        if (!s) return self->Unauthorized("Authentication failed");
        self->Call(s, std::move(cls), std::move(method), std::move(params));
      });
    });
  }

  // Every answer names its session, so a client may pick the token up from any of them.
  void Call(const std::shared_ptr<Session>& session, std::string cls, std::string method, json::array params) {
    ++session->callsRunning;
    auto self = this->shared_from_this();
    asio::post(session->Executor(), [self, session, cls = std::move(cls), method = std::move(method),
                                     params = std::move(params)] {
      http::status status = http::status::ok;
      std::string body;
      if (session->ended) {
        status = http::status::unauthorized;
        body = ErrorObject("Session expired");
      } else {
        CurrentSessionScope scope(session.get());
        try {
          body = "{\"result\":";
          self->server_.Invoke(*session, cls, method, params, body);
          body += '}';
        } catch (const std::exception& e) {
          status = http::status::internal_server_error;
          body = ErrorObject(e.what());
        }
      }
      session->lastUsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
      --session->callsRunning;
      const auto expires = self->server_.Config().httpSessionTimeout.count();
      std::string pragma = "dssession=" + session->httpToken + ",dssessionexpires=" + std::to_string(expires);
      asio::post(Lowest(self->stream_).get_executor(),
                 [self, status, body = std::move(body), pragma = std::move(pragma)] {
                   self->Respond(status, body, pragma);
                 });
    });
  }

  void Unauthorized(const std::string& text) {
    Response res{http::status::unauthorized, version_};
    res.set(http::field::www_authenticate, "Basic realm=\"servidorqor\"");
    Finish(std::move(res), ErrorObject(text), "", keepAlive_);
  }

  void Respond(http::status status, std::string body, const std::string& pragma = "", bool keepAlive = true) {
    Response res{status, version_};
    Finish(std::move(res), std::move(body), pragma, keepAlive && keepAlive_);
  }

  void Finish(Response res, std::string body, const std::string& pragma, bool keepAlive) {
    res.set(http::field::server, "servidorqor");
    res.set(http::field::content_type, "application/json; charset=utf-8");
    if (!pragma.empty()) res.set(http::field::pragma, pragma);
    res.keep_alive(keepAlive);
    res.body() = std::move(body);
    res.prepare_payload();
    response_ = std::make_shared<Response>(std::move(res));
    // The deadline of the read that preceded a long call must not cut its answer short.
    beast::get_lowest_layer(stream_).expires_after(kIdleTimeout);
    auto self = this->shared_from_this();
    http::async_write(stream_, *response_, [self, keepAlive](const error_code& ec, std::size_t) {
      self->response_.reset();
      if (ec || !keepAlive) return self->Close();
      self->Read();
    });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;  // the peer may already be gone
    Lowest(stream_).shutdown(tcp::socket::shutdown_both, ignored);
    Lowest(stream_).close(ignored);
  }

  Server& server_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<Response> response_;
  bool keepAlive_ = true;
  unsigned version_ = 11;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<Listener> StartHttpListener(Server& server, asio::io_context& io, asio::ssl::context* tls) {
  auto open = [&server, tls](tcp::socket socket) -> std::shared_ptr<Closable> {
    if (tls) {
      auto conn = std::make_shared<HttpConnection<beast::ssl_stream<beast::tcp_stream>>>(
          server, beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *tls));
      conn->Start();
      return conn;
    }
    auto conn = std::make_shared<HttpConnection<beast::tcp_stream>>(server, beast::tcp_stream(std::move(socket)));
    conn->Start();
    return conn;
  };
  return std::make_unique<AcceptingListener>(server, io, server.Config().httpPort, "http", std::move(open));
}

}  // namespace qor::rpc
