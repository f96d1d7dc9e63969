// Text made safe to store or send as UTF-8, whatever bytes a peer or a file supplied: for logs,
// XML files and JSON answers, which must stay readable by strict parsers. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace qor::os {

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD: stray continuation bytes,
// overlong forms, surrogates (U+D800..U+DFFF), values above U+10FFFF and sequences cut short.
// Each maximal ill-formed part becomes one U+FFFD ("\xC3\x28" gives U+FFFD then "(", the
// overlong "\xC0\xAF" gives two), as browsers and most decoders do. Well-formed text comes back
// unchanged.
// With `dropControls`, C0 control characters other than TAB, LF and CR are removed as well, and
// the non-characters U+FFFE and U+FFFF become U+FFFD, so the result is text that XML 1.0 can hold.
std::string ValidUtf8(std::string_view text, bool dropControls);

// Appends the UTF-8 form of one code point (U+0000..U+10FFFF; callers pass no surrogate).
void AppendUtf8(char32_t code, std::string& out);

}  // namespace qor::os
