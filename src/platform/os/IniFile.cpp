// Looks one value up in an INI file with libinih, configured to behave like the Windows profile API.
#include "platform/os/IniFile.h"

#include <ini.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <new>
#include <system_error>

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
  // lines and keep what was found.
  return lookup.value;
}

std::string ErrorText(int error) { return std::generic_category().message(error); }

// Parses a file with `handler`. Returns libinih's result; `readError` says why a file that exists
// could not be read (a missing one is no error).
int ParseFile(const std::filesystem::path& file, ini_handler handler, void* user, std::string& readError) {
  ConfigureParserOnce();
  // "e": not inherited by the programs the server starts.
  std::FILE* f = std::fopen(file.c_str(), "re");
  if (!f) {
    const int error = errno;
    if (error != ENOENT && error != ENOTDIR) readError = ErrorText(error);
    return -1;
  }
  errno = 0;
  const int result = ini_parse_file(f, handler, user);
  // A folder opens but does not read (EISDIR), nor does a file on a failing disk.
  if (std::ferror(f)) readError = ErrorText(errno != 0 ? errno : EIO);
  std::fclose(f);
  if (result == -2) throw std::bad_alloc();
  return result;
}

int OnAnyEntry(void* user, const char* section, const char* name, const char* value) {
  if (value == nullptr) return 1;
  static_cast<IniContents*>(user)->entries.push_back(
      {std::string(TrimBlanks(section)), std::string(TrimBlanks(name)), std::string(TrimBlanks(value))});
  return 1;
}

}  // namespace

IniLookup LookUpIniValue(const std::filesystem::path& file, std::string_view section, std::string_view key) {
  IniLookup out;
  out.value = Find(section, key, [&](Lookup* lookup) { return ParseFile(file, &OnEntry, lookup, out.readError); });
  return out;
}

std::optional<std::string> ReadIniValue(const std::filesystem::path& file, std::string_view section,
                                        std::string_view key) {
  return LookUpIniValue(file, section, key).value;
}

IniContents ReadIniFile(const std::filesystem::path& file) {
  IniContents out;
  std::error_code ec;
  out.exists = std::filesystem::exists(file, ec);
  const int result = ParseFile(file, &OnAnyEntry, &out, out.readError);
  if (result > 0) out.firstBadLine = result;
  return out;
}

std::optional<std::string> ReadIniValueFromText(std::string_view text, std::string_view section,
                                                std::string_view key) {
  const std::string terminated(text.substr(0, text.find('\0')));
  return Find(section, key, [&](Lookup* lookup) { return ini_parse_string(terminated.c_str(), &OnEntry, lookup); });
}

}  // namespace qor::os
