// Listing a real folder tree by masks, and reading whole files.
#include "platform/os/Files.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/stat.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/os/TempFolder.h"

namespace qor::os {
namespace {

using Names = std::vector<std::string>;

// root/ a.txt B.TXT c.log noext .hidden.txt pipe.txt(fifo) dir.txt/ dangling(link) link-to-sub(link)
//       Sub/ a.txt d.txt Deep/e.TXT .hid/f.txt     .hiddendir/g.txt
class ListFilesTest : public ::testing::Test {
 protected:
  // Builds the tree drawn above; the hidden entries, the fifo, the folder named dir.txt and the
  // two links are there to show what listings leave out.
  void SetUp() override {
    for (const char* file : {"a.txt", "B.TXT", "c.log", "noext", ".hidden.txt", "Sub/a.txt", "Sub/d.txt",
                             "Sub/Deep/e.TXT", "Sub/.hid/f.txt", ".hiddendir/g.txt"}) {
      folder_.Write(file, "x");
    }
    // A folder whose name matches *.txt; it is listed only when the attributes include
    // kAttrDirectory or kAttrAnyFile.
    std::filesystem::create_directory(Root() + "dir.txt");
    // Listed as an entry under kAttrDirectory, but no recursive case shows anything beneath it, so
    // the walk does not descend through this link.
    std::filesystem::create_directory_symlink("Sub", Root() + "link-to-sub");
    std::filesystem::create_symlink("nowhere.txt", Root() + "dangling.txt");
    // A fifo named like a text file; it appears in no expected list, not even with kAttrAnyFile.
    ASSERT_EQ(mkfifo((Root() + "pipe.txt").c_str(), 0600), 0);
  }

  // The folder with a trailing '/', as masks are written.
  std::string Root() const { return folder_.Path().string() + "/"; }

