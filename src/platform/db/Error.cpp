/*
 * Builds DbError values that Firebird failures and the layer's own errors share. The status lines
 * become the what() text, and the lines, gds codes, SQL code and SQLSTATE stay readable on their
 * own. HasCode searches every gds code, not only the first.
 */
#include "platform/db/Error.h"

#include <algorithm>

namespace qor::db {
namespace {

std::string Join(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

}  // namespace

DbError::DbError(std::vector<std::string> lines, std::vector<std::intptr_t> gdsCodes, int sqlCode,
                 std::string sqlState)
    : std::runtime_error(Join(lines)),
      lines_(std::move(lines)),
      gds_codes_(std::move(gdsCodes)),
      sql_code_(sqlCode),
      sql_state_(std::move(sqlState)) {}

// The message also becomes the single entry of Lines(), so callers that read lines still get the
// text.
DbError::DbError(const std::string& message) : std::runtime_error(message), lines_{message} {}

bool DbError::HasCode(std::intptr_t code) const {
  return std::find(gds_codes_.begin(), gds_codes_.end(), code) != gds_codes_.end();
}

}  // namespace qor::db
