/*
 * Implements a blocking client for a framed JSON protocol. Connect resolves and connects,
 * optionally through an HTTP CONNECT proxy, and optionally runs a TLS handshake. Login then
 * records the session id and whether compressed frames were granted, and Call sends {id, class,
 * method, params} and reads one answer object. Every network step goes through Impl::Run, which
 * drives the single io_context until the operation ends or a deadline passes, and a failure on the
 * stream ends in Drop, which resets all connection state. A frame is a four-byte big-endian
 * length, whose top bit can mark a deflated body, followed by the body.
 */
#include "qorclient/Client.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <map>
#include <optional>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "platform/os/Base64.h"
#include "platform/packet/DataPacket.h"
#include "platform/rpc/Compression.h"

namespace qor::client {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Formats with {:g}, so 1500 ms gives "1.5 s" and 30000 ms gives "30 s".
std::string Seconds(std::chrono::milliseconds d) {
  return fmt::format("{:g} s", static_cast<double>(d.count()) / 1000.0);
}

}  // namespace

// An empty socket means not connected. ssl wraps a reference to socket and uses sslContext, so
// Drop resets ssl before the two it depends on.
struct Client::Impl {
  asio::io_context io;
  std::optional<tcp::socket> socket;
  std::optional<asio::ssl::context> sslContext;
  std::optional<asio::ssl::stream<tcp::socket&>> ssl;
  ConnectOptions options;
  std::string sessionId;
  std::int64_t nextId = 1;
  bool deflate = false;  // the login granted compressed frames

  // Runs one asynchronous operation to its end or the deadline. On timeout or failure the
  // connection is closed: its state is unknown, so nothing more may be sent on it.
  template <class Start>
  void Run(Start&& start, Clock::time_point deadline, const std::string& what, std::chrono::milliseconds limit) {
    // done and result live in this frame. The handler only runs inside io.run_until here, or
    // inside Drop's run_for below, so it never writes to them after Run returns.
    bool done = false;
    boost::system::error_code result;
    std::forward<Start>(start)([&](boost::system::error_code ec, auto&&...) {
      done = true;
      result = ec;
    });
    // restart is needed because a previous run that ran out of work leaves the io_context stopped.
    io.restart();
    io.run_until(deadline);
    // Drop closes the socket and runs the aborted handler before the throw, while done and result
    // still exist.
    if (!done) {
      Drop();
      throw ClientError(fmt::format("{}: no answer within {}", what, Seconds(limit)));
    }
    if (result) {
      Drop();
      if (result == asio::error::eof || result == asio::ssl::error::stream_truncated ||
          result == asio::error::connection_reset)
        throw ClientError(fmt::format("{}: the server closed the connection", what));
      throw ClientError(fmt::format("{}: {}", what, result.message()));
    }
  }

  // Asks the HTTP proxy the socket is connected to for a tunnel to host:port; afterwards the
  // socket carries the protocol as if connected directly.
  void Tunnel(const std::string& host, std::uint16_t port, const ConnectOptions& o, Clock::time_point deadline,
              const std::string& what) {
    // A CONNECT request naming the target host and port, with Basic credentials only when a proxy
    // user is set.
    std::string pedido = fmt::format("CONNECT {0}:{1} HTTP/1.1\r\nHost: {0}:{1}\r\n", host, port);
    if (!o.proxyUser.empty())
      pedido += "Proxy-Authorization: Basic " + os::Base64Encode(o.proxyUser + ":" + o.proxyPassword) + "\r\n";
    pedido += "\r\n";
    const std::string onde = what + " (proxy " + o.proxyHost + ")";
    // Each step reuses the deadline passed in from Connect. limit only appears in the timeout
    // message.
    Run([&](auto handler) { asio::async_write(*socket, asio::buffer(pedido), std::move(handler)); }, deadline, onde,
        options.timeout);
    // The proxy's answer ends with an empty line; nothing of the tunnel follows it before we speak.
    std::string resposta;
    // Reads one byte at a time so that nothing past the blank line, which belongs to TLS or the
    // frames, is consumed.
    while (resposta.find("\r\n\r\n") == std::string::npos) {
      if (resposta.size() > 16384) {
        Drop();
        throw ClientError(onde + ": answer too long");
      }
      char c = 0;
      Run([&](auto handler) { asio::async_read(*socket, asio::buffer(&c, 1), std::move(handler)); }, deadline, onde,
          options.timeout);
      resposta += c;
    }
    const std::string linha = resposta.substr(0, resposta.find("\r\n"));
    const auto espaco = linha.find(' ');
    // Checks the three characters after the first space of the status line: "HTTP/1.1 200
    // Connection established" passes, while "HTTP/1.1 407 ..." or a line without a space is
    // refused.
    if (espaco == std::string::npos || linha.compare(espaco + 1, 3, "200") != 0) {
      Drop();
      throw ClientError(fmt::format("{}: the proxy refused the tunnel: {}", onde, linha));
    }
  }

