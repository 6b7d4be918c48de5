#include "base/files.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

// A scratch file has no name in its folder and is its owner's alone; what
// is written in pieces of every size around the buffer's comes back the
// same, read and skipped in other pieces.
TEST(ScratchFile, PrivateNamelessAndReadBackAsWritten) {
  char tmpl[] = "/tmp/ko-scratch-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const char* old_tmpdir = std::getenv("TMPDIR");
  const std::string saved = old_tmpdir ? old_tmpdir : "";
  setenv("TMPDIR", (dir + "/").c_str(), 1);
  mode_t old_mask = umask(0);
  auto created = ScratchFile::Create();
  umask(old_mask);
  ASSERT_TRUE(created) << created.error().Message();
  ScratchFile file = std::move(*created);
  EXPECT_TRUE(fs::is_empty(dir));

  // The open file, found through the process's descriptors.
  int modes = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    if (ec || target.rfind(dir + "/", 0) != 0) continue;
    struct stat st{};
    ASSERT_EQ(stat(fd.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << target;
    EXPECT_EQ(st.st_nlink, 0u) << target;
    ++modes;
  }
  EXPECT_EQ(modes, 1);

  std::string data;
  const size_t sizes[] = {0, 1, 7, 65535, 65536, 65537, 3, 200000, 12, 131072, 5};
  std::vector<std::string> pieces;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    pieces.emplace_back(sizes[i], static_cast<char>('a' + i));
    for (size_t j = 0; j < pieces.back().size(); j += 251) pieces.back()[j] = static_cast<char>(j);
    ASSERT_TRUE(file.Append(pieces.back()));
    data += pieces.back();
  }
  ASSERT_TRUE(file.Rewind());
  EXPECT_FALSE(file.Append("late"));
  size_t at = 0;
  bool skip = false;
  for (size_t step : {10u, 70000u, 3u, 65536u, 1u, 150000u, 99u}) {
    if (skip) {
      ASSERT_TRUE(file.Skip(step));
    } else {
      std::string got(step, '\0');
      ASSERT_TRUE(file.Read(got.data(), step));
      EXPECT_EQ(got, data.substr(at, step)) << at;
    }
    at += step;
    skip = !skip;
  }
  std::string rest(data.size() - at, '\0');
  ASSERT_TRUE(file.Read(rest.data(), rest.size()));
  EXPECT_EQ(rest, data.substr(at));
  char more;
  auto past = file.Read(&more, 1);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().Message(), "read temporary file: unexpected end of file");

  // A folder that cannot hold it fails the creation, naming the folder.
  setenv("TMPDIR", (dir + "/missing").c_str(), 1);
  auto missing = ScratchFile::Create();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "create temporary file in " + dir + "/missing: no such file or directory");
  if (old_tmpdir) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kelpotter::base
