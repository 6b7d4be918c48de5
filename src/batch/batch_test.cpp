/*
 * Checks the batch runner's rules without a database server: how run file defaults, named
 * connections, job fields and environment variables merge into one config per mode, how names
 * become file names, how progress and reports reach a stream or a file, and how jobs are handed to
 * workers. The config tests start from a small run file and job, change one layer at a time and
 * resolve again, so each expectation shows which layer won. The tests of whole runs use jobs that
 * fail validation, which exercises dispatch, skipping and counting while no connection is opened.
 * Writers aimed at one stream share one state object, because the position within a line belongs
 * to the stream. Error messages are compared as whole texts, so changing their wording breaks
 * tests here.
 */
#include "batch/batch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/testing/manual_animation_clock.h"
#include "base/testing/pty.h"
#include "base/testing/scoped_env.h"
#include "batch/internal.h"

namespace kelpotter::batch {
namespace {

using base::testing::ScopedEnv;

using config::ConnectionSpec;
using config::RunFile;
using config::RunJob;

// Every default variable cleared, so that the machine's own settings never
// fill a field under test.
struct CleanEnv {
  // The clearing lasts as long as the local CleanEnv object. A test that needs one of these
  // variables declares its own ScopedEnv afterwards, and since locals are destroyed in reverse
  // order, that inner setting is undone first.
  ScopedEnv a{"KELPOTTER_LEFT_DRIVER", std::nullopt};
  ScopedEnv b{"KELPOTTER_RIGHT_DRIVER", std::nullopt};
  ScopedEnv c{"KELPOTTER_LEFT_DSN", std::nullopt};
  ScopedEnv d{"KELPOTTER_RIGHT_DSN", std::nullopt};
  ScopedEnv e{"KELPOTTER_DRIVER", std::nullopt};
  ScopedEnv f{"KELPOTTER_DSN", std::nullopt};
};

// Two names differ only in case and carry different drivers and DSNs, so a lookup that ignored
// case would return visibly wrong values. The defaults name just the right side; a two-sided test
// has to supply the left itself. In each ConnectionSpec the third text is the DSN and the fourth
// names an environment variable to read it from.
RunFile PairFile() {
  RunFile f;
  f.Connections["prod"] = ConnectionSpec{"postgres", "", "host=prod", ""};
  f.Connections["Prod"] = ConnectionSpec{"mysql", "", "host=other", ""};
  f.Connections["src"] = ConnectionSpec{"mysql", "", "mysql://src", ""};
  f.Defaults.Right = "src";
  return f;
}

// Sets the shared table and leaves LeftTable and RightTable blank, so both sides resolve to
// "orders". Tests of table names or of jobs without a table build their RunJob by hand instead.
RunJob MakeJob(std::string mode) {
  RunJob j;
  j.Mode = std::move(mode);
  j.Pair.Table = "orders";
  return j;
}

// Starts with the weakest source, the named connection, and adds stronger ones while the weaker
// stay in place, so each result proves precedence and not mere absence of the others.
TEST(ResolveConfig, LayersOfTheLeftConnectionString) {
  CleanEnv env;
  RunFile f = PairFile();
  RunJob j = MakeJob("compare");
  j.Left = "  prod  ";  // trimmed, then matched with case
  auto c = ResolveCompareConfig(f, j);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Left.Driver, "postgres");
  EXPECT_EQ(c->Left.DSN, "host=prod");
  EXPECT_EQ(c->Right.DSN, "mysql://src");  // from the defaults' right

  // A DSN written out in the defaults beats the DSN of the connection, even though it is the job
  // itself that names that connection. Written-out DSNs of both layers are therefore weighed
  // before the connection is consulted.
  f.Defaults.Pair.Left.DSN = "host=defaults";
  EXPECT_EQ(ResolveCompareConfig(f, j)->Left.DSN, "host=defaults");
  j.Pair.Left.DSN = "host=job";
  EXPECT_EQ(ResolveCompareConfig(f, j)->Left.DSN, "host=job");

  // The environment is read only when every layer is blank.
  ScopedEnv dsn("KELPOTTER_LEFT_DSN", "  host=env  ");
  EXPECT_EQ(ResolveCompareConfig(f, j)->Left.DSN, "host=job");
  // All three sources have to be blanked before the variable counts: the job's DSN, the defaults'
  // DSN and the connection's. Spaces alone are as blank as an empty text, and the variable's own
  // value is trimmed too, from "  host=env  " to "host=env".
  j.Pair.Left.DSN = "   ";
  f.Defaults.Pair.Left.DSN = "";
  f.Connections["prod"].DSN = "";
  EXPECT_EQ(ResolveCompareConfig(f, j)->Left.DSN, "host=env");
}

// The default name "Prod" applies while the job leaves Left blank; the job's "prod" then replaces
// it. The results host=other and host=prod show that the two spellings stay separate connections.
TEST(ResolveConfig, ConnectionNamesMatchWithCaseAndFallBackToDefaults) {
  CleanEnv env;
  RunFile f = PairFile();
  f.Defaults.Left = "Prod";
  RunJob j = MakeJob("compare");
  auto c = ResolveCompareConfig(f, j);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Left.DSN, "host=other");
  j.Left = "prod";
  EXPECT_EQ(ResolveCompareConfig(f, j)->Left.DSN, "host=prod");
}