  // Closes the socket and lets any pending handler finish (they end at once with "aborted").
  void Drop() noexcept {
    boost::system::error_code ignored;
    if (socket) {
      socket->shutdown(tcp::socket::shutdown_both, ignored);
      socket->close(ignored);
    }
    // After close, pending operations complete with "aborted"; running for up to a second lets
    // their handlers run.
    io.restart();
    io.run_for(std::chrono::seconds(1));
    ssl.reset();
    sslContext.reset();
    socket.reset();
    // Clearing the session makes a later Call fail with "not connected" rather than reuse an old
    // session.
    sessionId.clear();
    deflate = false;
  }

  void Require(const char* what) const {
    if (!socket) throw ClientError(fmt::format("{}: not connected", what));
  }

  template <class Buffers, class Handler>
  void AsyncWrite(const Buffers& b, Handler&& h) {
    // ssl is set up before the TLS handshake, so the handshake and everything after it go through
    // the TLS stream; without TLS the raw socket is used.
    if (ssl)
      asio::async_write(*ssl, b, std::forward<Handler>(h));
    else
      asio::async_write(*socket, b, std::forward<Handler>(h));
  }
  template <class Buffers, class Handler>
  void AsyncRead(const Buffers& b, Handler&& h) {
    if (ssl)
      asio::async_read(*ssl, b, std::forward<Handler>(h));
    else
      asio::async_read(*socket, b, std::forward<Handler>(h));
  }

