// Matches file names against Windows-style patterns ('*', '?', letter case ignored).
#pragma once

#include <string_view>

namespace qor::os {

// True when `name` matches `pattern`. As on Windows, a pattern ending in ".*" also matches the
// name without any extension ("*.*" matches "README", "report.*" matches "report").
bool MatchesWildcard(std::string_view pattern, std::string_view name);

}  // namespace qor::os
