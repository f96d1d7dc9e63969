// The HTTP transport: REST calls under /datasnap/rest/<Class>/<Method>[/<arg>...], sessions named
// by "Pragma: dssession=<token>", logins by HTTP Basic credentials; and the pages the server's
// hooks add outside /datasnap/ (a status console, metrics, a health check).
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include "platform/os/Base64.h"
#include "platform/rpc/Compression.h"
#include "platform/rpc/Frames.h"
#include "platform/rpc/Server.h"
#include "platform/rpc/Transports.h"
#include "platform/rpc/Values.h"

namespace qor::rpc {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Reset before every read, handshake and write, so it bounds each step separately, not the whole
// connection.
constexpr auto kIdleTimeout = std::chrono::minutes(5);  // an idle keep-alive connection, or a write, ends
// Requests under this prefix are answered 404 at once, before any page, session or login handling.
constexpr std::string_view kCachePrefix = "/datasnap/cache/";
// Paths under this prefix are never looked up as pages, so a page cannot shadow a REST call.
constexpr std::string_view kRestContext = "/datasnap/";  // never a page's

// "dssession=<token>" from a Pragma header that may hold other directives too.
std::string SessionToken(std::string_view pragma) {
  constexpr std::string_view key = "dssession=";
  // Example: "no-cache, dssession=ABC,dssessionexpires=300" gives "ABC"; the token ends at the
  // first comma, space or semicolon.
  const auto at = pragma.find(key);
  if (at == std::string_view::npos) return {};
  std::string_view rest = pragma.substr(at + key.size());
  const auto end = rest.find_first_of(", ;");
  return std::string(rest.substr(0, end));
}

bool BasicCredentials(std::string_view header, std::string& user, std::string& password) {
  constexpr std::string_view scheme = "Basic ";
  // The scheme name is matched in any case and must be followed by at least one character.
  if (header.size() <= scheme.size() || !beast::iequals(header.substr(0, scheme.size()), scheme)) return false;
  auto decoded = os::Base64Decode(header.substr(scheme.size()));
  if (!decoded) return false;
  // The split is at the first colon, so a decoded "user:pa:ss" gives user "user" and password
  // "pa:ss"; no colon at all is refused.
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) return false;
  user = decoded->substr(0, colon);
  password = decoded->substr(colon + 1);
  return true;
}

// What a call's failure answers: a class or method that does not exist is a path that names
// nothing; arguments that do not fit the method are the request's fault; anything else failed
// while the call ran.
http::status StatusOf(CallErrorKind kind) {
  switch (kind) {
    case CallErrorKind::NotFound: return http::status::not_found;
    case CallErrorKind::BadRequest: return http::status::bad_request;
    case CallErrorKind::Failed: break;
  }
  return http::status::internal_server_error;
}

// An answer's body as sent: gzipped when it is long enough, the request allows it and it shrinks.
// Every long answer names Accept-Encoding in Vary, gzipped or not: its form depends on that header.
struct EncodedBody {
  std::string bytes;
  bool gzip = false;
  bool vary = false;
};

// Runs on the thread that made the answer, not on the one that moves bytes.
EncodedBody Encode(std::string body, bool acceptsGzip, const ServerConfig& config) {
  EncodedBody out;
  // Vary depends only on size, not on what the client accepts. With a minimum of 1024, a 2000-byte
  // body gets Vary whether or not it is gzipped, while a 500-byte body gets neither; a minimum of
  // 0 turns both off.
  out.vary = config.compressionMinBytes > 0 && body.size() >= config.compressionMinBytes;
  if (out.vary && acceptsGzip) {
    try {
      // DeflateIfSmaller returns nothing when gzip does not shrink the body, and the plain body is
      // then sent.
      if (auto gzipped = DeflateIfSmaller(body, config.compressionLevel, Wrapper::Gzip)) {
        out.bytes = std::move(*gzipped);
        out.gzip = true;
        return out;
      }
    } catch (const std::exception&) {
      // Out of memory for the gzipped copy: the answer still goes, as it is.
    }
  }
  out.bytes = std::move(body);
  return out;
}

template <class Response>
void SetEncoding(Response& res, const EncodedBody& body) {
  if (body.vary) res.set(http::field::vary, "Accept-Encoding");
  if (body.gzip) res.set(http::field::content_encoding, "gzip");
}

