/*
 * Tests the automatic notice and the version command against a loopback manifest server, a cache
 * folder of their own and, for the console forms, pseudo-terminals. UpdateNoticeTest carries the
 * shared setup: Serving starts a server and points the environment at it, RecordState plants an
 * earlier announcement, and Notice runs the real function and returns what it wrote. The server's
 * hit count tells a cached answer from a fresh request. VersionCheckTest reuses that setup for the
 * --check flag, while the tests without a fixture need no server.
 */
#include "cmd/kelpotter/update_notice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testing/pty.h"
#include "cmd/kelpotter/cli.h"
#include "update/test_support.h"
#include "version/version.h"

namespace kelpotter::cmd {
namespace {

using base::testing::Pty;
using update::testing::CacheHome;
using update::testing::HttpResponse;
using update::testing::HttpServer;
using update::testing::ScopedEnv;

// Gives an empty text for a file that cannot be opened, so a missing file shows up as a failed
// content check.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

HttpServer::Handler Serve(std::string status, std::string body) {
  // Captured by value because the handler outlives this call and is run again for each request.
  return [status, body](const update::testing::Request&) { return HttpResponse(status, body); };
}

// A private cache folder, the notice switched on, the manifest served from
// loopback and a plain, uncoloured console setting.
class UpdateNoticeTest : public ::testing::Test {
 protected:
  // The server has to be started first, since its URL is known only then. A second call replaces
  // both, and the new server counts its hits from zero.
  void Serving(HttpServer::Handler handler) {
    server_.emplace(std::move(handler));
    url_.emplace("KELP_OTTER_UPDATE_URL", server_->URL().c_str());
  }
  std::string StatePath() const { return home_.File("update-notice.json"); }
  // Recorded that long before now_.
  void RecordState(const std::string& latest, int64_t seconds_ago) {
    // Counted back from the fixed now_, and not from the clock, so the age a test sees is exact
    // however slowly it runs.
    base::Instant t = now_;
    t.seconds -= seconds_ago;
    // The ASSERT macros need a function that returns void, and a failure leaves only this helper,
    // not the test that called it.
    ASSERT_TRUE(base::MakeDirectoryAll(home_.Dir() + "/kelp-otter", 0755));
    ASSERT_TRUE(base::WriteFile(StatePath(),
                                "{\"latest_version\":\"" + latest + "\",\"notified_at\":\"" +
                                    base::FormatRFC3339Nano(t) + "\"}",
                                0644));
  }
  // A notice whose server answers, however late a loaded run answers; the
  // test of a server that never answers passes the notice's own deadline.
  std::string Notice(const std::string& first, std::chrono::milliseconds deadline = kNoHang) {
    // A StringWriter has no terminal behind it, so this gets the plain line and not the box.
    base::StringWriter err;
    ShowUpdateNotice(err, first, deadline);
    return err.Text();
  }
  static constexpr std::chrono::seconds kNoHang{60};

