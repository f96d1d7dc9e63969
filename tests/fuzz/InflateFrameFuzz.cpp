// libFuzzer target for what a peer's compression can send: any bytes as a deflated frame body must
// inflate within the limit or give an error text, never a crash or more; any bytes as an
// Accept-Encoding header must give an answer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/rpc/Compression.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qor::rpc;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  constexpr std::size_t kLimit = 1 << 20;
  const InflatedFrame frame = InflateFrameBody(bytes, kLimit);
  if (!frame.error.empty() && !frame.body.empty()) __builtin_trap();
  if (frame.body.size() > kLimit) __builtin_trap();
  // What inflated deflates back to the same text.
  if (frame.error.empty()) {
    const Inflated again = Inflate(Deflate(frame.body, 1), frame.body.size());
    if (again.status != Inflated::Status::Ok || again.data != frame.body) __builtin_trap();
  }
  (void)AcceptsGzip(bytes);
  return 0;
}