// Once a connection names its own variable, KELPOTTER_LEFT_DSN is out of play for it, even if the
// named one yields nothing. Falling back would connect the job to a database other than the one
// its connection asked for, so the config is refused instead.
TEST(ResolveConfig, NamedVariableWithoutValueLeavesTheDefaultVariableUnread) {
  CleanEnv env;
  RunFile f = PairFile();
  f.Connections["prod"] = ConnectionSpec{"postgres", "", "", "KO_BATCH_TEST_DSN"};
  RunJob j = MakeJob("compare");
  j.Left = "prod";
  ScopedEnv fallback("KELPOTTER_LEFT_DSN", "host=fallback");
  {
    // The inner block ends this setting before the loop below gives the same variable its unset
    // and blank values.
    ScopedEnv named("KO_BATCH_TEST_DSN", "  host=named \t");
    auto c = ResolveCompareConfig(f, j);
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ(c->Left.DSN, "host=named");
  }
  // Unset and blank-only must give the same error, and it has to name the variable, since the run
  // file itself holds no DSN to look at.
  for (std::optional<std::string> v : {std::optional<std::string>(), std::optional<std::string>("  ")}) {
    ScopedEnv named("KO_BATCH_TEST_DSN", v);
    auto c = ResolveCompareConfig(f, j);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(),
              "left-dsn is required (environment variable KO_BATCH_TEST_DSN is unset or empty)");
  }
}

// Shows when a job's value replaces the default. A blank text and a zero number count as not
// given, so the region filter and the 7 survive; an explicit false does count, so Apply ends up
// false. A switch therefore needs an unset state apart from false, and a job cannot use 0 to lift
// a default limit.
TEST(ResolveConfig, OverlayRulesOfTextsSwitchesAndNumbers) {
  CleanEnv env;
  RunFile f = PairFile();
  f.Defaults.Left = "prod";
  f.Defaults.Where = "region = 'eu'";
  f.Defaults.Apply = true;
  f.Defaults.MaxDeletes = 7;
  f.Defaults.Key = "id";
  RunJob j = MakeJob("sync");
  j.Where = "  \t";
  j.Apply = false;
  j.MaxDeletes = 0;
  j.Output = " JSON ";
  auto c = ResolveSyncConfig(f, j);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Where, "region = 'eu'");
  EXPECT_FALSE(c->Apply);
  EXPECT_EQ(c->MaxDeletes, 7);
  EXPECT_EQ(c->Output, " JSON ");  // as written; readers trim
  // No layer sets a write batch size, so 500 is the value filled in after the merge.
  EXPECT_EQ(c->WriteBatchSize, 500);
  EXPECT_FALSE(c->Animate);
  EXPECT_EQ(c->LeftTable, "orders");
  EXPECT_EQ(c->RightTable, "orders");
  // Merging twice gives the same record.
  EXPECT_EQ(*c, *ResolveSyncConfig(f, j));
}

// One chunk_size setting lands in ChunkSize for compare and sync, in BatchSize for dedupe and in
// SampleLimit for doctor. A default meant for one mode thus reaches jobs of the others as well.
TEST(ResolveConfig, ChunkSizeFeedsAnotherFieldPerMode) {
  CleanEnv env;
  RunFile f = PairFile();
  f.Defaults.Left = "prod";
  f.Defaults.Connection = "prod";
  f.Defaults.Key = "id";
  f.Defaults.ChunkSize = 5000;
  EXPECT_EQ(ResolveCompareConfig(f, MakeJob("compare"))->ChunkSize, 5000);
  EXPECT_EQ(ResolveSyncConfig(f, MakeJob("sync"))->ChunkSize, 5000);
  EXPECT_EQ(ResolveDedupeConfig(f, MakeJob("dedupe"))->BatchSize, 5000);
  EXPECT_EQ(ResolveDoctorConfig(f, MakeJob("doctor"))->SampleLimit, 5000);

  // The chunk size has to be turned into the batch size within each layer, before the next layer
  // goes on top. Here the defaults give 5000, then the job's 200 replaces it; translating after
  // the merge would let the defaults' 5000 beat the job's own 200.
  RunJob d = MakeJob("dedupe");
  d.BatchSize = 200;
  EXPECT_EQ(ResolveDedupeConfig(f, d)->BatchSize, 200);  // a later layer wins
  d.ChunkSize = 300;
  EXPECT_EQ(ResolveDedupeConfig(f, d)->BatchSize, 300);  // same layer: chunk_size wins

  // Zero means not given here too, so doctor falls back to its built-in 5 until the job sets 3.
  f.Defaults.ChunkSize = 0;
  RunJob doc = MakeJob("doctor");
  EXPECT_EQ(ResolveDoctorConfig(f, doc)->SampleLimit, 5);
  doc.SampleLimit = 3;
  EXPECT_EQ(ResolveDoctorConfig(f, doc)->SampleLimit, 3);
}