  void WriteFrame(std::string body, Clock::time_point deadline, const std::string& what,
                  std::chrono::milliseconds limit) {
    // Compression is used only once login granted it; compressionMinBytes is passed along with the
    // body.
    const rpc::FrameBody frame = deflate ? rpc::CompressFrameBody(std::move(body), options.compressionMinBytes, 1)
                                         : rpc::FrameBody{std::move(body)};
    const std::array<unsigned char, 4> header = rpc::FrameHeader(frame.bytes.size(), frame.deflated);
    // Header and body go out in one gathered write, so a frame is never sent with only its header.
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(header), asio::buffer(frame.bytes)};
    Run([&](auto handler) { AsyncWrite(buffers, std::move(handler)); }, deadline, what, limit);
  }

  std::string ReadFrame(Clock::time_point deadline, const std::string& what, std::chrono::milliseconds limit) {
    std::array<unsigned char, 4> header{};
    Run([&](auto handler) { AsyncRead(asio::buffer(header), std::move(handler)); }, deadline, what, limit);
    // Big-endian decode: bytes 00 00 01 00 give 256.
    std::size_t n = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                    (std::size_t{header[2]} << 8) | std::size_t{header[3]};
    // Without compression granted the top bit is only part of a (too large) length.
    const bool deflated = deflate && (n & rpc::kDeflatedFrameBit) != 0;
    if (deflated) n &= ~std::size_t{rpc::kDeflatedFrameBit};
    // Zero-length frames are refused. For a deflated frame this limit applies to its compressed
    // size, and Inflate applies it again to the inflated size.
    if (n == 0 || n > options.maxFrameBytes) {
      Drop();
      throw ClientError(fmt::format("{}: the server sent a frame of {} bytes (at most {} accepted)", what, n,
                                    options.maxFrameBytes));
    }
    std::string body(n, '\0');
    Run([&](auto handler) { AsyncRead(asio::buffer(body), std::move(handler)); }, deadline, what, limit);
    if (!deflated) return body;
    rpc::Inflated inflated;
    try {
      // Inflate can throw or return a status; both failure routes drop the connection.
      inflated = rpc::Inflate(body, options.maxFrameBytes);
    } catch (const std::exception& e) {
      Drop();
      throw ClientError(fmt::format("{}: the server's compressed frame cannot be inflated: {}", what, e.what()));
    }
    if (inflated.status == rpc::Inflated::Status::Ok) return std::move(inflated.data);
    Drop();
    if (inflated.status == rpc::Inflated::Status::TooLarge)
      throw ClientError(fmt::format("{0}: the server sent a frame of more than {1} bytes once inflated (at most {1} "
                                    "accepted)",
                                    what, options.maxFrameBytes));
    throw ClientError(fmt::format("{}: the server sent a corrupt compressed frame: {}", what, inflated.error));
  }

  json::object ReadObject(Clock::time_point deadline, const std::string& what, std::chrono::milliseconds limit) {
    const std::string body = ReadFrame(deadline, what, limit);
    boost::system::error_code ec;
    json::value v = json::parse(body, ec);
    if (ec || !v.is_object()) {
      // The stream may be out of step with the frames: nothing more can be trusted on it.
      Drop();
      throw ClientError(fmt::format("{}: the server's answer is not a JSON object", what));
    }
    return std::move(v.get_object());
  }

  // Sends one call and waits for its single answer; calls are never overlapped on the connection.
  json::array Call(std::string_view className, std::string_view method, json::array params) {
    const std::string what = fmt::format("{}.{}", className, method);
    Require(what.c_str());
    if (sessionId.empty()) throw ClientError(what + ": not logged in");
    // The id advances even if the call then fails, so ids are never reused within a connection.
    const std::int64_t id = nextId++;
    json::object call;
    call["id"] = id;
    call["class"] = className;
    call["method"] = method;
    call["params"] = std::move(params);
    // One deadline covers both sending the call and reading its answer.
    const auto deadline = Clock::now() + options.callTimeout;
    WriteFrame(json::serialize(call), deadline, what, options.callTimeout);
    json::object answer = ReadObject(deadline, what, options.callTimeout);

    // The answer's id may parse as int64 or uint64, so both forms are compared with this call's
    // id.
    const json::value* answerId = answer.if_contains("id");
    if (answerId && !(answerId->is_int64() && answerId->get_int64() == id) &&
        !(answerId->is_uint64() && answerId->get_uint64() == static_cast<std::uint64_t>(id))) {
      Drop();
      throw ClientError(fmt::format("{}: the server answered call {} while call {} was waiting", what,
                                    json::serialize(*answerId), id));
    }
    // An error answer does not drop the connection: a later call can still be tried on it.
    if (const json::value* error = answer.if_contains("error")) {
      // Without an id the server could not tie the error to this call, and it may close the
      // connection after it (an oversized frame); the next call finds out.
      if (error->is_string()) throw ClientError(std::string(error->get_string()), true);
      throw ClientError(json::serialize(*error), true);
    }
    json::value* result = answer.if_contains("result");
    // A successful answer must carry an id as well as a result array.
    if (!answerId || !result || !result->is_array()) {
      Drop();
      throw ClientError(fmt::format("{}: the server's answer has no id and result array", what));
    }
    return std::move(result->get_array());
  }
};

// A moved-from Client has a null impl_, which is why the members below test impl_ first.
Client::Client() : impl_(std::make_unique<Impl>()) {}
Client::~Client() { Close(); }
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

