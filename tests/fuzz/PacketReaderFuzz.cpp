// libFuzzer target for the data-packet reader: any input must give a table or a PacketError,
// never a crash; a table read must write and read back to the same rows.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/packet/DataPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qor::packet;
  try {
    const Table t = ReadXml(std::string_view(reinterpret_cast<const char*>(data), size));
    const Table again = ReadXml(WriteXml(t, true));
    if (again.RowCount() != t.RowCount() || again.Fields() != t.Fields()) __builtin_trap();
    for (std::size_t r = 0; r < t.RowCount(); ++r)
      for (std::size_t i = 0; i < t.Fields().size(); ++i) {
        const Value& a = t.Get(r, i);
        const Value& b = again.Get(r, i);
        // NaN is the one value that is not equal to itself.
        const bool nan = std::holds_alternative<double>(a) && std::get<double>(a) != std::get<double>(a);
        if (!nan && !(a == b)) __builtin_trap();
      }
  } catch (const PacketError&) {
    // Rejected input is the expected outcome for most of what the fuzzer makes.
  }
  return 0;
}
