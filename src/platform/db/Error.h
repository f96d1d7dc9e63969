// The one exception type of the database layer: Firebird's full message (every status line, in
// order, joined by "\n") together with its error codes.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace qor::db {

class DbError : public std::runtime_error {
 public:
  DbError(std::vector<std::string> lines, std::vector<std::intptr_t> gdsCodes, int sqlCode,
          std::string sqlState);
  // An error raised by this layer itself (misuse, conversion), with no Firebird codes.
  explicit DbError(const std::string& message);

  const std::vector<std::string>& Lines() const { return lines_; }
  // Every isc_arg_gds code of the status vector, outermost first.
  const std::vector<std::intptr_t>& GdsCodes() const { return gds_codes_; }
  std::intptr_t GdsCode() const { return gds_codes_.empty() ? 0 : gds_codes_.front(); }
  bool HasCode(std::intptr_t code) const;
  int SqlCode() const { return sql_code_; }
  const std::string& SqlState() const { return sql_state_; }

 private:
  std::vector<std::string> lines_;
  std::vector<std::intptr_t> gds_codes_;
  int sql_code_ = 0;
  std::string sql_state_;
};

}  // namespace qor::db
