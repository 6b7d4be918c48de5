/*
 * Tests the event log against real files in a fresh temporary folder for each test. They follow a
 * writer through its life: no file before the first event, folders and file made by it, whole
 * lines in a fixed key order, then refusal after Close. Failures are forced with a plain file
 * standing where a folder is needed and with a device that accepts no data. The file is read back
 * after Close where its content matters.
 */
#include "eventlog/eventlog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace kelpotter::eventlog {
namespace {

namespace fs = std::filesystem;
using base::json::Json;

// Time stays absent, so Write stamps the event; tests that compare a whole line set Time
// themselves.
Event Ev(std::string name, std::string mode = "", std::string status = "") {
  Event e;
  e.Event = std::move(name);
  e.Mode = std::move(mode);
  e.Status = std::move(status);
  return e;
}

// Gives each test its own folder and a zero umask, and undoes both afterwards.
class EventLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array, not
    // a pointer to a literal.
    char tmpl[] = "/tmp/ko-eventlog-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // With no mask the modes on disk are exactly those the writer asks for; under a mask of 022
    // the file would show 0644 instead of 0666.
    old_mask_ = umask(0);
  }
  void TearDown() override {
    // The umask belongs to the whole process, so leaving it at zero would reach into other tests.
    umask(old_mask_);
    fs::remove_all(dir_);
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Keeps only the permission bits; st_mode also carries the file type.
  static mode_t Mode(const std::string& path) {
    struct stat st{};
    stat(path.c_str(), &st);
    return st.st_mode & 0777;
  }
  std::string dir_;
  mode_t old_mask_ = 0;
};

TEST_F(EventLogTest, BlankPathGivesNoWriter) {
  EXPECT_EQ(Writer::Open(""), nullptr);
  EXPECT_EQ(Writer::Open(" \t "), nullptr);
  // Trimming serves only the blank check: a path with spaces around a name still gets a writer.
  auto w = Writer::Open(" spaced.jsonl ");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->ExistingPath(), "");  // nothing made until the first event
}

TEST_F(EventLogTest, FirstEventMakesFoldersAndFileAndLinesFollowTheRecordOrder) {
  std::string path = dir_ + "/a/b/events.jsonl";
  auto w = Writer::Open(path);
  ASSERT_NE(w, nullptr);
  // Open alone must not touch the disk, not even to make the parent folders.
  EXPECT_FALSE(fs::exists(dir_ + "/a"));
  EXPECT_EQ(w->ExistingPath(), "");

  ASSERT_TRUE(w->Write(Ev("command_started", "compare", "running")));
  EXPECT_EQ(w->ExistingPath(), path);
  EXPECT_EQ(Mode(dir_ + "/a"), 0755u);
  EXPECT_EQ(Mode(dir_ + "/a/b"), 0755u);
  EXPECT_EQ(Mode(path), 0666u);

  Event done = Ev("command_completed", "compare", "completed");
  // 1700000000 seconds is 2023-11-14T22:13:20Z, and 120000000 nanoseconds are printed as .12 with
  // the trailing zeros dropped.
  done.Time = base::Instant{1700000000, 120000000, 0, "UTC"};
  Json summary = Json::object();  // built out of order on purpose
  summary["schema_match"] = true;
  summary["matched_rows"] = 5;
  summary["missing_in_right"] = 1;
  summary["extra_in_right"] = 0;
  summary["changed_rows"] = 2;
  done.Details["summary"] = summary;
  done.Details["fail_on_diff"] = false;
  done.Details["differences_found"] = true;
  ASSERT_TRUE(w->Write(done));
  Event failed = Ev("command_failed", "compare", "failed");
  failed.Details["error"] = "bad <value> & more";
  ASSERT_TRUE(w->Write(failed));
  ASSERT_TRUE(w->Close());
  // Closing does not forget the path, so a caller can still report where the log is.
  EXPECT_EQ(w->ExistingPath(), path);

  std::string text = Read(path);
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u);
  // getline would also accept a last line without its break, so the break is checked on the raw
  // text.
  ASSERT_EQ(text.back(), '\n');

  // A stamped time: UTC, RFC 3339, fraction digits only when needed.
  EXPECT_TRUE(lines[0].starts_with("{\"time\":\"")) << lines[0];
  // The time is the moment of the run, so only the text around it is fixed.
  EXPECT_TRUE(lines[0].ends_with("Z\",\"event\":\"command_started\",\"mode\":\"compare\","
                                 "\"status\":\"running\"}"))
      << lines[0];
  EXPECT_EQ(lines[1],
            "{\"time\":\"2023-11-14T22:13:20.12Z\",\"event\":\"command_completed\","
            "\"mode\":\"compare\",\"status\":\"completed\",\"details\":{"
            "\"differences_found\":true,\"fail_on_diff\":false,\"summary\":{"
            "\"changed_rows\":2,\"extra_in_right\":0,\"matched_rows\":5,"
            "\"missing_in_right\":1,\"schema_match\":true}}}");
  EXPECT_TRUE(lines[2].ends_with(
      "\"details\":{\"error\":\"bad \\u003cvalue\\u003e \\u0026 more\"}}"))
      << lines[2];
}

