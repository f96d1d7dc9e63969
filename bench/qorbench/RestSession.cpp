#include "RestSession.h"

#include <chrono>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "platform/os/Base64.h"

namespace qor::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Every request and answer is bounded in time: the operations run asynchronously on this
// session's own context, under the stream's deadline.
constexpr std::chrono::seconds kTimeout{30};

struct RestSession::Impl {
  asio::io_context io;
  beast::tcp_stream stream{io};
  // Kept across answers: a read may take bytes past the end of one answer, and they stay here for
  // the next read.
  beast::flat_buffer buffer;
  std::string host;
  std::string credentials;  // "Basic ..."; cleared once the session is open
  std::string pageCredentials;  // "Basic ...", kept: pages open no session
  std::string pragma;       // "dssession=<token>"
};

RestSession::RestSession(const std::string& host, std::uint16_t port, const std::string& user,
                         const std::string& password)
    : impl_(std::make_unique<Impl>()) {
  asio::ip::tcp::resolver resolver(impl_->io);
  beast::error_code ec;
  // The deadline covers the connect only; resolver.resolve just below is a blocking lookup outside
  // it.
  impl_->stream.expires_after(kTimeout);
  impl_->stream.async_connect(resolver.resolve(host, std::to_string(port)),
                              [&](beast::error_code e, const asio::ip::tcp::endpoint&) { ec = e; });
  impl_->io.run();
  if (ec) throw std::runtime_error(fmt::format("REST: connecting to {}:{}: {}", host, port, ec.message()));
  impl_->stream.socket().set_option(asio::ip::tcp::no_delay(true));
  impl_->host = host;
  impl_->credentials = "Basic " + os::Base64Encode(user + ":" + password);
  // Copied because Get clears credentials after login, while pages still need them on every
  // request.
  impl_->pageCredentials = impl_->credentials;
}

RestSession::~RestSession() = default;

namespace {

// Sends one request on the session's connection and reads its answer, each under the deadline.
http::response<http::string_body> Exchange(RestSession::Impl& impl, const http::request<http::empty_body>& req,
                                           const std::string& what) {
  http::response<http::string_body> res;
  beast::error_code ec;
  auto run = [&](const char* step) {
    // The previous run left the context stopped; without restart, run would return at once and the
    // handler would never be called.
    impl.io.restart();
    impl.io.run();
    if (ec) throw std::runtime_error(fmt::format("{}: {}: {}", what, step, ec.message()));
  };
  impl.stream.expires_after(kTimeout);
  http::async_write(impl.stream, req, [&](beast::error_code e, std::size_t) { ec = e; });
  run("sending");
  impl.stream.expires_after(kTimeout);
  http::async_read(impl.stream, impl.buffer, res, [&](beast::error_code e, std::size_t) { ec = e; });
  run("reading the answer");
  if (res.result() != http::status::ok)
    throw std::runtime_error(fmt::format("{} answered {}: {}", what, res.result_int(), res.body()));
  // Later requests reuse this connection, so an answer that closes it is an error even with status
  // 200.
  if (!res.keep_alive()) throw std::runtime_error(what + ": the answer closed the connection");
  return res;
}

}  // namespace

std::string RestSession::GetPage(const std::string& path) {
  http::request<http::empty_body> req{http::verb::get, path, 11};
  req.set(http::field::host, impl_->host);
  req.set(http::field::authorization, impl_->pageCredentials);
  req.keep_alive(true);
  return std::move(Exchange(*impl_, req, "GET " + path).body());
}

std::string RestSession::Get(const std::string& target) {
  http::request<http::empty_body> req{http::verb::get, "/datasnap/rest/" + target, 11};
  req.set(http::field::host, impl_->host);
  req.keep_alive(true);
  if (impl_->pragma.empty()) {
    req.set(http::field::authorization, impl_->credentials);
    req.set("X-Client-CurrentUser", "qorbench");
    req.set("X-Client-Computer", "qorbench");
    req.set("X-Client-IP", "127.0.0.1");
  } else {
    req.set(http::field::pragma, impl_->pragma);
  }
  http::response<http::string_body> res = Exchange(*impl_, req, "REST " + target);
  if (impl_->pragma.empty()) {
    // Keeps the part before the first comma, e.g. "dssession=7,dssessionexpires=60" gives
    // "dssession=7"; without a comma the whole value is kept.
    const std::string p(res[http::field::pragma]);
    const auto comma = p.find(',');
    impl_->pragma = p.substr(0, comma);
    if (impl_->pragma.rfind("dssession=", 0) != 0) throw std::runtime_error("REST login answered no session pragma");
    impl_->credentials.clear();
  }
  return std::move(res.body());
}

}  // namespace qor::bench
