// Counting real child processes by the name of their executable file.
#include "platform/os/Processes.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>

#include "platform/os/ChildProcess.h"
#include "platform/os/TempFolder.h"

namespace qor::os {
namespace {

// A name no other process on the machine has, in mixed letter case.
std::string UniqueName() {
  static int counter = 0;
  return "QorSlEeP-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(CountProcesses, CountsRunningCopiesIgnoringCase) {
  test::TempFolder folder;
  const std::string name = UniqueName();
  const auto program = test::CopyProgram("/bin/sleep", folder.Path(), name);
  ASSERT_EQ(CountProcesses(name), 0);

  test::ChildProcess first(program, "60");
  EXPECT_EQ(CountProcesses(Lower(name)), 1);
  EXPECT_EQ(CountProcesses(Upper(name)), 1);
  EXPECT_EQ(CountProcesses(name.substr(0, name.size() - 1)), 0) << "a prefix is not the name";
  EXPECT_EQ(CountProcesses(program.string()), 0) << "the name has no folder";

  test::ChildProcess second(program, "60");
  EXPECT_EQ(CountProcesses(name), 2);

  second.Stop();
  EXPECT_EQ(CountProcesses(name), 1);
  first.Stop();
  EXPECT_EQ(CountProcesses(name), 0);
}

TEST(CountProcesses, ZombieIsNotRunning) {
  test::TempFolder folder;
  const std::string name = UniqueName();
  test::ChildProcess child(test::CopyProgram("/bin/sleep", folder.Path(), name), "60");
  ASSERT_EQ(CountProcesses(name), 1);
  child.KillLeavingZombie();
  EXPECT_EQ(CountProcesses(name), 0);
}

TEST(CountProcesses, ProgramWhoseFileWasReplacedStillCounts) {
  test::TempFolder folder;
  const std::string name = UniqueName();
  const auto program = test::CopyProgram("/bin/sleep", folder.Path(), name);
  test::ChildProcess child(program, "60");
  // An upgrade in place removes the running file; the process is still that program.
  std::filesystem::remove(program);
  EXPECT_EQ(CountProcesses(name), 1);
}

// Running a file that may not be read makes the process non-dumpable, and then /proc/PID/exe
// cannot be read by other non-root users nor by its owner: the name must come from argv[0].
// As root the link is readable, so this then checks the usual path only.
TEST(CountProcesses, ExecuteOnlyProgramCountsByArgv0) {
  test::TempFolder folder;
  const std::string name = UniqueName();
  const auto program = test::CopyProgram("/bin/sleep", folder.Path(), name);
  std::filesystem::permissions(program, std::filesystem::perms::owner_exec);
  test::ChildProcess child(program, "60");
  EXPECT_EQ(CountProcesses(Lower(name)), 1);
}

TEST(CountProcesses, FindsThisTestProgram) {
  const auto self = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  EXPECT_GE(CountProcesses(Upper(self)), 1);
}

TEST(CountProcesses, EmptyOrUnknownNameCountsNothing) {
  EXPECT_EQ(CountProcesses(""), 0);
  EXPECT_EQ(CountProcesses(UniqueName()), 0);
}

}  // namespace
}  // namespace qor::os
