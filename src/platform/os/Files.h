// Lists files by Windows-style masks and reads whole files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qor::os {

// Attribute bits as the desktop modules pass them (classic DOS values). On Linux only
// kAttrDirectory changes the result: regular files are always listed, folders only with it.
inline constexpr unsigned kAttrReadOnly = 0x01;
inline constexpr unsigned kAttrHidden = 0x02;
inline constexpr unsigned kAttrSysFile = 0x04;
inline constexpr unsigned kAttrDirectory = 0x10;
inline constexpr unsigned kAttrArchive = 0x20;
inline constexpr unsigned kAttrAnyFile = 0x3F;

// Entries matching `mask`: a folder path plus a name pattern with '*' and '?', letter case
// ignored ("*.*" also matches names without a dot). Several masks may be joined with ';'; masks
// after the first that have no folder use the first one's folder. With `recursive` the pattern
// is applied in every sub-folder too. Each entry is the full path (mask folder + relative path)
// with `withFolder`, else the path relative to the mask folder (just the name outside
// sub-folders). Names starting with '.' are skipped. Sorted by bytes, no duplicates; a missing
// folder gives no entries.
std::vector<std::string> ListFiles(std::string_view mask, unsigned attributeFilter, bool withFolder,
                                   bool recursive);

// Whole content of a file; throws std::runtime_error naming the file when it cannot be read.
std::string ReadFileBytes(const std::filesystem::path& file);

}  // namespace qor::os
