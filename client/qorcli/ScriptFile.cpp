/*
 * Splits a script file's text into statements. A JSON array made only of strings is returned
 * element for element; any other text is walked line by line, gathering lines into the current
 * statement until a line ends with ";". Blank and Trim define the whitespace used both for
 * skipping blank lines and for trimming.
 */
#include "qorcli/ScriptFile.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace qor::cli {
namespace {

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::string> ScriptStatements(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::vector<std::string> statements;

  boost::system::error_code ec;
  const boost::json::value json = boost::json::parse(text, ec);
  // An array holding any non-string, such as ["a", 1], is not used as a list; the whole text then
  // goes through line splitting instead.
  if (!ec && json.is_array()) {
    bool strings = true;
    for (const auto& e : json.get_array()) {
      // Once a non-string is seen, strings stays false, so no later element is added and the
      // partial list is cleared below.
      strings = strings && e.is_string();
      if (strings) statements.emplace_back(e.get_string());
    }
    if (strings) return statements;
    statements.clear();
  }

  std::string current;  // the lines of the statement being gathered, each ended by "\n"
  auto finish = [&](std::string last) {
    current += last;
    // Line breaks that trail the statement are not part of it.
    while (!current.empty() && Blank(current.back())) current.pop_back();
    // A statement that is empty or only whitespace, as from a lone ";" line, is dropped. Leading
    // indentation of a kept statement stays.
    if (!Trim(current).empty()) statements.push_back(current);
    current.clear();
  };
  bool first = true;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view trimmed = Trim(line);
    // A blank line inside a statement is not skipped, since current is non-empty; it is kept as an
    // empty line.
    if (current.empty() && trimmed.empty()) continue;  // between statements
    // first is cleared by the first non-blank line, so the markers are recognised only there.
    if (first) {
      first = false;
      if (trimmed == "--USAREXECUTEBLOCK;" || trimmed == "--flagimportacaoconcorrentes") {
        statements.emplace_back(trimmed);
        continue;
      }
    }
    if (!trimmed.empty() && trimmed.back() == ';') {
      // The line up to its final ";", which ends the statement.
      const std::size_t semicolon = line.find_last_of(';');
      finish(std::string(line.substr(0, semicolon)));
    } else {
      current += std::string(line) + "\n";
    }
  }
  // Flushes a last statement that never reached a ";"; if nothing is pending, nothing is added.
  finish("");
  return statements;
}

}  // namespace qor::cli
