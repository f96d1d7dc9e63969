// Test clients that speak the server's protocols over real sockets on loopback: raw TCP frames
// (optionally inside TLS) and HTTP(S) requests. Every read is bounded in time.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/json.hpp>

#include "platform/os/Base64.h"

namespace qor::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

class WireClient {
 public:
  explicit WireClient(unsigned short port, bool tls = false) : ssl_(asio::ssl::context::tls_client), tls_(tls) {
    ssl_.set_verify_mode(asio::ssl::verify_none);  // the tests' certificate is self-signed
    stream_.emplace(io_, ssl_);
    stream_->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    if (tls_) stream_->handshake(asio::ssl::stream_base::client);
  }

  void SendRaw(const std::string& bytes) {
    if (tls_) asio::write(*stream_, asio::buffer(bytes));
    else asio::write(stream_->next_layer(), asio::buffer(bytes));
  }

  void Send(const std::string& json) { SendMarked(json, false); }

  // One frame whose length word carries the deflated-frame bit when `deflated` (the body is sent
  // as given: deflating it is the caller's business).
  void SendMarked(const std::string& body, bool deflated) {
    std::string f(4, '\0');
    const auto n = static_cast<std::uint32_t>(body.size()) | (deflated ? 0x80000000u : 0u);
    f[0] = char(n >> 24), f[1] = char(n >> 16), f[2] = char(n >> 8), f[3] = char(n);
    SendRaw(f + body);
  }

  // The next frame, or nullopt when the peer closed or nothing came within the limit.
  std::optional<std::string> Read(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    unsigned char header[4];
    if (!ReadExactly(header, 4, limit)) return std::nullopt;
    const std::uint32_t n = (std::uint32_t(header[0]) << 24) | (std::uint32_t(header[1]) << 16) |
                            (std::uint32_t(header[2]) << 8) | header[3];
    std::string body(n, '\0');
    if (!ReadExactly(body.data(), n, limit)) return std::nullopt;
    return body;
  }

  struct MarkedFrame {
    bool deflated = false;
    std::string body;  // as sent
  };
  // The next frame of a connection that negotiated compression: the top bit of its length word is
  // the deflated mark, the low 31 bits the length.
  std::optional<MarkedFrame> ReadMarked(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    unsigned char header[4];
    if (!ReadExactly(header, 4, limit)) return std::nullopt;
    const std::uint32_t word = (std::uint32_t(header[0]) << 24) | (std::uint32_t(header[1]) << 16) |
                               (std::uint32_t(header[2]) << 8) | header[3];
    MarkedFrame f{(word & 0x80000000u) != 0, std::string(word & 0x7fffffffu, '\0')};
    if (!ReadExactly(f.body.data(), f.body.size(), limit)) return std::nullopt;
    return f;
  }

  // Exactly `n` bytes, or nullopt when the peer closed or they did not come within the limit.
  std::optional<std::string> ReadSome(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::string bytes(n, '\0');
    if (!ReadExactly(bytes.data(), n, limit)) return std::nullopt;
    return bytes;
  }

  boost::json::value ReadJson(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto f = Read(limit);
    if (!f) return nullptr;
    return boost::json::parse(*f);
  }

  // True when the server closed the connection within the limit.
  bool ClosedByPeer(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    char c;
    return !ReadExactly(&c, 1, limit) && eof_;
  }

  // `more` adds connect properties to the three every client sends.
  boost::json::value Login(const std::string& user, const std::string& password, const std::string& currentUser,
                           const boost::json::object& more = {}) {
    boost::json::object properties{
        {"client_currentuser", currentUser}, {"client_computer", "PC-" + currentUser}, {"client_ip", "10.1.1.1"}};
    for (const auto& [k, v] : more) properties[k] = v;
    Send(boost::json::serialize(boost::json::object{
        {"login", boost::json::object{{"user", user}, {"password", password}, {"properties", properties}}}}));
    return ReadJson();
  }

  boost::json::value Call(int id, const std::string& cls, const std::string& method,
                          const boost::json::array& params = {}) {
    Send(boost::json::serialize(
        boost::json::object{{"id", id}, {"class", cls}, {"method", method}, {"params", params}}));
    return ReadJson();
  }

  void Close() {
    boost::system::error_code ignored;  // closing a socket the server closed is fine
    stream_->next_layer().close(ignored);
  }

 private:
  bool ReadExactly(void* data, std::size_t n, std::chrono::milliseconds limit) {
    bool done = false;
    eof_ = false;
    auto handler = [&](const boost::system::error_code& ec, std::size_t) {
      done = !ec;
      eof_ = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_reset;
    };
    io_.restart();
    if (tls_) asio::async_read(*stream_, asio::buffer(data, n), handler);
    else asio::async_read(stream_->next_layer(), asio::buffer(data, n), handler);
    io_.run_for(limit);
    if (!io_.stopped()) {
      stream_->next_layer().cancel();
      io_.run();
    }
    return done;
  }

  asio::io_context io_;
  asio::ssl::context ssl_;
  std::optional<asio::ssl::stream<tcp::socket>> stream_;
  bool tls_;
  bool eof_ = false;
};

struct HttpAnswer {
  int status = 0;
  std::string body;
  std::string pragma;
  std::string allow;  // the Allow header
  std::vector<std::pair<std::string, std::string>> headers;  // every header, as received
  boost::json::value Json() const { return boost::json::parse(body); }
  // The value of a header (its name in any case), or "" when absent.
  std::string Header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (beast::iequals(n, name)) return v;
    return {};
  }
};

// One request on a new connection, bounded to 10 s (the asynchronous calls honour the deadline).
// `headers` are added to the request.
inline HttpAnswer HttpRequest(unsigned short port, http::verb verb, const std::string& target,
                              const std::string& authorization = "", const std::string& pragma = "",
                              const std::string& body = "", bool tls = false,
                              const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  asio::io_context io;
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, "127.0.0.1");
  if (!authorization.empty()) req.set(http::field::authorization, authorization);
  if (!pragma.empty()) req.set(http::field::pragma, pragma);
  req.set("X-Client-CurrentUser", "http-user");
  for (const auto& [name, value] : headers) req.set(name, value);
  if (!body.empty()) req.body() = body;
  req.prepare_payload();
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  boost::system::error_code failure;
  auto exchange = [&](auto& stream) {
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
    http::async_write(stream, req, [&](boost::system::error_code ec, std::size_t) {
      if (ec) return void(failure = ec);
      http::async_read(stream, buffer, res, [&](boost::system::error_code ec2, std::size_t) { failure = ec2; });
    });
    io.run();
  };
  if (tls) {
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_verify_mode(asio::ssl::verify_none);
    beast::ssl_stream<beast::tcp_stream> stream(io, ctx);
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
    beast::get_lowest_layer(stream).connect(endpoint);
    stream.handshake(asio::ssl::stream_base::client);
    exchange(stream);
  } else {
    beast::tcp_stream stream(io);
    stream.expires_after(std::chrono::seconds(10));
    stream.connect(endpoint);
    exchange(stream);
  }
  if (failure) throw boost::system::system_error(failure);
  HttpAnswer answer{static_cast<int>(res.result_int()), res.body(), std::string(res[http::field::pragma]),
                    std::string(res[http::field::allow]), {}};
  for (const auto& h : res) answer.headers.emplace_back(std::string(h.name_string()), std::string(h.value()));
  return answer;
}

inline std::string BasicAuth(const std::string& user, const std::string& password) {
  return "Basic " + os::Base64Encode(user + ":" + password);
}

}  // namespace qor::test