// Close first, so connecting again discards any earlier connection and session.
void Client::Connect(const std::string& host, std::uint16_t port, const ConnectOptions& options) {
  Close();
  auto& m = *impl_;
  m.options = options;
  m.nextId = 1;
  const std::string what = fmt::format("connect to {}:{}", host, port);
  // One deadline spans resolving, connecting, the proxy tunnel and the TLS handshake.
  const auto deadline = Clock::now() + options.timeout;

  m.socket.emplace(m.io);
  tcp::resolver resolver(m.io);
  tcp::resolver::results_type endpoints;
  const bool proxy = !options.proxyHost.empty();
  // Through a proxy, the socket connects to the proxy, and host and port travel in the CONNECT
  // request.
  const std::string alvo = proxy ? options.proxyHost : host;
  const std::uint16_t portaAlvo = proxy ? options.proxyPort : port;
  m.Run(
      [&](auto handler) {
        // The resolver's results are stored in endpoints before the handler runs, because Run's
        // handler keeps only the error code.
        resolver.async_resolve(alvo, std::to_string(portaAlvo),
                               [&, handler](boost::system::error_code ec, tcp::resolver::results_type r) mutable {
                                 endpoints = std::move(r);
                                 handler(ec);
                               });
      },
      deadline, what, options.timeout);
  m.Run([&](auto handler) { asio::async_connect(*m.socket, endpoints, std::move(handler)); }, deadline, what,
        options.timeout);
  m.socket->set_option(tcp::no_delay(true));
  if (proxy) m.Tunnel(host, port, options, deadline, what);

  if (!options.tls) return;
  try {
    m.sslContext.emplace(asio::ssl::context::tls_client);
    // Disabling these leaves only protocol versions newer than TLS 1.1.
    m.sslContext->set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                              asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    m.ssl.emplace(*m.socket, *m.sslContext);
    // Without a CA file the server certificate is not verified; with one, both the chain and the
    // name host are checked.
    if (options.caFile.empty()) {
      m.ssl->set_verify_mode(asio::ssl::verify_none);
    } else {
      boost::system::error_code ec;
      m.sslContext->load_verify_file(options.caFile, ec);
      if (ec) {
        m.Drop();
        throw ClientError(fmt::format("{}: cannot load the certificate authorities of \"{}\": {}", what,
                                      options.caFile, ec.message()));
      }
      m.ssl->set_verify_mode(asio::ssl::verify_peer);
      m.ssl->set_verify_callback(asio::ssl::host_name_verification(host));
    }
    // Server name indication, for servers behind a name-based TLS front.
    SSL_set_tlsext_host_name(m.ssl->native_handle(), host.c_str());
  } catch (const boost::system::system_error& e) {
    m.Drop();
    throw ClientError(fmt::format("{}: TLS set-up failed: {}", what, e.code().message()));
  }
  m.Run([&](auto handler) { m.ssl->async_handshake(asio::ssl::stream_base::client, std::move(handler)); }, deadline,
        what + " (TLS handshake)", options.timeout);
}

// Must follow Connect, and only once per connection.
std::string Client::Login(const std::string& user, const std::string& password, const ConnectProperties& properties) {
  auto& m = *impl_;
  m.Require("login");
  if (!m.sessionId.empty()) throw ClientError("login: this connection is already logged in");
  json::object props;
  props["client_currentuser"] = properties.currentUser;
  props["client_computer"] = properties.computer;
  props["client_ip"] = properties.ip;
  // Asked for as a connect property: a server that does not know it just records it.
  if (m.options.compression) props["compression"] = rpc::kFrameCompression;
  json::object login;
  login["user"] = user;
  login["password"] = password;
  login["properties"] = std::move(props);
  json::object frame;
  frame["login"] = std::move(login);

  const auto deadline = Clock::now() + m.options.timeout;
  m.WriteFrame(json::serialize(frame), deadline, "login", m.options.timeout);
  json::object answer = m.ReadObject(deadline, "login", m.options.timeout);
  if (const auto* error = answer.if_contains("error")) {
    // The server closes the connection after a refused login.
    std::string text = error->is_string() ? std::string(error->get_string()) : json::serialize(*error);
    m.Drop();
    throw ClientError(text, true);
  }
  const auto* granted = answer.if_contains("compression");
  // Compression is on only when it was requested and the server answers with the same value.
  m.deflate =
      m.options.compression && granted && granted->is_string() && granted->get_string() == rpc::kFrameCompression;
  // The session may be a non-empty string or an integer, which is kept as decimal text: 42 becomes
  // "42".
  const auto* session = answer.if_contains("session");
  if (session && session->is_string() && !session->get_string().empty())
    m.sessionId = std::string(session->get_string());
  else if (session && session->is_int64())
    m.sessionId = std::to_string(session->get_int64());
  else if (session && session->is_uint64())
    m.sessionId = std::to_string(session->get_uint64());
  else {
    m.Drop();
    throw ClientError("login: the server's answer has no session id");
  }
  return m.sessionId;
}

