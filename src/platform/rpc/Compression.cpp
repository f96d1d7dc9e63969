#include "platform/rpc/Compression.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/os/AsciiText.h"

namespace qor::rpc {
namespace {

// zlib counts in 32-bit words: longer buffers go through in pieces of this size.
constexpr std::size_t kPiece = std::size_t{1} << 30;
// An inflated buffer starts at this size (or the limit) and doubles as the stream fills it.
constexpr std::size_t kFirstInflateBuffer = 64u << 10;

int WindowBits(Wrapper wrapper) { return wrapper == Wrapper::Gzip ? MAX_WBITS + 16 : MAX_WBITS; }

unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

void CheckStart(int ret, const char* what) {
  if (ret == Z_MEM_ERROR) throw std::bad_alloc();
  if (ret != Z_OK) throw std::runtime_error(fmt::format("{} cannot start: zlib error {}", what, ret));
}

// Frees a stream's state however its function ends.
template <int (*End)(z_streamp)>
struct Ending {
  z_stream& z;
  ~Ending() { End(&z); }
};

// Deflates into at most `cap` bytes; nullopt when the result does not fit.
std::optional<std::string> DeflateWithin(std::string_view data, int level, Wrapper wrapper, std::size_t cap) {
  z_stream z{};
  CheckStart(deflateInit2(&z, std::clamp(level, 1, 9), Z_DEFLATED, WindowBits(wrapper), 8, Z_DEFAULT_STRATEGY),
             "deflate");
  const Ending<deflateEnd> end{z};

  std::string out(std::min<std::size_t>(cap, deflateBound(&z, data.size())), '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t inLeft = data.size(), produced = 0;
  for (;;) {
    if (produced == out.size()) return std::nullopt;  // full before the end: over the cap
    const auto inPiece = static_cast<uInt>(std::min(inLeft, kPiece));
    const auto outPiece = static_cast<uInt>(std::min(out.size() - produced, kPiece));
    z.next_in = const_cast<unsigned char*>(in);
    z.avail_in = inPiece;
    z.next_out = Bytes(out) + produced;
    z.avail_out = outPiece;
    const int ret = deflate(&z, inPiece == inLeft ? Z_FINISH : Z_NO_FLUSH);
    in += inPiece - z.avail_in;
    inLeft -= inPiece - z.avail_in;
    produced += outPiece - z.avail_out;
    if (ret == Z_STREAM_END) break;
    if (ret != Z_OK && ret != Z_BUF_ERROR) throw std::runtime_error(fmt::format("deflate failed: zlib error {}", ret));
  }
  out.resize(produced);
  out.shrink_to_fit();  // a queued answer holds what it sends, not the first guess
  return out;
}

Inflated Corrupt(std::string error) {
  Inflated r;
  r.status = Inflated::Status::Corrupt;
  r.error = std::move(error);
  return r;
}

// A q-value: a number from 0 to 1. Anything else is nullopt.
std::optional<double> Quality(std::string_view text) {
  double q = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), q, std::chars_format::fixed);
  if (ec != std::errc() || end != text.data() + text.size() || q < 0 || q > 1) return std::nullopt;
  return q;
}

}  // namespace

std::string Deflate(std::string_view data, int level, Wrapper wrapper) {
  return *DeflateWithin(data, level, wrapper, std::numeric_limits<std::size_t>::max());
}

std::optional<std::string> DeflateIfSmaller(std::string_view data, int level, Wrapper wrapper) {
  if (data.empty()) return std::nullopt;
  return DeflateWithin(data, level, wrapper, data.size() - 1);
}