  test::TempFolder folder_;
};

struct ListCase {
  const char* mask;  // "{root}" stands for the temporary folder
  // 0 lists plain files and kAttrDirectory adds folders; kAttrReadOnly, kAttrHidden and
  // kAttrArchive add nothing here, and dot-named entries never appear.
  unsigned attributes;
  // True gives full paths built from the mask's folder, false gives names relative to it.
  bool withFolder;
  bool recursive;
  // Expected lists are in byte order, so upper case sorts first: "B.TXT" and "Sub" come before
  // "a.txt".
  Names expected;  // "{root}" likewise
};

std::string Expand(std::string text, const std::string& root) {
  // Replaces every "{root}" (6 characters) with root, searching again from the start after each
  // replacement.
  for (auto at = text.find("{root}"); at != std::string::npos; at = text.find("{root}")) text.replace(at, 6, root);
  return text;
}

TEST_F(ListFilesTest, Table) {
  const ListCase cases[] = {
      {"{root}*.txt", 0, false, false, {"B.TXT", "a.txt"}},
      {"{root}*.txt", kAttrDirectory, false, false, {"B.TXT", "a.txt", "dir.txt"}},
      {"{root}*.txt", kAttrAnyFile, false, false, {"B.TXT", "a.txt", "dir.txt"}},
      {"{root}*.txt", kAttrReadOnly | kAttrHidden | kAttrArchive, false, false, {"B.TXT", "a.txt"}},
      {"{root}*.*", 0, false, false, {"B.TXT", "a.txt", "c.log", "noext"}},
      {"{root}*", kAttrDirectory, false, false, {"B.TXT", "Sub", "a.txt", "c.log", "dir.txt", "link-to-sub", "noext"}},
      {"{root}?.txt", 0, false, false, {"B.TXT", "a.txt"}},
      {"{root}??.txt", 0, false, false, {}},
      {"{root}A.TXT", 0, false, false, {"a.txt"}},
      {"{root}*.txt", 0, true, false, {"{root}B.TXT", "{root}a.txt"}},
      {"{root}*.txt", 0, false, true, {"B.TXT", "Sub/Deep/e.TXT", "Sub/a.txt", "Sub/d.txt", "a.txt"}},
      {"{root}*.txt", 0, true, true,
       {"{root}B.TXT", "{root}Sub/Deep/e.TXT", "{root}Sub/a.txt", "{root}Sub/d.txt", "{root}a.txt"}},
      {"{root}*", kAttrDirectory, false, true,
       {"B.TXT", "Sub", "Sub/Deep", "Sub/Deep/e.TXT", "Sub/a.txt", "Sub/d.txt", "a.txt", "c.log", "dir.txt",
        "link-to-sub", "noext"}},
      {"{root}Sub", kAttrDirectory, true, false, {"{root}Sub"}},
      {"{root}Sub", 0, true, false, {}},
      {"{root}*.txt;*.log", 0, false, false, {"B.TXT", "a.txt", "c.log"}},
      {"{root}*.txt; a.*", 0, false, false, {"B.TXT", "a.txt"}},
      {"{root}*.log;{root}Sub/*.txt", 0, true, false, {"{root}Sub/a.txt", "{root}Sub/d.txt", "{root}c.log"}},
      {"{root}*.txt;{root}Sub/*.txt", 0, false, false, {"B.TXT", "a.txt", "d.txt"}},
      {"{root}*.log;;", 0, false, false, {"c.log"}},
      {"{root}Sub/Deep/*;{root}c.*", 0, true, false, {"{root}Sub/Deep/e.TXT", "{root}c.log"}},
      {"{root}missing/*.txt", 0, false, false, {}},
      {"{root}missing/*.txt;{root}*.log", 0, false, false, {"c.log"}},
      {"{root}a.txt/*", 0, false, false, {}},
      {"{root}", kAttrAnyFile, false, false, {}},
      {"", kAttrAnyFile, false, false, {}},
  };
  for (const auto& c : cases) {
    Names expected;
    for (const auto& name : c.expected) expected.push_back(Expand(name, Root()));
    EXPECT_EQ(ListFiles(Expand(c.mask, Root()), c.attributes, c.withFolder, c.recursive), expected)
        << "mask " << c.mask << " attributes " << c.attributes << " withFolder " << c.withFolder << " recursive "
        << c.recursive;
  }
}

TEST_F(ListFilesTest, UnreadableSubFolderIsSkipped) {
  namespace fs = std::filesystem;
  const Names expected{"B.TXT", "Sub/a.txt", "Sub/d.txt", "a.txt"};
  // Sub/Deep loses every permission, and the expected list lacks only Sub/Deep/e.TXT, so the walk
  // goes on past a folder it cannot open instead of failing.
  fs::permissions(Root() + "Sub/Deep", fs::perms::none);
  if (geteuid() != 0) {
    EXPECT_EQ(ListFiles(Root() + "*.txt", 0, false, true), expected);
  } else {
    // Root reads every folder, so the listing runs in a child that has given up root.
    for (fs::path p = Root(); p.has_relative_path() && p != p.root_path(); p = p.parent_path())
      if (fs::is_directory(p)) fs::permissions(p, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The group is changed first because setgid is no longer allowed once the user id has left
      // root; exit code 2 reports that failure.
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      // The result travels in the exit code, which the parent checks below; _exit ends the child
      // without running the parent's exit handlers.
      _exit(ListFiles(Root() + "*.txt", 0, false, true) == expected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong listing, 2: could not drop root";
  }
  // Gives owner access back to Sub/Deep after either branch.
  fs::permissions(Root() + "Sub/Deep", fs::perms::owner_all);
}

TEST(ReadFileBytes, ReturnsEveryByte) {
  test::TempFolder folder;
  std::string content;
  // 200000 varied bytes with a NUL first, so a reader that stops at a NUL or returns only part of
  // a large file is caught.
  for (int i = 0; i < 200000; ++i) content.push_back(static_cast<char>((i * 7919) & 0xFF));
  content[0] = '\0';
  EXPECT_EQ(ReadFileBytes(folder.Write("dados.bin", content)), content);
  EXPECT_EQ(ReadFileBytes(folder.Write("vazio.bin", "")), "");
}

TEST(ReadFileBytes, MissingFileThrowsNamingIt) {
  test::TempFolder folder;
  const auto missing = folder.Path() / "nao-existe.xml";
  try {
    ReadFileBytes(missing);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    // The message must contain the full path that was asked for.
    EXPECT_NE(std::string(e.what()).find(missing.string()), std::string::npos) << e.what();
  }
}

TEST(ReadFileBytes, FolderThrows) {
  test::TempFolder folder;
  EXPECT_THROW(ReadFileBytes(folder.Path()), std::runtime_error);
}

}  // namespace
}  // namespace qor::os
