// File-name patterns as the Windows file shares match them.
#include "platform/os/WildcardMatch.h"

#include <gtest/gtest.h>

namespace qor::os {
namespace {

struct MatchCase {
  const char* pattern;
  const char* name;
  bool expected;
};

// Matching ignores case. * matches any run, including an empty one, and ? matches exactly one
// character. A trailing ".*" also matches a name with no dot, so *.* matches README, while "a.*"
// still rejects "ab". An empty pattern matches nothing.
TEST(MatchesWildcard, Table) {
  const MatchCase cases[] = {
      {"*", "abc", true},
      {"abc", "ABC", true},
      {"a*c", "abc", true},
      {"a*c", "ac", true},
      {"a*c", "ab", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"?", "ab", false},
      {"*.txt", "nota.TXT", true},
      {"*.txt", "nota.txt.bak", false},
      {"*.txt", "txt", false},
      {"*ab", "aab", true},
      {"*a*b*", "xxaxxbxx", true},
      {"*a*b", "xxaxxbxxc", false},
      {"**x", "x", true},
      {"*.tar.gz", "backup.TAR.GZ", true},
      {"*.*", "README", true},
      {"*.*", "nota.txt", true},
      {"relatorio.*", "relatorio", true},
      {"relatorio.*", "Relatorio.pdf", true},
      {"a.*", "b", false},
      {"a.*", "ab", false},
      {"", "a", false},
      {"NF-????.xml", "nf-0001.XML", true},
      {"NF-????.xml", "nf-001.xml", false},
  };
  for (const auto& c : cases) {
    // The message shows both strings so a failing row can be identified.
    EXPECT_EQ(MatchesWildcard(c.pattern, c.name), c.expected) << c.pattern << " vs " << c.name;
  }
}

}  // namespace
}  // namespace qor::os
