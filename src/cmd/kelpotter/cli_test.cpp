/*
 * Tests the command line from the outside and the report helpers directly. The CliTest cases pass
 * arguments to Run with in-memory writers and compare the exit status and both streams; none of
 * their compare runs gets as far as a report. The later tests cover the format taken from a file
 * name, the terminal checks and DeliverReport, which writes to a pseudo-terminal so that the
 * console branches really run. Expected usage text comes from the usage printers, so those
 * comparisons show which stream it reached, while a few checks pin the wording.
 */
#include "cmd/kelpotter/cli.h"
#include "cmd/kelpotter/command.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace kelpotter::cmd {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Each call gets fresh writers, so nothing from an earlier run shows up in the outcome.
Outcome RunArgs(std::vector<std::string> args) {
  base::StringWriter out, err;
  int status = Run(args, out, err);
  return {status, out.Text(), err.Text()};
}

std::string RootUsage() {
  base::StringWriter w;
  PrintRootUsage(w);
  return w.Text();
}

std::string CompareUsage() {
  base::StringWriter w;
  PrintCompareUsage(w);
  return w.Text();
}

// A missing file reads as empty text, so the caller's check on the content fails instead of this
// helper.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class CliTest : public ::testing::Test {
 protected:
  // A driver set in the developer's environment would fill the blank one and change the error the
  // failure tests expect.
  void SetUp() override {
    for (const char* v : {"KELPOTTER_LEFT_DRIVER", "KELPOTTER_RIGHT_DRIVER", "KELPOTTER_LEFT_DSN",
                          "KELPOTTER_RIGHT_DSN"}) {
      unsetenv(v);
    }
    // mkdtemp writes the final name over the X's, so the template has to be a writable array.
    char tmpl[] = "/tmp/ko-cli-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(CliTest, RootDispatch) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool usage_on_out;
    std::string err_prefix;
  };
  // Dispatch is exact: case matters, and "-h", "help" and "--help" are the only spellings of help
  // tried here that pass. A call without arguments is a usage error with no message before the
  // usage. The tab case shows that an unknown word is quoted with its control characters escaped.
  const Case cases[] = {
      {{}, 2, false, ""},
      {{"-h"}, 0, true, ""},
      {{"help"}, 0, true, ""},
      {{"--help"}, 0, true, ""},
      {{""}, 2, false, "unknown command \"\"\n\n"},
      {{"Compare"}, 2, false, "unknown command \"Compare\"\n\n"},
      {{"-help"}, 2, false, "unknown command \"-help\"\n\n"},
      {{"--h"}, 2, false, "unknown command \"--h\"\n\n"},
      {{"com\tpare"}, 2, false, "unknown command \"com\\tpare\"\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome o = RunArgs(c.args);
    EXPECT_EQ(o.status, c.status);
    if (c.usage_on_out) {
      EXPECT_EQ(o.out, RootUsage());
      EXPECT_EQ(o.err, "");
    } else {
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(o.err, c.err_prefix + RootUsage());
    }
  }
  // The sentence with its newline is 57 characters long.
  EXPECT_EQ(RootUsage().substr(0, 57),
            "Kelp Otter verifies whether two datasets actually match.\n");
}

