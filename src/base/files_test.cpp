#include "base/files.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace kelpotter::base {
namespace {

namespace fs = std::filesystem;

TEST(DirName, FolderPartOfAPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"events.jsonl", "."}, {"a/b/c.json", "a/b"}, {"/c.json", "/"},
      {"a//b.json", "a"},    {"/x/y/", "/x/y"},     {"", "."},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(DirName(path), want) << path;
}

TEST(Files, FoldersWithTheirModeAndWholeFileWrites) {
  char tmpl[] = "/tmp/ko-files-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  mode_t old = umask(0);

  ASSERT_TRUE(MakeDirectoryAll(dir + "/a/b/c", 0755));
  ASSERT_TRUE(MakeDirectoryAll(dir + "/a/b/c/", 0755));  // existing: fine
  struct stat st{};
  for (std::string sub : {"/a", "/a/b", "/a/b/c"}) {
    ASSERT_EQ(stat((dir + sub).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << sub;
  }
  std::ofstream(dir + "/plain") << "x";
  auto blocked = MakeDirectoryAll(dir + "/plain/sub", 0755);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Message(), "mkdir " + dir + "/plain: not a directory");

  ASSERT_TRUE(WriteFile(dir + "/r.txt", "first version, longer", 0644));
  ASSERT_TRUE(WriteFile(dir + "/r.txt", "second", 0644));
  std::ifstream in(dir + "/r.txt");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "second");
  ASSERT_EQ(stat((dir + "/r.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto missing = WriteFile(dir + "/none/r.txt", "x", 0644);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "open " + dir + "/none/r.txt: no such file or directory");
  EXPECT_TRUE(PathExists(dir + "/r.txt"));
  EXPECT_FALSE(PathExists(dir + "/none"));

  umask(old);
  fs::remove_all(dir);
}

// A full disk: the write that does not fit names the file, and the file
// keeps only whole texts. /dev/full refuses every byte; a file-size limit
// lets a write go part of the way, as a filling disk does.
TEST(Files, StreamWriteThatDoesNotFitLeavesWholeTextsAndNamesTheFile) {
  EXPECT_TRUE(CheckWritable("/dev/full"));
  auto full = StreamFile::Create("/dev/full", 0666);
  ASSERT_TRUE(full) << full.error().Message();
  auto refused = full->Write("{\"a\":1}\n");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "write /dev/full: no space left on device");

  char tmpl[] = "/tmp/ko-full-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/m.jsonl";
  auto file = StreamFile::Create(path, 0666);
  ASSERT_TRUE(file);
  const std::string line = "{\"key\":\"0123456789\"}\n";  // 21 bytes
  struct rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 50;  // two lines and part of a third
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto first = file->Write(line);
  auto second = file->Write(line);
  auto third = file->Write(line);
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().Message(), "write " + path + ": file too large");
  ASSERT_TRUE(file->Close());
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, line + line);
  fs::remove_all(tmpl);
}

// The check before a run that changes tables: an existing file keeps its
// contents, a missing one is not left behind, and what cannot be opened
// fails as the open would.
TEST(Files, CheckWritableChangesNothing) {
  char tmpl[] = "/tmp/ko-writable-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::ofstream(dir + "/report.txt") << "old report";
  EXPECT_TRUE(CheckWritable(dir + "/report.txt"));
  std::ifstream in(dir + "/report.txt");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "old report");
  EXPECT_TRUE(CheckWritable(dir + "/new.txt"));
  EXPECT_FALSE(PathExists(dir + "/new.txt"));
  auto missing = CheckWritable(dir + "/none/r.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + dir + "/none/r.txt: no such file or directory");
  auto folder = CheckWritable(dir);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Message(), "open " + dir + ": is a directory");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kelpotter::base