// Both overloads reach the raw TCP socket, so the connection code addresses plain and TLS streams
// the same way.
tcp::socket& Lowest(beast::tcp_stream& s) { return s.socket(); }
tcp::socket& Lowest(beast::ssl_stream<beast::tcp_stream>& s) { return beast::get_lowest_layer(s).socket(); }

// A request the parser refused for its form (not a closed or timed-out connection).
bool Malformed(const error_code& ec) {
  // Errors from the HTTP parser's category count as malformed, except end_of_stream and
  // partial_message, which mean the peer closed or stopped mid-request.
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// One keep-alive connection serving one request at a time: header read, optional login, body read,
// call or page, write, then the next read. Each asynchronous step captures a shared pointer to the
// connection to keep it alive. Work finished on other threads (login, the session's queue, page
// work) is posted back to the socket's executor before it touches the stream or the parser.
template <class Stream>
class HttpConnection : public Closable, public std::enable_shared_from_this<HttpConnection<Stream>> {
 public:
  HttpConnection(Server& server, Stream stream, std::shared_ptr<void> admitted)
      : server_(server), stream_(std::move(stream)), admitted_(std::move(admitted)) {}

  void Start() {
    auto self = this->shared_from_this();
    error_code ec;
    // The peer address is recorded only when the socket can report it; otherwise it stays empty.
    const auto remote = Lowest(stream_).remote_endpoint(ec);
    if (!ec) peer_ = remote.address().to_string();
    // The deadline is set before the TLS handshake too, so a stalled handshake is also cut off.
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
    // Posted so that Close runs on the connection's own executor, alongside its handlers, rather
    // than on the server's calling thread.
    asio::post(Lowest(stream_).get_executor(), [self = this->shared_from_this()] { self->Close(); });
  }

 private:
  using Response = http::response<http::string_body>;

  // The header first: who is asking is settled before a byte of the body is read.
  void Read() {
    // A fresh parser for each request; its body limit is the same maxFrameBytes that bounds TCP
    // frames.
    parser_.emplace();
    parser_->body_limit(server_.Config().maxFrameBytes);
    beast::get_lowest_layer(stream_).expires_after(kIdleTimeout);
    auto self = this->shared_from_this();
    // Only the header is read here, so authentication and routing are decided before the body is
    // accepted.
    http::async_read_header(stream_, buffer_, *parser_, [self](const error_code& ec, std::size_t) {
      if (ec && Malformed(ec)) {
        // After a malformed request the stream cannot be trusted to be at a request boundary, so
        // the 400 also closes the connection.
        self->keepAlive_ = false;
        return self->Respond(http::status::bad_request, ErrorObject("Malformed HTTP request"));
      }
      if (ec) return self->Close();
      self->OnHeader();
    });
  }

  void OnHeader() {
    const auto& req = parser_->get();
    // Keep-alive and version come from the request and are reused by every response built for it.
    keepAlive_ = req.keep_alive();
    version_ = req.version();
    const std::string_view target(req.target().data(), req.target().size());
    if (target.substr(0, kCachePrefix.size()) == kCachePrefix)
      return Respond(http::status::not_found, ErrorObject("Nothing is cached"));
    // Outside the REST contexts, a page of the server's own when one serves the path.
    const std::string_view path = target.substr(0, target.find('?'));
    const Page* page = path.substr(0, kRestContext.size()) == kRestContext ? nullptr : server_.FindPage(path);
    if (page) {
      // The query is everything after the '?'. "/metrics?x=1" gives "x=1"; for "/metrics", min(8,
      // 9) is 8, which gives an empty query.
      const std::string_view query = target.substr(std::min(target.size(), path.size() + 1));
      return ServePage(*page, PageRequest{std::string(path), std::string(query)});
    }
    // Pages are matched before this check, so they apply their own method rule (GET only).
    if (req.method() != http::verb::get && req.method() != http::verb::post) {
      Response res{http::status::method_not_allowed, version_};
      res.set(http::field::allow, "GET, POST");
      return Finish(std::move(res), ErrorObject("Only GET and POST are served"), "");
    }
    RestTarget call = ParseRestTarget(target);
    if (!call.error.empty())
      return Respond(call.notFound ? http::status::not_found : http::status::bad_request, ErrorObject(call.error));

    const std::string token = SessionToken(std::string_view(req[http::field::pragma]));
    // A live session token skips the credentials entirely; the Authorization header is not read in
    // that case.
    if (auto session = token.empty() ? nullptr : server_.FindHttpSession(token))
      return ReadBodyAndCall(std::move(session), std::move(call));

    LoginRequest login;
    login.transport = Transport::Http;
    login.peerAddress = peer_;
    // Without valid credentials, a request with no token reads "Authentication failed" and one
    // whose token matched no session reads "Session expired".
    if (!BasicCredentials(std::string_view(req[http::field::authorization]), login.user, login.password))
      return Unauthorized(token.empty() ? "Authentication failed" : "Session expired");
    const std::pair<const char*, const char*> headers[] = {{"X-Client-CurrentUser", "client_currentuser"},
                                                           {"X-Client-Computer", "client_computer"},
                                                           {"X-Client-IP", "client_ip"}};
    // Only headers that are present become login properties; absent ones are not set at all.
    for (const auto& [header, property] : headers)
      if (auto it = req.find(header); it != req.end()) login.properties[property] = std::string(it->value());
    auto self = this->shared_from_this();
    // The callback may run on another thread, so it only posts back to the socket's executor.
    // gone_ is passed along so the server can see whether the connection has already closed.
    server_.Login(std::move(login), gone_,
                  [self, call = std::move(call)](std::shared_ptr<Session> s, std::string error) mutable {
                    asio::post(Lowest(self->stream_).get_executor(),
                               [self, s = std::move(s), error = std::move(error), call = std::move(call)]() mutable {
                                 if (!s) return self->Unauthorized(error);
                                 self->ReadBodyAndCall(std::move(s), std::move(call));
                               });
                  });
  }

  void ReadBodyAndCall(std::shared_ptr<Session> session, RestTarget call) {
    // A request whose body is already complete, such as a GET without a body, goes straight to the
    // call with an empty body.
    if (parser_->is_done()) return Call(std::move(session), std::move(call), std::string());
    auto self = this->shared_from_this();
    http::async_read(stream_, buffer_, *parser_,
                     [self, session = std::move(session), call = std::move(call)](const error_code& ec,
                                                                                     std::size_t) mutable {
                       // An oversized body leaves unread bytes on the stream, so the 413 also
                       // closes the connection.
                       if (ec == http::error::body_limit) {
                         self->keepAlive_ = false;
                         return self->Respond(http::status::payload_too_large,
                                              ErrorObject("Request body exceeds the maximum size"));
                       }
                       if (ec) return self->Close();
                       self->Call(std::move(session), std::move(call), std::move(self->parser_->get().body()));
                     });
  }

  // Runs on the session's queue: the body is parsed there, never on the thread that moves bytes.
  // Every answer names its session, so a client may pick the token up from any of them.
  void Call(std::shared_ptr<Session> session, RestTarget call, std::string body) {
    // Counted before posting, so a call still waiting in the session's queue already counts as
    // running; it is decremented after the call has run.
    ++session->callsRunning;
    // Both are read here, on the connection's executor, and captured by value, so the session's
    // queue never touches parser_.
    const bool post = parser_->get().method() == http::verb::post;
    const bool gzip = AcceptsGzip(parser_->get()[http::field::accept_encoding]);
    auto self = this->shared_from_this();
    session->Post([self, session, call = std::move(call), body = std::move(body), post, gzip]() mutable {
      http::status status = http::status::ok;
      std::string answer;
      json::array params;
      // Path arguments come first as texts, then the body's array items: "/C/M/a" with body [1,2]
      // gives params "a", 1, 2.
      for (auto& a : call.args) params.emplace_back(std::move(a));
      if (post && !body.empty()) {
        ParsedJson parsed = ParseJsonBounded(body, JsonBudget(body.size()));
        // Cleared right after parsing so the raw text is freed before the call runs.
        body = std::string();
        // A body that parses but is not an array is a 400, just like one that fails to parse.
        if (!parsed.error.empty() || !parsed.value.is_array()) {
          status = http::status::bad_request;
          answer = ErrorObject(parsed.error.empty() ? "The body must be a JSON array of parameters" : parsed.error);
        } else {
          for (auto& v : parsed.value.get_array()) params.push_back(std::move(v));
        }
      }
      if (status != http::status::ok) {
        // The body was refused: nothing to run.
      } else if (session->ended) {
        status = http::status::unauthorized;
        answer = ErrorObject("Session expired");
      } else {
        CurrentSessionScope scope(session.get());
        try {
          // Invoke appends the result after this prefix, and the closing brace follows; on any
          // exception the whole answer is replaced by an error object.
          answer = "{\"result\":";
          self->server_.Invoke(*session, call.className, call.method, std::move(params), answer);
          answer += '}';
        } catch (const CallError& e) {
          status = StatusOf(e.Kind());
          answer = ErrorObject(e.what());
        } catch (const std::exception& e) {
          status = http::status::internal_server_error;
          answer = ErrorObject(e.what());
        }
      }
      // Refreshed after every call, including refused or failed ones, using milliseconds of the
      // steady clock.
      session->lastUsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
      --session->callsRunning;
      const auto expires = self->server_.Config().httpSessionTimeout.count();
      // Example: token "T" and a timeout count of 300 give "dssession=T,dssessionexpires=300".
      std::string pragma = "dssession=" + session->httpToken + ",dssessionexpires=" + std::to_string(expires);
      // Compression runs here on the session's queue, not on the executor that moves bytes.
      EncodedBody encoded = Encode(std::move(answer), gzip, self->server_.Config());
      asio::post(Lowest(self->stream_).get_executor(),
                 [self, status, encoded = std::move(encoded), pragma = std::move(pragma)]() mutable {
                   Response res{status, self->version_};
                   SetEncoding(res, encoded);
                   self->Finish(std::move(res), std::move(encoded.bytes), pragma);
                 });
    });
  }

  // A page of the server's own (console, metrics, health): its credentials checked first when it
  // needs them, then its answer made on the pages' threads.
  void ServePage(const Page& page, PageRequest request) {
    const auto& req = parser_->get();
    // Pages accept only GET; the credential check comes after this.
    if (req.method() != http::verb::get) {
      Response res{http::status::method_not_allowed, version_};
      res.set(http::field::allow, "GET");
      return FinishPage(std::move(res), "Only GET is served\n");
    }
    // A page that needs no credentials is answered without any login.
    if (!page.credentials) return AnswerPage(page, std::move(request));
    LoginRequest login;
    login.transport = Transport::Http;
    login.peerAddress = peer_;
    if (!BasicCredentials(std::string_view(req[http::field::authorization]), login.user, login.password))
      return PageUnauthorized();
    auto self = this->shared_from_this();
    // The page is captured by reference, so the Page object must outlive the authorization and the
    // page work.
    server_.AuthorizePage(std::move(login), gone_, [self, &page, request = std::move(request)](bool admitted) mutable {
      asio::post(Lowest(self->stream_).get_executor(), [self, &page, admitted, request = std::move(request)]() mutable {
        if (!admitted) return self->PageUnauthorized();
        self->AnswerPage(page, std::move(request));
      });
    });
  }

  void AnswerPage(const Page& page, PageRequest request) {
    auto self = this->shared_from_this();
    const bool gzip = AcceptsGzip(parser_->get()[http::field::accept_encoding]);
    server_.PostPageWork([self, &page, request = std::move(request), gzip] {
      PageAnswer answer;
      try {
        // A throwing page is logged and answered as a plain-text 500, so the client still gets a
        // response.
        answer = page.answer(request);
      } catch (const std::exception& e) {
        self->server_.Log("rpc http: the page " + request.path + " failed: " + e.what());
        answer = PageAnswer{500, "text/plain; charset=utf-8", "Internal error\n", {}};
      }
      EncodedBody encoded = Encode(std::move(answer.body), gzip, self->server_.Config());
      asio::post(Lowest(self->stream_).get_executor(),
                 [self, answer = std::move(answer), encoded = std::move(encoded)]() mutable {
                   // The page's numeric status is used directly as the HTTP status.
                   Response res{static_cast<http::status>(answer.status), self->version_};
                   res.set(http::field::content_type, answer.contentType);
                   for (const auto& [name, value] : answer.headers) res.set(name, value);
                   SetEncoding(res, encoded);
                   self->FinishPage(std::move(res), std::move(encoded.bytes));
                 });
    });
  }

  void PageUnauthorized() {
    Response res{http::status::unauthorized, version_};
    // Pages use their own realm, separate from the one used for REST calls.
    res.set(http::field::www_authenticate, "Basic realm=\"servidorqor console\", charset=\"UTF-8\"");
    FinishPage(std::move(res), "Authentication required\n");
  }

  // Pages show the server's state: never cached, never guessed at as another type, never framed.
  void FinishPage(Response res, std::string body) {
    // A page's own Content-Type is kept; only a missing one defaults to plain text.
    if (res.find(http::field::content_type) == res.end()) res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("X-Frame-Options", "DENY");
    res.set("Referrer-Policy", "no-referrer");
    Finish(std::move(res), std::move(body), "");
  }

  void Unauthorized(const std::string& text) {
    Response res{http::status::unauthorized, version_};
    res.set(http::field::www_authenticate, "Basic realm=\"servidorqor\"");
    Finish(std::move(res), ErrorObject(text), "");
  }

  void Respond(http::status status, std::string body, const std::string& pragma = "") {
    Finish(Response{status, version_}, std::move(body), pragma);
  }

  void Finish(Response res, std::string body, const std::string& pragma) {
    // A body left unread would be taken for the next request: the connection ends instead.
    const bool keepAlive = keepAlive_ && parser_ && parser_->is_done();
    res.set(http::field::server, "servidorqor");
    if (res.find(http::field::content_type) == res.end())
      res.set(http::field::content_type, "application/json; charset=utf-8");
    if (!pragma.empty()) res.set(http::field::pragma, pragma);
    res.keep_alive(keepAlive);
    res.body() = std::move(body);
    // Sets Content-Length from the final body, after any gzip.
    res.prepare_payload();
    // Held in a member for the duration of the asynchronous write, which needs the response to
    // stay alive, and released when the write completes.
    response_ = std::make_shared<Response>(std::move(res));
    // The deadline of the read that preceded a long call must not cut its answer short.
    beast::get_lowest_layer(stream_).expires_after(kIdleTimeout);
    auto self = this->shared_from_this();
    http::async_write(stream_, *response_, [self, keepAlive](const error_code& ec, std::size_t) {
      self->response_.reset();
      if (ec || !keepAlive) return self->Close();
      // After a kept-alive response the same connection waits for its next request.
      self->Read();
    });
  }

  void Close() {
    // Idempotent: several failing handlers may each call Close, but only the first one acts.
    if (closed_) return;
    closed_ = true;
    *gone_ = true;
    error_code ignored;  // the peer may already be gone
    Lowest(stream_).shutdown(tcp::socket::shutdown_both, ignored);
    Lowest(stream_).close(ignored);
  }

  Server& server_;
  Stream stream_;
  // Released only when the connection object is destroyed, which is after the last handler holding
  // self has finished.
  std::shared_ptr<void> admitted_;  // counts the connection until it is destroyed
  std::string peer_;
  // Shared with login and page authorization, which may finish after the connection has closed.
  std::shared_ptr<std::atomic<bool>> gone_ = std::make_shared<std::atomic<bool>>(false);
  beast::flat_buffer buffer_;
  // Replaced for each request. Finish treats an absent or unfinished parser as a reason to close
  // the connection.
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<Response> response_;
  bool keepAlive_ = true;
  // Starts at HTTP/1.1 until a request header supplies its own version.
  unsigned version_ = 11;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<Listener> StartHttpListener(Server& server, asio::io_context& io, asio::ssl::context* tls) {
  // Builds a TLS or plain connection around each accepted socket and starts it; the admitted
  // handle moves into the connection.
  auto open = [&server, tls](tcp::socket socket, std::shared_ptr<void> admitted) -> std::shared_ptr<Closable> {
    if (tls) {
      auto conn = std::make_shared<HttpConnection<beast::ssl_stream<beast::tcp_stream>>>(
          server, beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *tls), std::move(admitted));
      conn->Start();
      return conn;
    }
    auto conn = std::make_shared<HttpConnection<beast::tcp_stream>>(server, beast::tcp_stream(std::move(socket)),
                                                                     std::move(admitted));
    conn->Start();
    return conn;
  };
  std::string refusal;
  // The ready-made 503 text is written only for plain listeners; a TLS listener gets an empty
  // refusal.
  if (!tls) {
    const std::string body = ErrorObject("Too many connections");
    refusal = "HTTP/1.1 503 Service Unavailable\r\nServer: servidorqor\r\nContent-Type: application/json; "
              "charset=utf-8\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }
  return std::make_unique<AcceptingListener>(server, io, server.Config().httpPort, "http", std::move(refusal),
                                             std::move(open));
}

}  // namespace qor::rpc