TEST_F(CliTest, CompareUsageAndParseErrors) {
  // Help ends the parsing: what follows it is never looked at.
  Outcome help = RunArgs({"compare", "--help", "extra"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, CompareUsage());
  EXPECT_EQ(help.err, "");

  // The first positional word ends flag parsing, so the --help behind it is listed as a leftover
  // instead of being obeyed.
  Outcome leftover = RunArgs({"compare", "extra", "--help"});
  EXPECT_EQ(leftover.status, 2);
  EXPECT_EQ(leftover.out, "");
  EXPECT_EQ(leftover.err, "unexpected positional arguments: [extra --help]\n\n" + CompareUsage());

  // A yes/no flag takes no separate value: the flag is set and "false" remains as a positional
  // word.
  Outcome word = RunArgs({"compare", "--fail-on-diff", "false"});
  EXPECT_EQ(word.status, 2);
  EXPECT_EQ(word.err, "unexpected positional arguments: [false]\n\n" + CompareUsage());

  Outcome bad = RunArgs({"compare", "--chunk-size", "ten"});
  EXPECT_EQ(bad.status, 2);
  // The message names the flag with one dash although two were typed.
  EXPECT_EQ(bad.err,
            "failed to parse compare flags: invalid value \"ten\" for flag -chunk-size: parse "
            "error\n\n" +
                CompareUsage());

  Outcome unknown = RunArgs({"compare", "--colour"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_TRUE(unknown.err.starts_with(
      "failed to parse compare flags: flag provided but not defined: -colour\n\n"));

  std::string usage = CompareUsage();
  EXPECT_NE(usage.find("  --equivalent-value semicolon-separated equivalence rules like "
                       "applydiscount,billdiscount:1=Yes|0=\n"),
            std::string::npos);
  EXPECT_TRUE(usage.ends_with("KELPOTTER_LEFT_DRIVER, KELPOTTER_RIGHT_DRIVER, KELPOTTER_LEFT_DSN, "
                              "and KELPOTTER_RIGHT_DSN.\n"));
}

TEST_F(CliTest, UsageErrorsWriteNoEvent) {
  std::string log = dir_ + "/events.jsonl";
  EXPECT_EQ(RunArgs({"compare", "--event-log", log, "stray"}).status, 2);
  // The flag was parsed before the stray word was found, yet the missing file shows that the log
  // is opened only after the whole command line is accepted.
  EXPECT_FALSE(fs::exists(log));
}

TEST_F(CliTest, RunnerFailureIsStatusOneWithEvents) {
  // Neither folder exists yet, so reading the log back also proves that its parent folders are
  // created.
  std::string log = dir_ + "/deep/er/events.jsonl";
  Outcome o = RunArgs({"compare", "--table", "t", "--event-log", log});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "compare failed: left-driver must be mysql, postgres, or sqlserver\n");

  std::string text = ReadFile(log);
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  // Stops the test here, because the checks below index both lines.
  ASSERT_EQ(lines.size(), 2u) << text;
  // Searches within the line, since whatever comes before the event field is not pinned. The
  // closing brace in the pattern shows that a started event carries no details.
  EXPECT_NE(lines[0].find("\"event\":\"command_started\",\"mode\":\"compare\","
                          "\"status\":\"running\"}"),
            std::string::npos);
  EXPECT_NE(lines[1].find("\"event\":\"command_failed\",\"mode\":\"compare\",\"status\":"
                          "\"failed\",\"details\":{\"error\":\"left-driver must be mysql, "
                          "postgres, or sqlserver\"}}"),
            std::string::npos);
}

TEST_F(CliTest, AnExplicitEmptyOutputIsNotInferredAndFailsValidation) {
  // "--output=" counts as given, so the .json ending does not choose the format. The empty value
  // then reaches validation, which fails before a report file is made.
  Outcome o = RunArgs({"compare", "--left-driver", "postgres", "--left-dsn", "x",
                       "--right-driver", "mysql", "--right-dsn", "y", "--table", "t",
                       "--output=", "--output-file", dir_ + "/r.json"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "compare failed: output must be text, json, or markdown\n");
  EXPECT_FALSE(fs::exists(dir_ + "/r.json"));
}

TEST_F(CliTest, EventLogProblemsChangeNothing) {
  // Only spaces: no log at all.
  Outcome spaces = RunArgs({"compare", "--table", "t", "--event-log", "   "});
  EXPECT_EQ(spaces.status, 1);
  EXPECT_FALSE(fs::exists("   "));

  // A log that cannot be created: the usual status, and one line about
  // the first event lost (the failure event is lost too, unannounced).
  std::string blocker = dir_ + "/file";
  // A plain file stands where a folder is needed, so creating the folder fails. The temporary
  // stream closes at the end of the statement, so the file is there before the command runs.
  std::ofstream(blocker) << "x";
  Outcome o = RunArgs({"compare", "--table", "t", "--event-log", blocker + "/events.jsonl"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "[kelp-otter] event log " + blocker + "/events.jsonl: mkdir " + blocker +
                       ": not a directory; the command goes on\n"
                       "compare failed: left-driver must be mysql, postgres, or sqlserver\n");
}

TEST(InferOutputFormat, ExtensionAfterTheLastSeparator) {
  // Both slash kinds separate folders, so the dot in "data.old" is no extension. An unknown or
  // missing extension keeps the current format, while ".json" counts although nothing precedes the
  // dot.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"text", "report.MD", "markdown"},
      {"text", "report.markdown", "markdown"},
      {"text", "out/report.Json", "json"},
      {"json", "report.txt", "text"},
      {"text", "c:\\data.old\\report", "text"},
      {"json", "/srv/data.old/report", "json"},
      {"text", "report.csv", "text"},
      {"text", "", "text"},
      {"markdown", "report", "markdown"},
      {"text", "report.json ", "text"},  // not trimmed
      {"text", ".json", "json"},
  };
  for (const auto& [current, path, want] : cases) {
    EXPECT_EQ(InferOutputFormat(current, path), want) << current << " " << path;
  }
}

TEST(ConsoleTests, FilesAndPipesAreNoConsole) {
  EXPECT_FALSE(TerminalRenderEnabled(nullptr));
  std::FILE* null_device = std::fopen("/dev/null", "w");
  ASSERT_NE(null_device, nullptr);
  EXPECT_FALSE(TerminalRenderEnabled(null_device));  // a character device, not a terminal
  EXPECT_FALSE(TerminalStyleEnabled(null_device));
  std::fclose(null_device);
  std::FILE* tmp = std::tmpfile();
  EXPECT_FALSE(TerminalRenderEnabled(tmp));
  std::fclose(tmp);
}

// The console view replaces the report only on a terminal and only for the
// format written exactly "text".
TEST(DeliverReport, ConsoleViewOnlyForExactTextOnATerminal) {
  // The master end plays the person at the terminal: what the console writer sends to the slave
  // end is read back here. O_NOCTTY keeps the test process from taking it as its controlling
  // terminal.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios t{};
  tcgetattr(slave, &t);
  // Without raw mode the terminal would turn each "\n" into "\r\n" on the way out, and the exact
  // comparisons below would fail.
  cfmakeraw(&t);
  tcsetattr(slave, TCSANOW, &t);
  // The stream now owns the slave descriptor, so closing tty at the end closes both.
  std::FILE* tty = fdopen(slave, "w");
  base::FileWriter console(tty);
  auto drain = [&] {
    std::string got;
    char buf[512];
    pollfd p{master, POLLIN, 0};
    // Reading ends once nothing has arrived for 50 ms, because the open terminal never signals an
    // end of file.
    while (poll(&p, 1, 50) > 0) {
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  };
  const char* old_term = std::getenv("TERM");
  // Copied, because later setenv calls may invalidate the pointer from getenv.
  std::string saved = old_term ? old_term : "";
  const CommandWords words{"compare", "report", "compare failed", "failed to render output"};
  auto view = [](bool styled) { return std::string(styled ? "styled view" : "plain view"); };
  struct Case {
    const char* term;  // nullptr: unset
    const char* no_color;
    std::string format;
    std::string want;
  };
  // The format column shows that case and spaces matter for the view even though such formats
  // still parse as text. NO_COLOR removes only the colour, while a dumb terminal, in any case of
  // letters, gets the plain report.
  const Case cases[] = {
      {"xterm", nullptr, "text", "styled view"},
      {"xterm", "1", "text", "plain view"},
      {nullptr, nullptr, "text", "styled view"},  // no TERM: colour as SupportsANSIFile says
      {"DUMB", nullptr, "text", "REPORT"},
      {" dumb ", nullptr, "text", "plain view"},  // untrimmed: still a console view
      {"xterm", nullptr, "TEXT", "REPORT"},
      {"xterm", nullptr, " text", "REPORT"},
      {"xterm", nullptr, "json", "REPORT"},
  };
  base::StringWriter err;
  for (const auto& c : cases) {
    // Both variables are set or removed for every case, so none inherits them from the one before.
    if (c.term) setenv("TERM", c.term, 1); else unsetenv("TERM");
    if (c.no_color) setenv("NO_COLOR", c.no_color, 1); else unsetenv("NO_COLOR");
    ASSERT_TRUE(DeliverReport("REPORT", c.format, *config::ReportFormatOf(c.format), "", words,
                              view, nullptr, console, err));
    EXPECT_EQ(drain(), c.want) << (c.term ? c.term : "<unset>") << " " << c.format;
  }
  // Table data in a report read on a terminal shows its control characters
  // escaped, except in JSON; a pipe gets the exact text.
  const std::string data = "row \x1b[2J\r\n";
  unsetenv("NO_COLOR");
  setenv("TERM", "xterm", 1);
  ASSERT_TRUE(DeliverReport(data, "markdown", config::ReportFormat::kMarkdown, "", words, view,
                            nullptr, console, err));
  // The escape byte and the carriage return become visible text, while the newline stays a real
  // line break.
  EXPECT_EQ(drain(), "row \\x1b[2J\\r\n");
  ASSERT_TRUE(DeliverReport(data, "json", config::ReportFormat::kJSON, "", words, view, nullptr,
                            console, err));
  EXPECT_EQ(drain(), data);
  base::StringWriter pipe;
  ASSERT_TRUE(DeliverReport(data, "markdown", config::ReportFormat::kMarkdown, "", words, view,
                            nullptr, pipe, err));
  EXPECT_EQ(pipe.Text(), data);

  // A pipe or a buffer always gets the report.
  base::StringWriter buffer;
  setenv("TERM", "xterm", 1);
  ASSERT_TRUE(DeliverReport("REPORT", "text", config::ReportFormat::kText, "", words, view, nullptr,
                            buffer, err));
  EXPECT_EQ(buffer.Text(), "REPORT");
  // One err writer serves all the deliveries, so this shows that console and buffer output add no
  // notes.
  EXPECT_EQ(err.Text(), "");
  if (old_term) setenv("TERM", saved.c_str(), 1); else unsetenv("TERM");
  unsetenv("NO_COLOR");
  std::fclose(tty);
  close(master);
}

}  // namespace
}  // namespace kelpotter::cmd
