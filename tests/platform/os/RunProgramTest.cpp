// Starting real programs: arguments arrive verbatim, exit codes come back, detached programs
// leave no zombie, and signal settings and open descriptors of the server do not leak into them.
#include "platform/os/RunProgram.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/os/ChildProcess.h"
#include "platform/os/Files.h"
#include "platform/os/TempFolder.h"

namespace qor::os {
namespace {

// A file name that a shell would turn into several commands.
const std::string kHostileName = "a b;rm -rf x $(touch PWNED) `id` 'q' \"dq\" *.txt|&>";

// The tests compare this list with exactly one expected name, so an argument split or run by a
// shell would show up as extra or different entries.
std::vector<std::string> FolderContent(const std::filesystem::path& folder) {
  return ListFiles(folder.string() + "/*", kAttrDirectory, false, false);
}

// True when this process has no child left, running or zombie.
bool NoChildrenLeft() {
  // waitpid fails with ECHILD only when this process has no children at all. A 0 return means a
  // child is still running, and a positive one means a zombie was just reaped, so a later call may
  // then return true.
  int status = 0;
  return waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

TEST(RunProgram, ArgumentsReachTheProgramVerbatim) {
  test::TempFolder folder;
  int exitCode = -1;
  // True asks RunProgram to wait and report the exit code through the pointer. exitCode starts at
  // -1, so a result that is never written fails the check.
  ASSERT_TRUE(RunProgram({"touch", (folder.Path() / kHostileName).string()}, true, &exitCode));
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(FolderContent(folder.Path()), std::vector<std::string>{kHostileName});
}

TEST(RunProgram, StoredCommandLineRunsWithoutShell) {
  test::TempFolder folder;
  // Doubled quotes inside a quoted part give one quote, as in the SplitCommandLine table. The
  // quoted part opened before the folder therefore ends at the last quote, and the whole path is
  // one argument naming the file x $(touch y) ; rm "z".
  const std::string line = "/usr/bin/touch \"" + folder.Path().string() + "/x $(touch y) ; rm \"\"z\"\"\"";
  int exitCode = -1;
  ASSERT_TRUE(RunProgram(SplitCommandLine(line), true, &exitCode));
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(FolderContent(folder.Path()), std::vector<std::string>{"x $(touch y) ; rm \"z\""});
}

struct ExitCase {
  std::vector<std::string> argv;
  int expected;
};

TEST(RunProgram, ReportsExitCodes) {
  // A program ended by a signal is reported as 128 plus the signal number, here 128 + 9 for
  // SIGKILL. Names without a slash such as true and ls are looked up on the PATH, and ls gives 2
  // for a missing folder.
  const ExitCase cases[] = {
      {{"true"}, 0},
      {{"false"}, 1},
      {{"/bin/false"}, 1},
      {{"sh", "-c", "exit 42"}, 42},
      {{"sh", "-c", "kill -KILL $$"}, 128 + SIGKILL},
      {{"ls", "/qor/no/such/folder"}, 2},
  };
  for (const auto& c : cases) {
    int exitCode = -1;
    ASSERT_TRUE(RunProgram(c.argv, true, &exitCode)) << c.argv[0];
    EXPECT_EQ(exitCode, c.expected) << c.argv.back();
  }
  EXPECT_TRUE(RunProgram({"true"}, true)) << "the exit code is optional";
}

TEST(RunProgram, ProgramsThatCannotStartGiveFalse) {
  test::TempFolder folder;
  // The file has a shebang but no execute permission, so it cannot be started.
  const auto notExecutable = folder.Write("dados.txt", "#!/bin/sh\nexit 0\n");
  // The cases are an empty argv, an empty program name, a missing path, a name not on PATH, a file
  // without execute permission, and a folder. Each must fail both waiting and detached, so a
  // failed start must reach the caller even when it does not wait.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {""},
      {"/qor/no/such/program"},
      {"qor-no-such-program-on-path"},
      {notExecutable.string()},
      {folder.Path().string()},
  };
  for (const auto& argv : cases) {
    const std::string shown = argv.empty() ? "(empty)" : argv[0];
    EXPECT_FALSE(RunProgram(argv, true)) << shown;
    EXPECT_FALSE(RunProgram(argv, false)) << shown;
  }
  // A failed start must not leave a zombie of this process behind.
  EXPECT_TRUE(NoChildrenLeft());
}

TEST(RunProgram, DetachedProgramRunsAndLeavesNoChild) {
  test::TempFolder folder;
  const auto target = folder.Path() / kHostileName;
  ASSERT_TRUE(RunProgram({"touch", target.string()}, false));
  // The detached run finishes on its own time, so the file is polled for instead of checked once.
  EXPECT_TRUE(test::Eventually([&] { return std::filesystem::exists(target); }));
  EXPECT_EQ(FolderContent(folder.Path()), std::vector<std::string>{kHostileName});
  EXPECT_TRUE(test::Eventually(NoChildrenLeft));
}

// PPid and session of the first process running `program`, read from /proc; {0, 0} when none.
std::pair<pid_t, pid_t> ParentAndSession(const std::filesystem::path& program) {
  // Entries that are not processes, or whose exe link cannot be read, give an empty path through
  // ec and are skipped.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path() / "exe", ec) != program) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string pid, comm, state;
    pid_t parent = 0, group = 0, session = 0;
    // The stat fields read here are pid, comm, state, ppid, pgrp and session. Reading with >>
    // works only while comm has no spaces, which holds for the copied program's name.
    stat >> pid >> comm >> state >> parent >> group >> session;
    return {parent, session};
  }
  return {0, 0};
}

TEST(RunProgram, DetachedProgramIsNotOurChild) {
  test::TempFolder folder;
  // A copy with a unique name lets the /proc exe link pick out just this run.
  const auto program = test::CopyProgram("/bin/sleep", folder.Path(), "qor-detached-" + std::to_string(getpid()));
  ASSERT_TRUE(RunProgram({program.string(), "30"}, false));
  std::pair<pid_t, pid_t> found{0, 0};
  ASSERT_TRUE(test::Eventually([&] { return (found = ParentAndSession(program)).first != 0; }));
  // Neither this process nor its session may own the program, so this process can neither reap it
  // nor pass it a terminal hangup.
  EXPECT_NE(found.first, getpid());
  EXPECT_NE(found.second, getsid(0)) << "runs in a session of its own";
  EXPECT_TRUE(NoChildrenLeft());
  // Stop it; init reaps it.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path() / "exe", ec) == program) {
      // Each process directory in /proc is named by its PID. The program is not this process's
      // child, so it cannot be waited for here.
      kill(std::stoi(entry.path().filename().string()), SIGKILL);
    }
  }
}