TEST_F(EventLogTest, JobIsWrittenAfterModeWhenSet) {
  Event e = Ev("job_started", "sync", "running");
  e.Time = base::Instant{0, 0, 0, "UTC"};
  e.Job = "orders";
  EXPECT_EQ(base::json::DumpCompact(ToJson(e)),
            "{\"time\":\"1970-01-01T00:00:00Z\",\"event\":\"job_started\",\"mode\":\"sync\","
            "\"job\":\"orders\",\"status\":\"running\"}");
}

TEST_F(EventLogTest, ReplacesAnEarlierLogAtItsFirstEvent) {
  std::string path = dir_ + "/events.jsonl";
  // The unnamed stream is destroyed at the end of the statement, so the old lines are on disk
  // before the writer starts.
  std::ofstream(path) << "old line 1\nold line 2\n";
  auto w = Writer::Open(path);
  ASSERT_TRUE(w->Write(Ev("command_started")));
  ASSERT_TRUE(w->Close());
  std::string text = Read(path);
  EXPECT_EQ(text.find("old"), std::string::npos);
  EXPECT_NE(text.find("command_started"), std::string::npos);
}

TEST_F(EventLogTest, FailedCreationIsRetriedByTheNextEvent) {
  // A regular file cannot hold entries, so making the folder for the log fails here even for root,
  // which a permission test would not.
  std::string blocker = dir_ + "/blocker";
  std::ofstream(blocker) << "a file where a folder should be";
  std::string path = blocker + "/events.jsonl";
  auto w = Writer::Open(path);
  auto first = w->Write(Ev("command_started"));
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().Message().find(blocker), std::string::npos) << first.error().Message();
  EXPECT_EQ(w->ExistingPath(), "");
  // This Close must not mark the writer as closed, or the write after the obstacle is removed
  // would be refused.
  EXPECT_TRUE(w->Close());  // nothing open: no error

  // The same writer succeeds once the obstacle is gone.
  fs::remove(blocker);
  ASSERT_TRUE(w->Write(Ev("two")));
  EXPECT_EQ(w->ExistingPath(), path);
  ASSERT_TRUE(w->Close());
  std::string text = Read(path);
  // The lost event is not kept for later: only the event passed to the successful call lands in
  // the file.
  EXPECT_EQ(text.find("command_started"), std::string::npos);
  EXPECT_NE(text.find("\"two\""), std::string::npos);
}

// A log on a full disk, or one that cannot be made, is told once, at its
// first lost event; the events that follow fail quietly.
TEST_F(EventLogTest, TheFirstLostEventIsToldOnce) {
  std::string blocker = dir_ + "/blocker";
  std::ofstream(blocker) << "x";
  struct Case {
    std::string path;
    std::string reason;
  };
  // The two cases fail at different steps: /dev/full opens but refuses the data, while the path
  // under the blocker fails before any file is opened.
  const Case cases[] = {
      {"/dev/full", "write /dev/full: no space left on device"},
      {blocker + "/events.jsonl", blocker},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    base::StringWriter warnings;
    auto w = Writer::Open(c.path, &warnings);
    EXPECT_FALSE(w->Write(Ev("command_started")));
    EXPECT_FALSE(w->Write(Ev("command_completed")));
    (void)w->Close();
    const std::string& text = warnings.Text();
    EXPECT_TRUE(text.starts_with("[kelp-otter] event log " + c.path + ": ")) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("; the command goes on\n")) << text;
    // Two events failed but one line break is found, so the second failure added no warning.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  }
  // A log that works says nothing.
  base::StringWriter quiet;
  auto w = Writer::Open(dir_ + "/fine.jsonl", &quiet);
  ASSERT_TRUE(w->Write(Ev("command_started")));
  ASSERT_TRUE(w->Close());
  EXPECT_EQ(quiet.Text(), "");
}

TEST_F(EventLogTest, NoEventAfterCloseAndTheFileKeepsItsLines) {
  std::string path = dir_ + "/events.jsonl";
  auto w = Writer::Open(path);
  ASSERT_TRUE(w->Write(Ev("first")));
  ASSERT_TRUE(w->Close());
  EXPECT_FALSE(w->Write(Ev("late")));
  std::string text = Read(path);
  // Finding "first" also proves that the late event did not reopen the file, since opening
  // truncates it.
  EXPECT_NE(text.find("first"), std::string::npos);
  EXPECT_EQ(text.find("late"), std::string::npos);
}

}  // namespace
}  // namespace kelpotter::eventlog