// Fills the fields of the wrong kind with usable values, so that reading them by mistake would
// make the config succeed or show a foreign DSN. The compare job gets no left side from Connection
// or Datasource, and the missing driver is reported ahead of the missing DSN.
TEST(ResolveConfig, EachModeReadsOnlyItsOwnSideFields) {
  CleanEnv env;
  RunFile f = PairFile();
  RunJob c = MakeJob("compare");
  c.Connection = "prod";
  c.Datasource.Driver = "postgres";
  c.Datasource.DSN = "host=x";
  auto compare = ResolveCompareConfig(f, c);
  ASSERT_FALSE(compare);
  EXPECT_EQ(compare.error().Message(), "left-driver must be mysql, postgres, or sqlserver");

  // The reverse case: a leak from the two-sided fields would show up as host=left. The connection
  // name is trimmed before the lookup, so " prod " finds "prod".
  RunJob d = MakeJob("dedupe");
  d.Key = "id";
  d.Left = "prod";
  d.Pair.Left.DSN = "host=left";
  d.Connection = " prod ";
  auto dedupe = ResolveDedupeConfig(f, d);
  ASSERT_TRUE(dedupe) << dedupe.error().Message();
  EXPECT_EQ(dedupe->DSN, "host=prod");
  EXPECT_EQ(dedupe->BackupFormat, "jsonl");
}

// A table for one side is not enough without a shared one. With a shared table, a side's own name
// wins and a blank side takes the shared name: left becomes "orders", right stays "orders_src".
TEST(ResolveConfig, TableNamesOfTwoSidedJobs) {
  CleanEnv env;
  RunFile f = PairFile();
  f.Defaults.Left = "prod";
  RunJob j;
  j.Mode = "compare";
  j.Pair.LeftTable = "a";
  auto only_left = ResolveCompareConfig(f, j);
  ASSERT_FALSE(only_left);
  EXPECT_EQ(only_left.error().Message(),
            "table is required unless both left-table and right-table are provided");
  j.Pair.LeftTable = "";
  j.Pair.Table = "orders";
  j.Pair.RightTable = "orders_src";
  auto both = ResolveCompareConfig(f, j);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->Table, "orders");
  EXPECT_EQ(both->LeftTable, "orders");
  EXPECT_EQ(both->RightTable, "orders_src");
}

TEST(ResolveConfig, RestoreInputFileIsAnchoredAtTheRunFileFolder) {
  CleanEnv env;
  RunFile f = PairFile();
  RunJob j;
  j.Mode = "restore";
  j.Connection = "prod";
  j.InputFile = "backups/orders.jsonl";
  // A relative path is joined to the run file's folder and cleaned, so the folder "." leaves no
  // "./" in front. An absolute path is passed on as written, with even its ".." kept.
  EXPECT_EQ(ResolveRestoreConfig("/runs", f, j)->InputFile, "/runs/backups/orders.jsonl");
  EXPECT_EQ(ResolveRestoreConfig(".", f, j)->InputFile, "backups/orders.jsonl");
  j.InputFile = "/abs/../abs/b.sql";
  EXPECT_EQ(ResolveRestoreConfig("/runs", f, j)->InputFile, "/abs/../abs/b.sql");
  j.InputFile = "";
  auto missing = ResolveRestoreConfig("/runs", f, j);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "input-file is required");
}

// A relative path is joined to the base and then cleaned by text alone. For "runs" and "../../x",
// the first ".." cancels "runs" and the second has nothing left to cancel, which gives "../x"; at
// the root the surplus ".." is dropped. An absolute path replaces the base.
TEST(Paths, CleanAndResolve) {
  struct Case {
    std::string base, path, want;
  } cases[] = {
      {"/runs", "reports", "/runs/reports"},
      {"runs", "./a//b/../c", "runs/a/c"},
      {".", "reports", "reports"},
      {"runs", "../../x", "../x"},
      {"/", "../x", "/x"},
      {"/runs", "/abs/dir", "/abs/dir"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveOutputPath(c.base, c.path), c.want) << c.base << " + " << c.path;
  }
  // Takes the path of the run file, not of its folder. A blank setting stays blank instead of
  // turning into the run file's folder, and JobFilePath relies on that to write no files.
  EXPECT_EQ(OutputFolder("runs/nightly.yaml", "reports"), "runs/reports");
  EXPECT_EQ(OutputFolder("nightly.yaml", "   "), "");
}

