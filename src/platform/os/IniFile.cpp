// Looks one value up in an INI file with libinih, configured to behave like the Windows profile API.
#include "platform/os/IniFile.h"

#include <ini.h>

#include <mutex>
#include <new>

#include "platform/os/AsciiText.h"

namespace qor::os {
namespace {

// libinih keeps its options in process-wide globals; they are set once, before the first parse,
// and never changed afterwards, so concurrent parses only ever read them.
void ConfigureParserOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // An indented line is a key of its own, not the continuation of the previous value.
    ini_allow_multiline = false;
    // "a ; b" is the whole value; only whole-line comments exist.
    ini_allow_inline_comments = false;
    // A growing heap buffer, so long values (connection strings, command lines) are not cut at
    // the default 200 bytes.
    ini_use_stack = false;
    ini_allow_realloc = true;
    ini_max_line = 1 << 20;
    ini_allow_bom = true;
  });
}

struct Lookup {
  std::string_view section;
  std::string_view key;
  std::optional<std::string> value;
};

int OnEntry(void* user, const char* section, const char* name, const char* value) {
  auto& lookup = *static_cast<Lookup*>(user);
  if (lookup.value || value == nullptr) return 1;
  if (EqualsIgnoreCase(TrimBlanks(section), lookup.section) && EqualsIgnoreCase(TrimBlanks(name), lookup.key)) {
    lookup.value = std::string(TrimBlanks(value));
  }
  return 1;
}

// Runs `parse` (libinih's file or text parser) with the lookup's handler and returns what it found.
template <typename Parse>
std::optional<std::string> Find(std::string_view section, std::string_view key, Parse parse) {
  ConfigureParserOnce();
  Lookup lookup{TrimBlanks(section), TrimBlanks(key), std::nullopt};
  const int result = parse(&lookup);
  // -2: the line buffer could not be allocated, so the answer would be unreliable.
  if (result == -2) throw std::bad_alloc();
  // A positive result is the line of the first malformed entry; like the Windows API we skip such
  // lines and keep what was found. -1 means the file could not be opened, which is "missing".
  return lookup.value;
}

}  // namespace

std::optional<std::string> ReadIniValue(const std::filesystem::path& file, std::string_view section,
                                        std::string_view key) {
  return Find(section, key, [&](Lookup* lookup) { return ini_parse(file.c_str(), &OnEntry, lookup); });
}

std::optional<std::string> ReadIniValueFromText(std::string_view text, std::string_view section,
                                                std::string_view key) {
  const std::string terminated(text.substr(0, text.find('\0')));
  return Find(section, key, [&](Lookup* lookup) { return ini_parse_string(terminated.c_str(), &OnEntry, lookup); });
}

}  // namespace qor::os
