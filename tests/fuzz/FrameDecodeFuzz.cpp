// libFuzzer target for what a TCP peer sends after the length header: any bytes must decode to a
// login, a call or an error text, never a crash, and every answer made from them must be JSON a
// strict parser reads back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/json/parse.hpp>

#include "platform/rpc/Frames.h"

namespace {

void MustParse(const std::string& answer) {
  boost::system::error_code ec;
  boost::json::parse(answer, ec);
  if (ec) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qor::rpc;
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  const LoginFrame login = DecodeLogin(frame);
  if (!login.error.empty()) MustParse(ErrorObject(login.error));
  const CallFrame call = DecodeCall(frame);
  if (call.error.empty()) {
    if (call.idText.empty() || !call.params) __builtin_trap();
    MustParse(CallErrorAnswer(call.idText, "Server class \"" + call.className + "\" not found"));
  } else {
    MustParse(CallErrorAnswer(call.idText, call.error));
  }
  MustParse(ErrorObject(frame));  // raw peer bytes in an error text still make valid JSON
  return 0;
}
