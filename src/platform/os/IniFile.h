// Reads single values from Windows-style INI files, and parses the typed values they hold.
// Shared state: libinih's process-wide options, set once under std::call_once, then only read.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::os {

// Value of `key` in `section`, trimmed; nullopt when the file, section or key is missing. The file
// is read afresh on every call, so edits made while the server runs take effect at once.
// Names compare without letter case and the first occurrence of a key wins. Lines starting
// with ';' or '#' are comments; ';' later in a line is part of the value, as on Windows.
std::optional<std::string> ReadIniValue(const std::filesystem::path& file, std::string_view section,
                                        std::string_view key);

// The same lookup, also saying why a file that exists could not be read (a missing file is no
// error: its keys are simply absent).
struct IniLookup {
  std::optional<std::string> value;
  std::string readError;  // empty unless the file exists and could not be read
};
IniLookup LookUpIniValue(const std::filesystem::path& file, std::string_view section, std::string_view key);

// Every key=value line of a file, in order, names and value trimmed as the lookups see them.
struct IniEntry {
  std::string section;
  std::string key;
  std::string value;
};
struct IniContents {
  bool exists = false;
  std::string readError;  // as in IniLookup
  int firstBadLine = 0;   // first line that is no section, key=value or comment (0: none); it is skipped
  std::vector<IniEntry> entries;
};
IniContents ReadIniFile(const std::filesystem::path& file);

// The same lookup in INI text held in memory (up to its first NUL byte, as in a file read by C
// routines).
std::optional<std::string> ReadIniValueFromText(std::string_view text, std::string_view section,
                                                std::string_view key);

// The parsers below return nullopt when the text is not valid, so callers can apply defaults.
// Surrounding blanks are allowed in all of them.

// Decimal with optional sign, or hex as "$1F" / "0x1F"; must fit a signed 32-bit integer.
std::optional<int> ParseIniInteger(std::string_view text);

// An integer (non-zero is true) or "true"/"false" in any letter case.
std::optional<bool> ParseIniBool(std::string_view text);

// Decimal number with either ',' or '.' as decimal separator, optional exponent.
std::optional<double> ParseIniFloat(std::string_view text);

// "dd/mm/yyyy" or "yyyy-mm-dd"; the date must exist in the calendar.
std::optional<std::chrono::year_month_day> ParseIniDate(std::string_view text);

// "hh:nn" or "hh:nn:ss" as time since midnight.
std::optional<std::chrono::milliseconds> ParseIniTime(std::string_view text);

// A date as ParseIniDate, then a blank or 'T' and a time as ParseIniTime; a date alone is midnight.
std::optional<std::chrono::local_time<std::chrono::milliseconds>> ParseIniDateTime(std::string_view text);

}  // namespace qor::os
