// Reads the file version stored in a Windows executable's version resource.
#pragma once

#include <filesystem>
#include <string>

namespace qor::os {

// "major.minor.release.build" from the VS_FIXEDFILEINFO of a PE (PE32 or PE32+) file's RT_VERSION
// resource. "" for a missing file, a file that is not PE (Linux executables carry no version),
// a PE without a version resource, or a truncated or malformed one.
std::string ReadFileVersion(const std::filesystem::path& file);

}  // namespace qor::os
