// libFuzzer target for REST request targets and their percent escapes: any target must give a
// class, a method and arguments in valid UTF-8, or an error text, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/json/parse.hpp>

#include "platform/os/Utf8.h"
#include "platform/rpc/Frames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qor::rpc;
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  const RestTarget t = ParseRestTarget(target);
  if (t.error.empty()) {
    if (t.className.empty() || t.method.empty()) __builtin_trap();
    for (const std::string* part : {&t.className, &t.method})
      if (qor::os::ValidUtf8(*part, false) != *part) __builtin_trap();
    for (const auto& a : t.args)
      if (qor::os::ValidUtf8(a, false) != a) __builtin_trap();
  } else {
    boost::system::error_code ec;
    boost::json::parse(ErrorObject(t.error), ec);
    if (ec) __builtin_trap();
  }
  // Decoding never grows the text: every escape is three bytes for one.
  if (const auto decoded = PercentDecode(target); decoded && decoded->size() > target.size()) __builtin_trap();
  return 0;
}