// A job's own name wins, trimmed but with its case kept. Otherwise the name is built from the
// lowercased mode and the shared table, or from both side tables with the right one first, as in
// "orders_src-to-orders". With neither, the zero-based index is shown counting from one: index 2
// gives "sync-3".
TEST(Names, JobNamesAndFileStems) {
  RunJob j;
  j.Mode = " Sync ";
  j.Pair.Table = " orders ";
  EXPECT_EQ(ResolveJobName(0, j), "sync-orders");
  j.Pair.Table = "";
  j.Pair.LeftTable = "orders";
  j.Pair.RightTable = "orders_src";
  EXPECT_EQ(ResolveJobName(0, j), "sync-orders_src-to-orders");
  j.Pair.RightTable = "";
  EXPECT_EQ(ResolveJobName(2, j), "sync-3");
  j.Name = "  Nightly  ";
  EXPECT_EQ(ResolveJobName(2, j), "Nightly");

  // ASCII letters are lowercased, and each run of characters other than ASCII letters and digits
  // becomes one hyphen, with none kept at either end. In "Größe" the two middle letters take four
  // bytes in UTF-8 but leave a single hyphen. A name with nothing left becomes "job", so the stem
  // is not empty.
  struct Case {
    std::string name, stem;
  } stems[] = {
      {"Orders Sync (EU)", "orders-sync-eu"},
      {"__", "job"},
      {"Nightly Orders / EU", "nightly-orders-eu"},
      {"../../etc/passwd", "etc-passwd"},
      {"/abs/path", "abs-path"},
      {"Größe", "gr-e"},
      {"", "job"},
  };
  for (const auto& c : stems) EXPECT_EQ(SanitizeFileName(c.name), c.stem) << c.name;
}

// The last switch decides whenever it is set, on or off; the one before it counts only when the
// last is unset. With both unset, or with a blank folder, the result is an empty path, meaning no
// file.
TEST(Names, PerJobFilesNeedASwitchAndAFolder) {
  std::optional<bool> none, yes = true, no = false;
  EXPECT_EQ(JobFilePath("out", "Nightly Orders / EU", "-events.jsonl", none, yes),
            "out/nightly-orders-eu-events.jsonl");
  EXPECT_EQ(JobFilePath("out", "a", ".md", yes, none), "out/a.md");
  EXPECT_EQ(JobFilePath("out", "a", ".md", yes, no), "");
  EXPECT_EQ(JobFilePath("out", "a", ".md", none, none), "");
  EXPECT_EQ(JobFilePath("  ", "a", ".md", yes, yes), "");
  // No job name leads out of the folder.
  EXPECT_EQ(JobFilePath("/srv/out", "../../x", ".txt", none, yes), "/srv/out/x.txt");
  EXPECT_EQ(config::Extension(*config::ReportFormatOf(" MarkDown ")), ".md");
  EXPECT_EQ(config::Extension(config::ReportFormat::kJSON), ".json");
  EXPECT_EQ(config::Extension(config::ReportFormat::kText), ".txt");
}

// Clashes are judged by the full path each job would write, not by the job names. Different names
// can share a stem, and jobs sharing a stem are accepted as long as their files differ or none is
// switched on.
TEST(Names, JobsThatWouldShareAFileAreRefused) {
  CleanEnv env;
  auto named = [](std::string name, std::string mode) {
    RunJob j = MakeJob(std::move(mode));
    j.Name = std::move(name);
    j.Key = "id";
    j.Left = "prod";
    return j;
  };
  struct Case {
    const char* what;
    std::vector<RunJob> jobs;
    std::function<void(RunFile&)> files;
    std::string error;  // empty: accepted
  };
  // Same name as the first job in its case, but the report extension comes from the format, so the
  // two report paths differ and the pair is accepted.
  RunJob json_report = named("Orders Sync", "sync");
  json_report.Output = "json";
  // Without a name this job is called "sync-orders" after its mode and table, so listing it twice
  // produces the same event file twice.
  RunJob unnamed = MakeJob("sync");
  unnamed.Key = "id";
  unnamed.Left = "prod";
  const Case cases[] = {
      {"backups of two names with one stem",
       {named("Orders Sync", "sync"), named("orders_sync", "sync")},
       [](RunFile& f) { f.Defaults.BackupFile = true; },
       "jobs[0] \"Orders Sync\" and jobs[1] \"orders_sync\" would both write "
       "/srv/out/orders-sync-backup.jsonl: give one of them a name that differs in its letters "
       "or digits"},
      {"two unnamed jobs of one table",
       {unnamed, unnamed},
       [](RunFile& f) { f.Defaults.EventFile = true; },
       "jobs[0] \"sync-orders\" and jobs[1] \"sync-orders\" would both write "
       "/srv/out/sync-orders-events.jsonl: give one of them a name that differs in its letters or "
       "digits"},
      {"reports of one stem in two formats", {named("Orders Sync", "sync"), json_report},
       [](RunFile& f) { f.Defaults.OutputFile = true; }, ""},
      {"one stem, no file switched on", {named("Orders Sync", "sync"), named("orders_sync", "sync")},
       [](RunFile&) {}, ""},
      {"two stems", {named("a", "sync"), named("b", "sync")},
       [](RunFile& f) { f.Defaults.BackupFile = f.Defaults.EventFile = f.Defaults.OutputFile = true; },
       ""},
  };
  for (const auto& c : cases) {
    RunFile f = PairFile();
    // Relative to the run file /srv/run.yaml this becomes /srv/out, the folder quoted in the
    // expected messages.
    f.OutputDir = "out";
    f.Jobs = c.jobs;
    c.files(f);
    auto checked = CheckJobFiles(f, "/srv/run.yaml");
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.what << ": " << checked.error().Message();
    } else {
      ASSERT_FALSE(checked) << c.what;
      EXPECT_EQ(checked.error().Message(), c.error) << c.what;
    }
  }
}

