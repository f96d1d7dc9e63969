// Splitting stored Windows-style command lines into arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/os/RunProgram.h"

namespace qor::os {
namespace {

struct SplitCase {
  const char* line;
  std::vector<std::string> expected;
};

// Quotes toggle within a word and are dropped, so a"b c"d gives ab cd. Backslashes stay literal
// even before a quote, an unclosed quote runs to the end, and shell signs or single quotes are
// ordinary characters.
TEST(SplitCommandLine, Table) {
  const SplitCase cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"a b  c", {"a", "b", "c"}},
      {"\tprog\targ\t", {"prog", "arg"}},
      {"\"/opt/Meu Programa/exe\" -p 1", {"/opt/Meu Programa/exe", "-p", "1"}},
      {"a\"b c\"d", {"ab cd"}},
      {"\"\"", {""}},
      {"a \"\" b", {"a", "", "b"}},
      {"a\"\"b", {"ab"}},
      {"\"diz \"\"oi\"\"\"", {"diz \"oi\""}},
      {"\"\"\"\"", {"\""}},
      {"\"sem fim", {"sem fim"}},
      {"C:\\dir\\ x", {"C:\\dir\\", "x"}},
      {"\"C:\\dir\\\" x", {"C:\\dir\\", "x"}},
      {"$(touch X) ; rm -rf *", {"$(touch", "X)", ";", "rm", "-rf", "*"}},
      {"'a b'", {"'a", "b'"}},
  };
  // The message prints the line so a failing row can be identified.
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.expected) << c.line;
}

}  // namespace
}  // namespace qor::os
