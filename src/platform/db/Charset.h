// WIN1252 <-> UTF-8 conversion. The suite database speaks WIN1252; everything above the database
// layer speaks UTF-8, and this is the only place where the two meet.
#pragma once

#include <string>
#include <string_view>

namespace qor::db {

// Appends the UTF-8 form of WIN1252 bytes to out.
void AppendWin1252AsUtf8(std::string_view win1252, std::string& out);
std::string Win1252ToUtf8(std::string_view win1252);

// Characters WIN1252 cannot hold, and malformed UTF-8 sequences, become '?' (what the suite's
// Windows clients have always done when narrowing text to the database's code page).
void AppendUtf8AsWin1252(std::string_view utf8, std::string& out);
std::string Utf8ToWin1252(std::string_view utf8);

}  // namespace qor::db