// currentUser is kManagerUser itself for that user. Otherwise it is the effective uid's account
// name, then the USER variable, and empty if neither is found.
ConnectProperties Client::DefaultProperties(std::string_view user) const {
  ConnectProperties p;
  // The account the process runs as: a service or a script has no login terminal to ask.
  std::array<char, 4096> buf{};
  passwd pw{};
  passwd* found = nullptr;
  if (user == kManagerUser)
    p.currentUser = kManagerUser;
  else if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found)
    p.currentUser = found->pw_name;
  else if (const char* u = std::getenv("USER"))
    p.currentUser = u;
  char host[256] = {};
  // Passing one byte less than the buffer keeps its last zero, so the name stays terminated even
  // if truncated.
  if (gethostname(host, sizeof host - 1) == 0) p.computer = host;
  // Empty unless connected, so the properties hold the address only when built after Connect.
  p.ip = LocalAddress();
  return p;
}

boost::json::array Client::Call(std::string_view className, std::string_view method, boost::json::array params) {
  return impl_->Call(className, method, std::move(params));
}

// The answer must be exactly one array whose items are all strings; [["a", 2]] is refused.
std::vector<std::string> Client::ProviderNames(std::string_view className) {
  const json::array r = impl_->Call(className, "AS_GetProviderNames", {});
  std::vector<std::string> names;
  if (r.size() == 1 && r[0].is_array())
    for (const auto& v : r[0].get_array())
      if (v.is_string()) names.emplace_back(v.get_string());
  if (r.size() != 1 || !r[0].is_array() || names.size() != r[0].get_array().size())
    throw ClientError(fmt::format("{}.AS_GetProviderNames: the answer is not an array of names", className));
  return names;
}

namespace {

// Callers check is_string before calling, so get_string does not throw here.
packet::Table ReadPacket(const json::value& v, std::string_view className, std::string_view method) {
  try {
    return packet::ReadXml(v.get_string());
  } catch (const packet::PacketError& e) {
    throw ClientError(fmt::format("{}.{}: the data packet cannot be read: {}", className, method, e.what()));
  }
}

}  // namespace

packet::Table Client::GetRecords(std::string_view className, std::string_view provider, int count,
                                 std::string_view commandText, boost::json::array params) {
  // Parameters go in the order provider, count, commandText, params.
  const json::array r = impl_->Call(
      className, "AS_GetRecords", {json::string(provider), count, json::string(commandText), std::move(params)});
  if (r.size() != 1 || !r[0].is_string())
    throw ClientError(fmt::format("{}.AS_GetRecords: the answer holds no data packet", className));
  return ReadPacket(r[0], className, "AS_GetRecords");
}

ApplyResult Client::ApplyUpdates(std::string_view className, std::string_view provider, const packet::Table& delta,
                                 int maxErrors) {
  const json::array r = impl_->Call(
      className, "AS_ApplyUpdates",
      {json::string(provider), json::string(packet::WriteXml(delta, /*withRowState=*/true)), maxErrors});
  // The answer must be [int, string]; the error count is narrowed to int.
  if (r.size() != 2 || !r[0].is_int64() || !r[1].is_string())
    throw ClientError(fmt::format("{}.AS_ApplyUpdates: the answer is not [errorCount, errorPacket]", className));
  return ApplyResult{static_cast<int>(r[0].get_int64()), ReadPacket(r[1], className, "AS_ApplyUpdates")};
}

void Client::Close() {
  // Does nothing when not connected or moved from.
  if (impl_ && impl_->socket) impl_->Drop();
}

bool Client::Connected() const { return impl_ && impl_->socket.has_value(); }

bool Client::Compressed() const { return impl_ && impl_->deflate; }

const std::string& Client::SessionId() const {
  // A moved-from Client returns this empty string instead of dereferencing a null impl_.
  static const std::string none;
  return impl_ ? impl_->sessionId : none;
}

std::string Client::LocalAddress() const {
  if (!Connected()) return {};
  boost::system::error_code ec;
  const auto ep = impl_->socket->local_endpoint(ec);
  if (ec) return {};
  auto a = ep.address();
  // An IPv4 peer reached over an IPv6 socket shows as ::ffff:a.b.c.d; the server lists a.b.c.d.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a.to_string();
}

}  // namespace qor::client