Inflated Inflate(std::string_view compressed, std::size_t maxBytes, Wrapper wrapper) {
  z_stream z{};
  CheckStart(inflateInit2(&z, WindowBits(wrapper)), "inflate");
  const Ending<inflateEnd> end{z};

  Inflated r;
  std::string& out = r.data;
  const auto* in = reinterpret_cast<const unsigned char*>(compressed.data());
  std::size_t inLeft = compressed.size(), produced = 0;
  // Once the buffer holds `maxBytes`, the stream may still end there: one byte more, read into
  // this, tells that from a stream that goes on.
  unsigned char beyond = 0;
  for (;;) {
    if (produced == out.size() && out.size() < maxBytes) {
      // A new buffer of exactly the next size: growing the string itself could round its
      // capacity up past the limit.
      std::string grown(std::min(maxBytes, std::max(kFirstInflateBuffer, 2 * out.size())), '\0');
      std::memcpy(grown.data(), out.data(), produced);
      out.swap(grown);
    }
    const bool atLimit = produced == out.size();
    const auto inPiece = static_cast<uInt>(std::min(inLeft, kPiece));
    const auto outPiece = atLimit ? uInt{1} : static_cast<uInt>(std::min(out.size() - produced, kPiece));
    z.next_in = const_cast<unsigned char*>(in);
    z.avail_in = inPiece;
    z.next_out = atLimit ? &beyond : Bytes(out) + produced;
    z.avail_out = outPiece;
    const int ret = inflate(&z, Z_NO_FLUSH);
    in += inPiece - z.avail_in;
    inLeft -= inPiece - z.avail_in;
    const std::size_t made = outPiece - z.avail_out;
    if (atLimit && made > 0) {
      r = Inflated{};
      r.status = Inflated::Status::TooLarge;
      return r;
    }
    produced += made;
    switch (ret) {
      case Z_OK: continue;
      case Z_STREAM_END:
        if (inLeft != 0) return Corrupt("data after the end of the stream");
        out.resize(produced);
        return r;
      case Z_BUF_ERROR: return Corrupt("the stream ends early");  // output room was given: input ran out
      case Z_NEED_DICT: return Corrupt("the stream needs a preset dictionary");
      case Z_MEM_ERROR: throw std::bad_alloc();
      default: return Corrupt(z.msg ? z.msg : fmt::format("zlib error {}", ret));
    }
  }
}

bool AcceptsGzip(std::string_view header) {
  // The best quality given to gzip by name, and to "*" (which stands for any coding not named).
  std::optional<double> gzip, any;
  while (!header.empty()) {
    const auto comma = header.find(',');
    std::string_view element = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    const auto semicolon = element.find(';');
    const std::string_view coding = os::TrimBlanks(element.substr(0, semicolon));
    if (coding.empty()) continue;
    double q = 1;
    for (std::string_view params = semicolon == std::string_view::npos ? "" : element.substr(semicolon + 1);
         !params.empty();) {
      const auto next = params.find(';');
      const std::string_view param = params.substr(0, next);
      params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
      const auto equals = param.find('=');
      if (equals == std::string_view::npos || !os::EqualsIgnoreCase(os::TrimBlanks(param.substr(0, equals)), "q"))
        continue;
      // A weight that cannot be read allows nothing: the plain answer is always acceptable.
      q = Quality(os::TrimBlanks(param.substr(equals + 1))).value_or(0);
    }
    if (os::EqualsIgnoreCase(coding, "gzip") || os::EqualsIgnoreCase(coding, "x-gzip"))
      gzip = std::max(gzip.value_or(0), q);
    else if (coding == "*")
      any = std::max(any.value_or(0), q);
  }
  return gzip ? *gzip > 0 : any.value_or(0) > 0;
}

std::array<unsigned char, 4> FrameHeader(std::size_t bodyBytes, bool deflated) {
  const auto n = static_cast<std::uint32_t>(bodyBytes) | (deflated ? kDeflatedFrameBit : 0u);
  return {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 8),
          static_cast<unsigned char>(n)};
}

FrameBody CompressFrameBody(std::string body, std::size_t minBytes, int level) {
  if (minBytes == 0 || body.size() < minBytes) return {std::move(body), false};
  try {
    if (auto deflated = DeflateIfSmaller(body, level)) return {std::move(*deflated), true};
  } catch (const std::exception&) {
    // Out of memory for the deflated copy: the body still goes, as it is.
  }
  return {std::move(body), false};
}

InflatedFrame InflateFrameBody(std::string_view deflated, std::size_t maxFrameBytes) {
  Inflated in;
  try {
    in = Inflate(deflated, maxFrameBytes);
  } catch (const std::exception& e) {
    return {{}, std::string("Compressed frame cannot be inflated: ") + e.what()};
  }
  switch (in.status) {
    case Inflated::Status::Ok: return {std::move(in.data), {}};
    case Inflated::Status::TooLarge:
      return {{}, fmt::format("Frame of more than {0} bytes exceeds the maximum of {0}", maxFrameBytes)};
    case Inflated::Status::Corrupt: break;
  }
  return {{}, "Corrupt compressed frame: " + in.error};
}

}  // namespace qor::rpc
