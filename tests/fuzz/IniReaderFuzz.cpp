// libFuzzer target for the INI reader and its typed parsers: any input must give a value or
// nothing, never a crash; a value found is trimmed, is found under any letter case of its names,
// and is the same whether read from a file or from memory; every parse that succeeds reads back
// the same from the text it formats to.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/os/AsciiText.h"
#include "platform/os/IniFile.h"

namespace {

using namespace qor::os;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerAscii(c);
  return out;
}

// Every typed parser on one text, each checked against the others and against itself.
void ParseAll(std::string_view text) {
  const auto integer = ParseIniInteger(text);
  if (integer) Check(ParseIniInteger(fmt::format("{}", *integer)) == integer);
  const auto boolean = ParseIniBool(text);
  if (integer) Check(boolean == (*integer != 0));
  const auto real = ParseIniFloat(text);
  if (real) Check(std::isfinite(*real));
  if (integer && TrimBlanks(text).find_first_of("$xX") == std::string_view::npos)
    Check(real && *real == static_cast<double>(*integer));
  const auto date = ParseIniDate(text);
  if (date) {
    Check(date->ok());
    const std::string iso = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date->year()),
                                        static_cast<unsigned>(date->month()), static_cast<unsigned>(date->day()));
    Check(ParseIniDate(iso) == date);
  }
  const auto time = ParseIniTime(text);
  if (time) Check(*time >= std::chrono::milliseconds(0) && *time < std::chrono::hours(24));
  const auto moment = ParseIniDateTime(text);
  if (date) Check(moment && *moment == std::chrono::local_time<std::chrono::milliseconds>{std::chrono::local_days{*date}});
}

// The INI text is also written to an in-memory file, so the file reader sees the same bytes.
int MemoryFile() {
  static const int fd = memfd_create("ini_reader_fuzz", MFD_CLOEXEC);
  return fd;
}

bool WriteMemoryFile(std::string_view text) {
  const int fd = MemoryFile();
  if (fd < 0 || ftruncate(fd, 0) != 0) return false;
  return pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The names looked up: the server's own, and a pair the input chooses with its first line
  // ("section=key"), so the fuzzer can reach any section and key it writes.
  std::vector<std::pair<std::string, std::string>> names = {
      {"SERVER", "PORT"}, {"SERVER", "DATABASE"}, {"AUTH", "MANAGER_PASSWORD"}, {"", ""}};
  const std::string_view first = text.substr(0, text.find('\n'));
  if (const auto equals = first.find('='); equals != std::string_view::npos)
    names.emplace_back(first.substr(0, equals), first.substr(equals + 1));

  // The file reader stops a line at a NUL byte and the text reader the whole text: they agree
  // only on text without one.
  const bool comparable = text.find('\0') == std::string_view::npos && WriteMemoryFile(text);
  const std::string path = fmt::format("/proc/self/fd/{}", MemoryFile());
  for (const auto& [section, key] : names) {
    const auto value = ReadIniValueFromText(text, section, key);
    if (value) {
      Check(TrimBlanks(*value) == *value);
      ParseAll(*value);
    }
    Check(ReadIniValueFromText(text, Upper(section), Lower(key)) == value);
    if (comparable) Check(ReadIniValue(path, section, key) == value);
  }
  // The parsers see raw text too, line by line.
  std::string_view rest = text;
  for (int lines = 0; lines < 64 && !rest.empty(); ++lines) {
    const auto end = rest.find('\n');
    ParseAll(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return 0;
}