TEST(Format, CountsAndElapsedTimes) {
  EXPECT_EQ(FormatCount(0), "0");
  EXPECT_EQ(FormatCount(999), "999");
  EXPECT_EQ(FormatCount(1234), "1,234");
  EXPECT_EQ(FormatCount(1234567), "1,234,567");
  EXPECT_EQ(FormatCount(-1234), "-1,234");
  using std::chrono::milliseconds;
  // Times are rounded to the nearest second and then raised to at least one: 59,600 ms becomes 60
  // s and carries over to "1m00s", while 400 ms and a negative span both show "1s". Hours do not
  // roll over into days.
  struct Case {
    int64_t ms;
    std::string want;
  } cases[] = {{-5, "1s"},         {400, "1s"},          {59'400, "59s"},
               {59'600, "1m00s"},  {3'725'000, "1h02m05s"}, {26 * 3'600'000LL, "26h00m00s"}};
  for (const auto& c : cases) EXPECT_EQ(FormatElapsed(milliseconds(c.ms)), c.want) << c.ms;
}

TEST(ProgressWriters, PrefixedLinesStayWholeAndShareTheLineStart) {
  base::StringWriter target;
  // Both writers must share this state. With one each, the second writer would think itself at a
  // line start and put "[a] " into the middle of the line that "half" began.
  WriterState state;
  PrefixedWriter a(target, state, "[a] ");
  PrefixedWriter b(target, state, "[b] ");
  ASSERT_TRUE(a.Write("[kelp-otter] one\n[kelp-otter] two\n"));
  ASSERT_TRUE(b.Write("half"));
  ASSERT_TRUE(a.Write(" done\n"));  // the stream, not the job, is mid-line
  ASSERT_TRUE(b.Write("\n"));
  EXPECT_EQ(target.Text(),
            "[a] [kelp-otter] one\n[a] [kelp-otter] two\n[b] half done\n[b] \n");
}

// Drives the display with a manual clock, so that frames and elapsed times are exact. The clock
// and target are declared before the animator, which holds on to them, and the output is read
// after the animator is gone.
TEST(ProgressWriters, LiveDisplayLines) {
  using namespace std::chrono_literals;
  // The width is pinned through COLUMNS, surrounding spaces included, so the expected lines do not
  // depend on the terminal running the test.
  ScopedEnv columns("COLUMNS", " 120 ");
  base::StringWriter target;
  app::testing::ManualAnimationClock clock;
  {
    BatchAnimator animator(target, &clock);
    animator.StartJob("b-long-name", "sync");
    AnimatedJobWriter w("a", &animator);
    // One write carries three cases. The complete line loses its program prefix and becomes the
    // job's message, the blank line leaves that message standing, and the last piece has no
    // newline, so it is held back and not shown. Job "a" had no StartJob call; its first message
    // creates its live line, placed above "b-long-name".
    ASSERT_TRUE(w.Write("[kelp-otter] connected left datasource\n   \nunfinished"));
    clock.Tick();  // one frame: both lines again, with the second face
    clock.Advance(65s);
    animator.FinishJob("a", "done", "match | 3 rows aligned");
    clock.Advance(1s);
    animator.FinishJob("b-long-name", "failed", "boom");
    // Job "c" starts 66 seconds into the display. Its expected 1h02m05s shows that time counts
    // from the job's own start; counted from the first job it would read 1h03m11s.
    animator.StartJob("c", "doctor");
    clock.Advance(1h + 2min + 5s);
    animator.FinishJob("c", "done", "  ");
    animator.Close();
  }
  const std::string& out = target.Text();
  const std::string tag = "\x1b[1;36m[kelp-otter]\x1b[0m \x1b[1;33m";
  // Drawn at once by the update, before any tick: the first face.
  EXPECT_NE(out.find(tag + "(^_^)\x1b[0m a:           connected left datasource \x1b[2m(1s)\x1b[0m\n" +
                     tag + "(^_^)\x1b[0m b-long-name: starting sync \x1b[2m(1s)\x1b[0m"),
            std::string::npos)
      << out;
  // Two live lines are erased from the first one down and back, then the tick
  // draws them with the second face.
  EXPECT_NE(out.find("\x1b[1A\r\x1b[2K\x1b[1B\r\x1b[2K\x1b[1A\r" + tag +
                     "(o_o)\x1b[0m a:           connected left datasource \x1b[2m(1s)\x1b[0m\n" +
                     tag + "(o_o)\x1b[0m b-long-name: starting sync \x1b[2m(1s)\x1b[0m"),
            std::string::npos)
      << out;
  // Each permanent line carries the time since its job's line started.
  EXPECT_NE(out.find(tag + "(^_^)\x1b[0m done  a" + std::string(23, ' ') +
                     " match | 3 rows aligned \x1b[2m(1m05s)\x1b[0m\n"),
            std::string::npos)
      << out;
  // Names on permanent lines are padded to 24 columns: 11 characters and 13 spaces here, one and
  // 23 for job "a". "done" gets an extra space to match the width of "failed".
  EXPECT_NE(out.find(tag + "(>_<)\x1b[0m failed b-long-name" + std::string(13, ' ') +
                     " boom \x1b[2m(1m06s)\x1b[0m\n"),
            std::string::npos)
      << out;
  // A blank message drops the padding as well, so the time follows the name directly.
  EXPECT_NE(out.find(tag + "(^_^)\x1b[0m done  c \x1b[2m(1h02m05s)\x1b[0m\n"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("unfinished"), std::string::npos);
  EXPECT_TRUE(out.ends_with("\n"));  // no live line is left behind
}

// A job's name comes from the run file and its messages may quote table
// data; neither may act on the console between the display's own codes.
TEST(ProgressWriters, LiveDisplayShowsNamesAndMessagesEscaped) {
  ScopedEnv columns("COLUMNS", " 200 ");
  base::StringWriter target;
  const std::string name = "evil\x1b]0;pwn\x07\xe2\x80\xae";
  {
    BatchAnimator animator(target);
    animator.StartJob(name, "sync");
    AnimatedJobWriter w(name, &animator);
    // The literal is split because a hex escape in C++ takes in all hex digits that follow;
    // unsplit, the "1" would be read as part of the escape.
    ASSERT_TRUE(w.Write("[kelp-otter] key \x1b[2J\x9b" "1m\n"));
    animator.FinishJob(name, "failed", "row \x1b[31mred\xe2\x81\xa6");
    animator.Close();
  }
  const std::string& out = target.Text();
  const std::string shown = "evil\\x1b]0;pwn\\x07\\u202e";
  EXPECT_NE(out.find(" " + shown + ": key \\x1b[2J\\x9b1m "), std::string::npos) << out;
  EXPECT_NE(out.find(" failed " + shown + " row \\x1b[31mred\\u2066 "),
            std::string::npos)
      << out;
  // A bare escape byte cannot be in this list, since the display's own colours and cursor moves
  // use it. The listed sequences are ones that the display itself does not send.
  for (std::string_view raw : {"\x1b]", "\x07", "\x1b[2J", "\x1b[31m", "\xe2\x80\xae", "\x9b"}) {
    EXPECT_EQ(out.find(raw), std::string::npos) << raw;
  }
}

// Runs against a pseudo-terminal because escaping depends on whether the writer's file is a
// console. The job name is escaped in both formats, the report body just for text, where tabs and
// newlines pass through unchanged.
TEST(EmitOutput, OnAConsoleNamesAndReportsAreEscaped) {
  const std::string data = "v=\x1b]0;pwn\x07 \xe2\x80\xae\tend\n";
  const struct {
    bool json;
    std::string want;
  } cases[] = {
      {false, "v=\\x1b]0;pwn\\x07 \\u202e\tend\n"},
      {true, data},  // JSON keeps the exact data; its own escapes make it safe
  };
  for (const auto& c : cases) {
    base::testing::Pty pty;
    ASSERT_NE(pty.file(), nullptr);
    base::FileWriter console(pty.file());
    WriterState state;
    // Keeps colour codes out of the header, so it can be compared as plain text.
    ScopedEnv no_color("NO_COLOR", "1");
    ASSERT_TRUE(EmitOutput(console, state, "job\x1b[2J", "", data, false, c.json));
    EXPECT_EQ(pty.Drain(), "=== job\\x1b[2J ===\n" + c.want + "\n") << c.json;
  }
  // A pipe or a file gets the report exactly as rendered.
  base::StringWriter piped;
  WriterState state;
  ASSERT_TRUE(EmitOutput(piped, state, "job\x1b[2J", "", data, false, false));
  EXPECT_EQ(piped.Text(), "=== job\x1b[2J ===\n" + data + "\n");
}

TEST(EmitOutput, BlocksFilesAndSummaryOnly) {
  base::StringWriter out;
  WriterState state;
  // A block is a header, the report, a newline if the report does not already end in one, and a
  // blank line. An empty report counts as lacking its newline, hence the two empty lines after
  // "c". The summary-only call writes nothing, not even its header.
  ASSERT_TRUE(EmitOutput(out, state, "orders", "", "report\n", false));
  ASSERT_TRUE(EmitOutput(out, state, "b", "", "no newline", false));
  ASSERT_TRUE(EmitOutput(out, state, "c", "", "", false));
  ASSERT_TRUE(EmitOutput(out, state, "quiet", "", "hidden", true));
  EXPECT_EQ(out.Text(),
            "=== orders ===\nreport\n\n=== b ===\nno newline\n\n=== c ===\n\n\n");

  // The process id keeps simultaneous test runs apart, and removing the folder first clears what
  // an earlier process with the same id may have left.
  std::string dir = ::testing::TempDir() + "/ko_batch_emit_" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  std::string path = dir + "/deep/orders.txt";
  // Neither folder of the path exists yet, so the call has to create both. The file receives the
  // report alone, without the header used on a stream.
  ASSERT_TRUE(EmitOutput(out, state, "orders", path, "filed\n", false));
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "filed\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The umask can be read only by setting it, so the lambda sets zero and puts the old value back
  // at once. With a umask of 022 the expected mode is 0644, with 077 it is 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~[] { mode_t m = umask(0); umask(m); return m; }());
  // A folder in the way fails the job.
  auto blocked = EmitOutput(out, state, "x", path + "/sub.txt", "x", false);
  // The path is the regular file written above, so nothing can be created beneath it.
  EXPECT_FALSE(blocked);
  std::filesystem::remove_all(dir);
}

// Jobs that fail their own validation need no server, which is all the
// pool's skip rules need.
RunFile FailingJobs(int n) {
  RunFile f;
  for (int i = 0; i < n; ++i) {
    RunJob j;
    j.Name = std::string(1, static_cast<char>('A' + i));
    j.Mode = "compare";
    j.Pair.Table = "t";
    // With both drivers given, validation gets past the driver check and stops at the missing left
    // DSN. This holds only while KELPOTTER_LEFT_DSN is unset, so callers keep a CleanEnv alive
    // during the run.
    j.Pair.Left.Driver = "postgres";
    j.Pair.Right.Driver = "postgres";
    f.Jobs.push_back(j);
  }
  return f;
}

TEST(Run, FirstFailureSkipsTheRestUnlessContinuing) {
  CleanEnv env;
  RunFile f = FailingJobs(3);
  base::StringWriter out, err;
  RunOptions o;
  o.Stdout = &out;
  o.Stderr = &err;
  // The namespace is spelled out because a gtest body is a member of a class derived from
  // testing::Test, whose own private Run would be found first.
  RunOutcome r = batch::Run(Context::Background(), f, o);
  ASSERT_TRUE(r.error);
  // The run's error puts the job's name in front; the job's own Error below holds the bare
  // message.
  EXPECT_EQ(r.error->Message(), "A: left-dsn is required");
  EXPECT_EQ(r.result.TotalJobs, 3);
  EXPECT_EQ(r.result.Failed, 1);
  EXPECT_EQ(r.result.Succeeded, 0);
  EXPECT_EQ(r.result.Parallel, 1);
  ASSERT_EQ(r.result.Jobs.size(), 3u);
  EXPECT_EQ(r.result.Jobs[0].Status, "failed");
  EXPECT_EQ(r.result.Jobs[0].Error, "left-dsn is required");
  EXPECT_FALSE(JobResult::IsZeroTime(r.result.Jobs[0].StartedAt));
  // Skipped jobs still appear in the results with their mode, and their zero times tell them apart
  // from jobs that started.
  for (int i : {1, 2}) {
    const auto& j = r.result.Jobs[i];
    EXPECT_EQ(j.Status, "skipped");
    EXPECT_EQ(j.Error, kSkippedText);
    EXPECT_EQ(j.Mode, "compare");
    EXPECT_TRUE(JobResult::IsZeroTime(j.StartedAt));
    EXPECT_TRUE(JobResult::IsZeroTime(j.CompletedAt));
  }

  f.ContinueOnError = true;
  o.Parallel = 8;
  r = batch::Run(Context::Background(), f, o);
  EXPECT_EQ(r.result.Parallel, 8);
  EXPECT_EQ(r.result.Failed, 3);
  ASSERT_TRUE(r.error);
  for (const auto& j : r.result.Jobs) EXPECT_EQ(j.Status, "failed");

  // The command line's explicit false beats the file's true.
  o.ContinueOnError = false;
  // Back to one worker, so that the count is certain: with several, later jobs could already be
  // running when the first one fails.
  o.Parallel = 1;
  r = batch::Run(Context::Background(), f, o);
  EXPECT_EQ(r.result.Failed, 1);
  EXPECT_EQ(r.result.Jobs[2].Status, "skipped");
}

// A run stopped by a signal skips what waits, continue_on_error or not,
// and says why: nothing failed.
TEST(Run, AnInterruptedRunSkipsItsJobsNamingTheSignal) {
  CleanEnv env;
  RunFile f = FailingJobs(3);
  base::StringWriter out, err;
  RunOptions o;
  o.Stdout = &out;
  o.Stderr = &err;
  for (bool go_on : {false, true}) {
    SCOPED_TRACE(go_on);
    f.ContinueOnError = go_on;
    auto interrupted = Context::WithCancel(Context::Background());
    // Cancelling before the run starts means no job is dispatched. The text given here is
    // completed into the skip message of each job, which is why it reads as the end of a sentence.
    interrupted->Cancel("interrupted by SIGINT");
    RunOutcome r = batch::Run(interrupted, f, o);
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.result.Failed, 0);
    for (const auto& j : r.result.Jobs) {
      EXPECT_EQ(j.Status, "skipped");
      EXPECT_EQ(j.Error, "skipped because the run was interrupted by SIGINT");
    }
  }
}

TEST(Run, CancelledCallerSkipsEveryJobWithoutError) {
  CleanEnv env;
  RunFile f = FailingJobs(2);
  auto ctx = Context::WithCancel(Context::Background());
  // Cancelled without a reason text. The same context stays cancelled for the second run below.
  ctx->Cancel();
  RunOutcome r = batch::Run(ctx, f, RunOptions{});  // no streams: nothing is written anywhere
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.result.Failed, 0);
  for (const auto& j : r.result.Jobs) EXPECT_EQ(j.Status, "skipped");
  // An interrupt stops the dispatch even when the run continues on error.
  f.ContinueOnError = true;
  r = batch::Run(ctx, f, RunOptions{});
  EXPECT_EQ(r.result.Failed, 0);
  for (const auto& j : r.result.Jobs) EXPECT_EQ(j.Status, "skipped");
}

// The command line's number counts only when positive. Left at its default or set to -3, it gives
// way to the file's 2.
TEST(Run, ParallelismFromTheFileAndTheCommandLine) {
  CleanEnv env;
  RunFile f = FailingJobs(1);
  f.Parallel = 2;
  RunOptions o;
  EXPECT_EQ(batch::Run(Context::Background(), f, o).result.Parallel, 2);
  o.Parallel = -3;
  EXPECT_EQ(batch::Run(Context::Background(), f, o).result.Parallel, 2);
  o.Parallel = 4;
  EXPECT_EQ(batch::Run(Context::Background(), f, o).result.Parallel, 4);
}

// Results are stored at each job's position in the file, whichever worker finishes first, so names
// can be compared index by index. Continuing on error is needed here, as the first failure would
// otherwise skip the rest.
TEST(Run, WorkersFarAboveTheJobCountRunEveryJobOnce) {
  CleanEnv env;
  RunFile f;
  for (int i = 0; i < 2000; ++i) {
    RunJob j;
    j.Name = "job-" + std::to_string(i);
    j.Mode = "compare";
    j.Pair.Table = "t";
    f.Jobs.push_back(j);
  }
  f.ContinueOnError = true;
  RunOptions o;
  o.Parallel = 300;
  RunOutcome r = batch::Run(Context::Background(), f, o);
  EXPECT_EQ(r.result.Failed, 2000);
  for (size_t i = 0; i < f.Jobs.size(); ++i) {
    EXPECT_EQ(r.result.Jobs[i].Name, f.Jobs[i].Name);
    EXPECT_EQ(r.result.Jobs[i].Status, "failed") << f.Jobs[i].Name;
  }
}

// Tests the queue alone, with a ceiling on how often workers look at it: 4 * (2000 + 300) = 9,200
// looks, against some 600,000 if each job woke all 300 workers.
TEST(HandOff, EachAssignmentReachesOneWorkerAndWakesAboutOne) {
  constexpr size_t kJobs = 2000;
  constexpr size_t kWorkers = 300;
  std::vector<RunJob> jobs(kJobs);
  HandOff queue;
  // One list per worker, so the threads need no lock to record what they took. The outer vector
  // has its full size before the threads start, which keeps their references into it valid.
  std::vector<std::vector<size_t>> taken(kWorkers);
  {
    std::vector<std::jthread> pool;
    for (size_t w = 0; w < kWorkers; ++w) {
      pool.emplace_back([&queue, &mine = taken[w]] {
        while (auto a = queue.Receive()) mine.push_back(a->index);
      });
    }
    for (size_t i = 0; i < kJobs; ++i) queue.Send(HandOff::Assignment{i, &jobs[i]});
    // Has to come before the block ends. The jthread destructors join there, and a worker leaves
    // its loop only when Receive returns nothing; with the queue still open, the join would wait
    // forever.
    queue.Close();
  }
  std::vector<int> seen(kJobs, 0);
  for (const auto& mine : taken) {
    // Jobs leave in file order, so each worker gets its share in that order.
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    for (size_t i : mine) ++seen[i];
  }
  // Counting the entries equal to one catches both faults at once: a lost job leaves a zero, a job
  // delivered twice leaves a two.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(kJobs));
  // One look per Receive, one per wake-up: a hand-over that woke the whole
  // pool would cost about kWorkers looks per job, hundreds of thousands here.
  EXPECT_LT(queue.worker_looks(), static_cast<int64_t>(4 * (kJobs + kWorkers)));
}

// Job names use the trimmed, lowercased mode, but this error keeps the spaces and the capital, so
// the quoted text matches what stands in the run file.
TEST(Run, UnknownModeFailsTheJobQuotingItAsWritten) {
  RunFile f;
  RunJob j;
  j.Name = "x";
  j.Mode = " Merge ";
  f.Jobs.push_back(j);
  RunOutcome r = batch::Run(Context::Background(), f, RunOptions{});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.result.Jobs[0].Error, "unsupported mode \" Merge \"");
}

}  // namespace
}  // namespace kelpotter::batch