// The "SigBlk:" or "SigIgn:" mask of a /proc/PID/status text.
unsigned long long SignalMask(const std::string& status, const std::string& field) {
  // The field is searched with a newline before it, so it is matched only at a line start. The
  // offset field.size() + 2 skips the newline and colon, and stoull skips the tab and reads hex,
  // so "\nSigBlk:\t0000000000000000" gives 0. A missing field returns all ones, so the zero checks
  // fail.
  const auto at = status.find("\n" + field + ":");
  if (at == std::string::npos) return ~0ULL;
  return std::stoull(status.substr(at + field.size() + 2), nullptr, 16);
}

class SignalSettings : public ::testing::TestWithParam<bool> {
 protected:
  // A blocked mask and ignored dispositions normally pass through fork and exec. Blocking SIGTERM
  // and ignoring SIGUSR2 here therefore shows whether RunProgram resets them for the program.
  void SetUp() override {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, &savedMask_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGUSR2, &ignore, &savedUsr2_);
  }
  // The mask and the SIGUSR2 action are restored so later tests in this thread start from the
  // usual settings.
  void TearDown() override {
    pthread_sigmask(SIG_SETMASK, &savedMask_, nullptr);
    sigaction(SIGUSR2, &savedUsr2_, nullptr);
  }

  sigset_t savedMask_{};
  struct sigaction savedUsr2_ {};
};

// cp copies its own /proc status, showing what it inherited.
TEST_P(SignalSettings, AreResetForTheProgram) {
  const bool wait = GetParam();
  test::TempFolder folder;
  const auto out = folder.Path() / "status";
  ASSERT_TRUE(RunProgram({"cp", "/proc/self/status", out.string()}, wait));
  std::string status;
  // In /proc status SigCgt comes after SigBlk and SigIgn. Waiting for it means the two masks are
  // present even while a detached cp is still writing.
  ASSERT_TRUE(test::Eventually([&] {
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    status = text.str();
    return status.find("\nSigCgt:") != std::string::npos;
  }));
  // The whole blocked mask must be empty, not just the SIGTERM bit.
  EXPECT_EQ(SignalMask(status, "SigBlk"), 0u);
  // Signal n is bit n - 1 of the mask.
  EXPECT_EQ(SignalMask(status, "SigIgn") & (1ULL << (SIGUSR2 - 1)), 0u);
  EXPECT_TRUE(test::Eventually(NoChildrenLeft));
}

// Bool gives false and true, so each case runs once detached and once waiting.
INSTANTIATE_TEST_SUITE_P(WaitOrNot, SignalSettings, ::testing::Bool());

class InheritedDescriptors : public ::testing::TestWithParam<bool> {};

// ls lists its own descriptors: the standard three and the one it reads the folder with.
TEST_P(InheritedDescriptors, OnlyTheStandardOnesReachTheProgram) {
  const bool wait = GetParam();
  test::TempFolder folder;
  // A listening socket and an open file, neither close-on-exec, as the server holds its own.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 in a zeroed address lets the kernel pick any free loopback port.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  const int file = open((folder.Path() / "aberto.txt").c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(file, 0);
  // The path reaches the script as $1, with "sh" filling $0, so it is never spliced into the
  // script text.
  const auto out = folder.Path() / "fds";
  // Written aside and renamed, so a detached run is seen only once complete.
  ASSERT_TRUE(RunProgram({"/bin/sh", "-c", "ls -l /proc/self/fd > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"", "sh",
                          out.string()},
                         wait));
  ASSERT_TRUE(test::Eventually([&] { return std::filesystem::exists(out); }));
  // Both stay open until the program has run, so they were open while it started.
  close(listener);
  close(file);
  std::ifstream in(out);
  std::string line, listing;
  std::vector<int> numbers;
  while (std::getline(in, line)) {
    listing += line + "\n";
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;  // the "total" line
    // In a line like "... 3 -> /dev/null", the descriptor number is the word ending just before "
    // -> ".
    const auto blank = line.rfind(' ', arrow - 1);
    numbers.push_back(std::stoi(line.substr(blank + 1, arrow - blank - 1)));
  }
  std::sort(numbers.begin(), numbers.end());  // ls sorts them as text
  // Descriptor 3 is taken by ls itself. An inherited socket or file would add a number, or its
  // target would show in the listing below.
  EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2, 3})) << listing;
  EXPECT_EQ(listing.find("socket:"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("aberto.txt"), std::string::npos) << listing;
  EXPECT_TRUE(test::Eventually(NoChildrenLeft));
}

INSTANTIATE_TEST_SUITE_P(WaitOrNot, InheritedDescriptors, ::testing::Bool());

}  // namespace
}  // namespace qor::os