  // One moment per test, used both to write a state and to judge it.
  const base::Instant now_ = update::LocalNow();
  CacheHome home_;
  // Cleared for the length of a test, so that settings of the developer's own shell cannot change
  // the results.
  ScopedEnv enabled_{"KELP_OTTER_NO_UPDATE_CHECK", nullptr};
  ScopedEnv minutes_{"KELP_OTTER_UPDATE_NOTIFY_MINUTES", nullptr};
  ScopedEnv no_color_{"NO_COLOR", nullptr};
  std::optional<HttpServer> server_;
  std::optional<ScopedEnv> url_;
};

// A version far above the running one, so the answer counts as an update; the tests use 0.0.1 for
// the opposite case.
const char kNewer[] = R"({"latest":"99.0.0","url":"https://h/download"})";

TEST_F(UpdateNoticeTest, PlainNoticeOnceThenQuietWithinTheCooldown) {
  Serving(Serve("200 OK", kNewer));
  const std::string line = std::string("[kelp-otter] update available: 99.0.0 (you have ") +
                           version::Version + ") - https://h/download\n";
  EXPECT_EQ(Notice("compare"), line);

  std::string state = ReadFile(StatePath());
  // Pins the state file's text from its first byte: compact JSON with the version ahead of the
  // time.
  EXPECT_TRUE(state.starts_with(R"({"latest_version":"99.0.0","notified_at":")")) << state;
  EXPECT_TRUE(state.ends_with("\"}"));
  auto loaded = LoadUpdateNoticeState(StatePath());
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->LatestVersion, "99.0.0");

  // Announced already: quiet, and answered from the cache.
  EXPECT_EQ(Notice("compare"), "");
  EXPECT_EQ(server_->Hits(), 1);

  // A command shows the notice before anything of its own; the fresh cache
  // answers it, so the notice's short deadline meets no network.
  ASSERT_EQ(unlink(StatePath().c_str()), 0);
  base::StringWriter out, err;
  // Goes through the whole program entry, so it also shows that the notice does not alter the exit
  // status of 2 for an unknown command.
  EXPECT_EQ(cmd::Run({"no-such-command"}, out, err), 2);
  EXPECT_TRUE(err.Text().starts_with(line + "unknown command \"no-such-command\"\n\n"))
      << err.Text();
  EXPECT_EQ(server_->Hits(), 1);
}

TEST_F(UpdateNoticeTest, NoticeWithoutDownloadAddress) {
  Serving(Serve("200 OK", R"({"latest":"99.0.0"})"));
  // Without an address the line ends at the bracket, with no dangling " - ".
  EXPECT_EQ(Notice("sync"), std::string("[kelp-otter] update available: 99.0.0 (you have ") +
                                version::Version + ")\n");
}

TEST_F(UpdateNoticeTest, SkippedFirstArgumentsAndSwitches) {
  Serving(Serve("200 OK", kNewer));
  for (const char* first : {"", "-h", "help", "--help", "version"}) {
    EXPECT_EQ(Notice(first), "") << first;
  }
  base::StringWriter out, err;
  EXPECT_EQ(cmd::Run({}, out, err), 2);
  EXPECT_EQ(cmd::Run({"--help"}, out, err), 0);
  // Silence alone could also come from a failed check; zero hits show that the skipped words
  // return before any request is made.
  EXPECT_EQ(server_->Hits(), 0);
  EXPECT_EQ(err.Text().find("update available"), std::string::npos);

  // " TRUE " covers the trimming and the lower-casing together.
  for (const char* off : {"1", " TRUE ", "on", "Yes"}) {
    ScopedEnv disabled("KELP_OTTER_NO_UPDATE_CHECK", off);
    EXPECT_TRUE(UpdateChecksDisabled()) << off;
    EXPECT_EQ(Notice("compare"), "") << off;
  }
  EXPECT_EQ(server_->Hits(), 0);
  // Only the four listed words switch the notice off, so an empty value leaves it on just as "no"
  // does.
  for (const char* on : {"0", "no", "off", ""}) {
    ScopedEnv enabled("KELP_OTTER_NO_UPDATE_CHECK", on);
    EXPECT_FALSE(UpdateChecksDisabled()) << on;
  }
  ScopedEnv enabled("KELP_OTTER_NO_UPDATE_CHECK", "off");
  // Proves that the silence above came from the switch: the same server and command now give a
  // notice. Nothing was recorded before, so no cooldown is in the way.
  EXPECT_NE(Notice("compare"), "");
}

TEST_F(UpdateNoticeTest, SilentWhenThereIsNothingToSay) {
  Serving(Serve("500 Internal Server Error", ""));
  EXPECT_EQ(Notice("compare"), "");
  server_.reset();
  Serving(Serve("200 OK", R"({"latest":"0.0.1"})"));
  EXPECT_EQ(Notice("compare"), "");
  // A state file here would mean that a version nobody was told about had started a cooldown.
  EXPECT_FALSE(base::PathExists(StatePath()));
  {
    // A relative cache folder must not bring an error message into the command's output.
    ScopedEnv no_cache_dir("XDG_CACHE_HOME", "relative");
    EXPECT_EQ(Notice("compare"), "");
  }
  server_.reset();
  Serving([](const update::testing::Request&) { return std::nullopt; });  // never answers
  // Run on a second thread so that the test can give up waiting. The future of std::async waits
  // for its thread when destroyed, so the server has to be closed before the test may end.
  auto silent = std::async(std::launch::async,
                           [this] { return Notice("doctor", kUpdateNoticeDeadline); });
  // The notice's own deadline ends the wait; 30 s only keeps a fault from
  // hanging the suite.
  bool gave_up = silent.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  server_.reset();  // closes the held connection, which lets a notice still waiting go
  EXPECT_TRUE(gave_up) << "the notice waited for a server that never answers";
  EXPECT_EQ(silent.get(), "");
}

TEST_F(UpdateNoticeTest, AFifoAtTheCacheOrStatePathIsNoCache) {
  Serving(Serve("200 OK", kNewer));
  ASSERT_TRUE(base::MakeDirectoryAll(home_.Dir() + "/kelp-otter", 0755));
  const std::string cache = home_.File("update-check.json");
  // Opening a FIFO for reading normally blocks until a writer comes, so a plain open of either
  // path would hang the command. These are the two files the notice reads.
  for (const auto& path : {cache, StatePath()}) ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << path;
  auto shown = std::async(std::launch::async, [this] { return Notice("compare"); });
  if (shown.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // A reader blocked on a FIFO is let go by a writer, so the test can end.
    do {
      for (const auto& path : {cache, StatePath()}) {
        // With O_NONBLOCK the open fails at once when nobody is reading. When it succeeds, the
        // reader's open returns and the close gives it the end of the file. The loop repeats
        // because the reader may block on the second FIFO after leaving the first.
        int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) close(fd);
      }
    } while (shown.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready);
    FAIL() << "the notice blocked on a FIFO";
  }
  EXPECT_EQ(shown.get(), std::string("[kelp-otter] update available: 99.0.0 (you have ") +
                             version::Version + ") - https://h/download\n");
  // Both were replaced by regular files holding the answer and the notice.
  EXPECT_TRUE(ReadFile(cache).find("99.0.0") != std::string::npos);
  EXPECT_TRUE(ReadFile(StatePath()).find("99.0.0") != std::string::npos);
}

TEST_F(UpdateNoticeTest, CooldownPerLatestVersion) {
  update::CheckResult r;
  r.LatestVersion = "2.0.0-RC1";
  const base::Instant& now = now_;
  // 11 hours are 39600 s, below the default cooldown of 43200 s. The case of "RC1" differs between
  // state and answer, so the first check also covers the comparison without case.
  RecordState("2.0.0-rc1", 11 * 3600);
  EXPECT_FALSE(ShouldShowUpdateNotice(r, now));
  r.LatestVersion = " 2.0.0-rc1 ";
  EXPECT_FALSE(ShouldShowUpdateNotice(r, now));
  // The release differs from its candidate, so it is announced although the cooldown is still
  // running.
  r.LatestVersion = "2.0.0";
  EXPECT_TRUE(ShouldShowUpdateNotice(r, now));
  // Exactly 43200 s: the limit itself already counts as elapsed.
  RecordState("2.0.0-rc1", 12 * 3600);
  r.LatestVersion = "2.0.0-rc1";
  EXPECT_TRUE(ShouldShowUpdateNotice(r, now));
  {
    ScopedEnv minutes("KELP_OTTER_UPDATE_NOTIFY_MINUTES", "30");
    // 29 minutes are 1740 s and 31 are 1860 s, on either side of the 1800 s that the setting
    // gives.
    RecordState("2.0.0-rc1", 29 * 60);
    EXPECT_FALSE(ShouldShowUpdateNotice(r, now));
    RecordState("2.0.0-rc1", 31 * 60);
    EXPECT_TRUE(ShouldShowUpdateNotice(r, now));
  }
  // An absent or incomplete state shows the notice.
  for (const char* text : {"", "{}", R"({"latest_version":" ","notified_at":"2026-01-01T00:00:00Z"})",
                           R"({"latest_version":"2.0.0-rc1","notified_at":"0001-01-01T00:00:00Z"})",
                           R"({"latest_version":"2.0.0-rc1"})"}) {
    ASSERT_TRUE(base::WriteFile(StatePath(), text, 0644));
    EXPECT_TRUE(ShouldShowUpdateNotice(r, now)) << text;
    EXPECT_FALSE(LoadUpdateNoticeState(StatePath())) << text;
  }
  // Reads the last text of the loop, which has a version but no time. The empty first text would
  // fail in the parser instead.
  EXPECT_EQ(LoadUpdateNoticeState(StatePath()).error().Message(), "invalid update notice cache");
}

TEST_F(UpdateNoticeTest, CooldownSetting) {
  struct Case {
    const char* value;
    int64_t seconds;
  };
  // The null value stands for an unset variable. "1.5" must not pass as 1 minute, and zero or less
  // gives the default rather than a notice at every command.
  const Case cases[] = {{nullptr, 12 * 3600}, {"", 12 * 3600},  {"0", 12 * 3600},
                        {"-5", 12 * 3600},    {"soon", 12 * 3600}, {"1.5", 12 * 3600},
                        {"30", 30 * 60},      {" 30 ", 30 * 60}};
  for (const auto& c : cases) {
    ScopedEnv minutes("KELP_OTTER_UPDATE_NOTIFY_MINUTES", c.value);
    EXPECT_EQ(UpdateNoticeCooldown().count(), c.seconds) << (c.value ? c.value : "unset");
  }
}

TEST_F(UpdateNoticeTest, ConsoleFormOnATerminal) {
  Serving(Serve("200 OK", kNewer));
  Pty pty;
  ASSERT_NE(pty.file(), nullptr);
  ScopedEnv term("TERM", "xterm");
  // Takes away the colours but not the box, so the text can be compared without escape codes. It
  // overrides the fixture's cleared NO_COLOR until the test ends.
  ScopedEnv no_color("NO_COLOR", "1");
  // A writer over a real FILE on a terminal is what leads ShowUpdateNotice into its console
  // branch.
  base::FileWriter err(pty.file());
  ShowUpdateNotice(err, "compare", kNoHang);
  std::string shown = pty.Drain();
  EXPECT_TRUE(shown.starts_with("┌─ Update Available ")) << shown;
  EXPECT_NE(shown.find("• Current " + std::string(version::Version) + "\n"), std::string::npos);
  EXPECT_NE(shown.find("• Download https://h/download\n"), std::string::npos);
  EXPECT_EQ(shown.find('\x1b'), std::string::npos);
}

// --- the version command -------------------------------------------------

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome RunVersion(std::vector<std::string> args) {
  base::StringWriter out, err;
  // Calls the command directly and not through cmd::Run, so no automatic notice can mix into the
  // captured error text.
  int status = RunVersionCommand(args, out, err);
  return {status, out.Text(), err.Text()};
}

std::string Usage() {
  base::StringWriter w;
  PrintVersionUsage(w);
  return w.Text();
}

TEST(UpdateViewFactsTest, CarriesTheAnswerAndDropsTheZeroTime) {
  update::CheckResult r;
  r.CurrentVersion = "1.0.4";
  r.LatestVersion = "1.0.5";
  r.DownloadURL = "https://h/win";
  r.Notes = "Faster.";
  r.NotesURL = "https://h/notes";
  r.UpdateAvailable = true;
  base::Instant checked;
  checked.seconds = 1797257045;
  r.CheckedAt = checked;
  // Each text differs from the others, so two fields swapped in the positional copy would fail one
  // of the checks below.
  output::UpdateFacts f = UpdateViewFacts(r);
  EXPECT_EQ(f.CurrentVersion, "1.0.4");
  EXPECT_EQ(f.LatestVersion, "1.0.5");
  EXPECT_EQ(f.DownloadURL, "https://h/win");
  EXPECT_EQ(f.Notes, "Faster.");
  EXPECT_EQ(f.NotesURL, "https://h/notes");
  EXPECT_TRUE(f.UpdateAvailable);
  ASSERT_TRUE(f.CheckedAt);
  EXPECT_EQ(f.CheckedAt->seconds, 1797257045);

  // The zero time stands for a check that never succeeded.
  base::Instant zero;
  // The Unix seconds of 0001-01-01T00:00:00Z, the same time that the cooldown test writes as text.
  zero.seconds = -62135596800;
  r.CheckedAt = zero;
  EXPECT_FALSE(UpdateViewFacts(r).CheckedAt);
  // Follows the dropped time into the console view, where the whole "Checked" entry must be gone
  // and not merely blank.
  EXPECT_EQ(output::RenderUpdateTerminal(false, UpdateViewFacts(r)).find("Checked"),
            std::string::npos);
}

TEST(VersionCommandTest, BuildLinesAndUsage) {
  struct Case {
    const char* commit;
    const char* date;
    const char* want;
  };
  // "none" is left out only in lower case: "None" is printed as a commit. Blank fields drop their
  // line, but the version line stays.
  const Case cases[] = {
      {"none", "", "version: 1.0.4\n"},
      {"  ", " ", "version: 1.0.4\n"},
      {"abc123", "", "version: 1.0.4\ncommit:  abc123\n"},
      {"None", "2026-12-14T10:00:00Z",
       "version: 1.0.4\ncommit:  None\nbuilt:   2026-12-14T10:00:00Z\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(VersionLines("1.0.4", c.commit, c.date), c.want);

  Outcome plain = RunVersion({});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out, VersionLines(version::Version, version::Commit, version::Date));
  EXPECT_EQ(plain.err, "");

  // Spelled out once in full here; the checks below can then use Usage() as the expected text.
  EXPECT_EQ(Usage(),
            "Usage:\n"
            "  kelp-otter version [--check]\n"
            "\n"
            "Flags:\n"
            "  --check   check the configured update manifest for a newer release\n"
            "\n"
            "Update checks use KELP_OTTER_UPDATE_URL or the build-time manifest URL.\n"
            "Set KELP_OTTER_NO_UPDATE_CHECK=1 to suppress automatic startup notices.\n"
            "Set KELP_OTTER_UPDATE_NOTIFY_MINUTES to change how often automatic update notices "
            "reappear.\n");
  // Asked-for help goes to the output with status 0, while the wrong arguments below put the same
  // screen on the error side with status 2.
  for (const char* help : {"-h", "--help", "-help"}) {
    Outcome o = RunVersion({help});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, Usage());
  }
  Outcome bad = RunVersion({"--bogus"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(bad.err.starts_with("failed to parse version flags: ")) << bad.err;
  // Only the start and end are compared, which leaves the flag parser's own wording free to
  // change.
  EXPECT_TRUE(bad.err.ends_with("\n\n" + Usage()));
  Outcome extra = RunVersion({"--check", "now"});
  EXPECT_EQ(extra.status, 2);
  EXPECT_EQ(extra.err, "unexpected positional arguments: [now]\n\n" + Usage());
  // The arguments are judged before anything is printed, so a rejected call does not leave build
  // lines behind.
  EXPECT_EQ(extra.out, "");
}

class VersionCheckTest : public UpdateNoticeTest {};

TEST_F(VersionCheckTest, PlainAnswers) {
  // Switching the notice off does not stop an asked-for check.
  ScopedEnv disabled("KELP_OTTER_NO_UPDATE_CHECK", "1");
  Serving(Serve("200 OK",
                R"({"latest":"99.0.0","url":"https://h/download","notes":" Faster. ",)"
                R"("notes_url":"https://h/notes"})"));
  const std::string lines = VersionLines(version::Version, version::Commit, version::Date);
  Outcome newer = RunVersion({"--check"});
  EXPECT_EQ(newer.status, 0);
  // The build lines come first, and the manifest's " Faster. " is printed without its outer
  // blanks.
  EXPECT_EQ(newer.out, lines +
                           "update: available (99.0.0)\n"
                           "download: https://h/download\n"
                           "notes: Faster.\n"
                           "notes-url: https://h/notes\n");
  // Forced: asked again although the answer is cached.
  server_.reset();
  Serving(Serve("200 OK", R"({"latest":"0.0.1"})"));
  Outcome current = RunVersion({"--check"});
  EXPECT_EQ(current.status, 0);
  // Names the running version and not the manifest's 0.0.1, and prints no download or notes lines.
  EXPECT_EQ(current.out, lines + "update: current (" + std::string(version::Version) + ")\n");
  EXPECT_EQ(server_->Hits(), 1);
}

TEST_F(VersionCheckTest, FailureLine) {
  Serving(Serve("404 Not Found", ""));
  Outcome o = RunVersion({"--check"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "✗ Update check failed: unexpected update manifest status: 404 Not Found\n");
  // The build lines still reach the output when the check fails; only the failure goes to the
  // error side and sets status 1.
  EXPECT_EQ(o.out, VersionLines(version::Version, version::Commit, version::Date));

  // A blank variable falls back to the build's own address, so this part runs only where the build
  // has none. Otherwise it would send a request to that address.
  if (std::string_view(version::UpdateURL).empty()) {
    ScopedEnv blank("KELP_OTTER_UPDATE_URL", "   ");
    Outcome unset = RunVersion({"--check"});
    EXPECT_EQ(unset.status, 1);
    EXPECT_EQ(unset.err,
              "✗ Update check failed: update checks are not configured for this build\n");
    // The same missing address that --check reports is passed over in silence by the automatic
    // notice.
    EXPECT_EQ(Notice("compare"), "");
  }
}

TEST_F(VersionCheckTest, ConsoleViewAndRedFailureOnATerminal) {
  Serving(Serve("200 OK", kNewer));
  ScopedEnv term("TERM", "xterm");
  // Two terminals, so that what goes to the output and what goes to the error side can be read
  // apart.
  Pty out_pty, err_pty;
  ASSERT_NE(out_pty.file(), nullptr);
  ASSERT_NE(err_pty.file(), nullptr);
  base::FileWriter out(out_pty.file()), err(err_pty.file());
  {
    // Limited to this block: the failure below is meant to be coloured, so NO_COLOR must be
    // cleared again by then.
    ScopedEnv no_color("NO_COLOR", "1");
    EXPECT_EQ(RunVersionCommand({"--check"}, out, err), 0);
    std::string shown = out_pty.Drain();
    EXPECT_TRUE(shown.starts_with(VersionLines(version::Version, version::Commit, version::Date) +
                                  "┌─ Update Check "))
        << shown;
    EXPECT_NE(shown.find("✓ A newer release is ready.\n"), std::string::npos);
    EXPECT_EQ(shown.find('\x1b'), std::string::npos);
  }
  server_.reset();
  Serving(Serve("404 Not Found", ""));
  EXPECT_EQ(RunVersionCommand({"--check"}, out, err), 1);
  // The colour code opens before the mark and the reset comes before the line break, so the colour
  // does not run on into the next line of the terminal.
  EXPECT_EQ(err_pty.Drain(),
            "\x1b[38;5;203m✗ Update check failed: unexpected update manifest status: 404 Not "
            "Found\x1b[0m\n");
}

}  // namespace
}  // namespace kelpotter::cmd
