#include "base/files.h"

#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace
}  // namespace kelpotter::base
