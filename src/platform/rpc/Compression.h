// Compression on the wire: zlib-deflated TCP frames once a login has negotiated them, gzip for HTTP
// answers, and what an Accept-Encoding header allows. Pure functions over zlib; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qor::rpc {

enum class Wrapper { Zlib, Gzip };  // zlib format (RFC 1950) or gzip (RFC 1952) around the deflate data

// The whole of `data` compressed at `level` (1 fastest .. 9 smallest).
std::string Deflate(std::string_view data, int level, Wrapper wrapper = Wrapper::Zlib);
// The same, or nullopt when the result would not be smaller than `data`: not worth sending.
std::optional<std::string> DeflateIfSmaller(std::string_view data, int level, Wrapper wrapper = Wrapper::Zlib);

struct Inflated {
  enum class Status { Ok, TooLarge, Corrupt };
  Status status = Status::Ok;
  std::string data;   // Ok: the inflated bytes
  std::string error;  // Corrupt: what is wrong with the stream
};
// Inflates one complete stream into at most `maxBytes`. Memory grows with what actually comes out
// and never past `maxBytes`, so a small bomb costs no more than the limit: past it, TooLarge. A
// stream that is damaged, truncated, or followed by more bytes is Corrupt.
Inflated Inflate(std::string_view compressed, std::size_t maxBytes, Wrapper wrapper = Wrapper::Zlib);

// Whether an Accept-Encoding header lets an answer be gzipped: "gzip" (or "x-gzip", or else "*")
// listed with a quality above zero, names in any case. An empty header allows nothing.
bool AcceptsGzip(std::string_view acceptEncoding);

// ---- TCP frames ----

// The value of the login property "compression" that asks for deflated frames, and of the login
// answer's "compression" when the server grants it.
inline constexpr std::string_view kFrameCompression = "deflate";
// Set in a frame's length word when its body is deflated; the low 31 bits are then the deflated
// length.
inline constexpr std::uint32_t kDeflatedFrameBit = 0x80000000u;
// Refused, and the connection closed, when a deflated frame comes before a login that granted them.
inline constexpr std::string_view kCompressionNotNegotiated =
    "Compressed frame on a connection that did not negotiate compression";

// The 4-byte big-endian length word of a frame of `bodyBytes`, which must be below 2^31 on a
// connection that negotiated compression (the top bit is the mark there).
std::array<unsigned char, 4> FrameHeader(std::size_t bodyBytes, bool deflated);

struct FrameBody {
  std::string bytes;
  bool deflated = false;
};
// What goes on the wire for `body`: deflated at `level` when it has at least `minBytes` (0: never)
// and deflating makes it smaller; otherwise the body as it is.
FrameBody CompressFrameBody(std::string body, std::size_t minBytes, int level);

struct InflatedFrame {
  std::string body;
  std::string error;  // empty on success; else the error frame's text (the connection then closes)
};
// The body of a deflated frame, bounded like a plain one by `maxFrameBytes`.
InflatedFrame InflateFrameBody(std::string_view deflated, std::size_t maxFrameBytes);

}  // namespace qor::rpc
