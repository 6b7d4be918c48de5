/*
 * Holds the steps the subcommands share, from flags to exit status. The Register functions bind
 * flags to fields of a settings record and must run before parsing, which fills those fields or
 * ends the command with a status. CommandLog opens the event log and writes the start event; the
 * failure and completion events go to the same log through a pointer that may be null.
 * DeliverReport sends the finished report to a file or to out, choosing its form by the kind of
 * output. Failed event and console writes are ignored, so they do not change the exit status.
 */
#include "cmd/kelpotter/command.h"

#include <unistd.h>

#include <cstdio>

#include "base/files.h"
#include "base/strings.h"
#include "output/terminal.h"
#include "cmd/kelpotter/cli.h"

namespace kelpotter::cmd {
namespace {

eventlog::Event CommandEvent(std::string name, std::string_view mode, std::string status) {
  eventlog::Event e;
  e.Event = std::move(name);
  e.Mode = std::string(mode);
  e.Status = std::move(status);
  return e;
}

}  // namespace

// The flag set receives pointers into c, so c must stay in place until parsing is done.
void RegisterPairSideFlags(FlagSet& f, config::TablePair& c) {
  f.String("left-driver", &c.Left.Driver);
  f.String("left-driver-env", &c.Left.DriverEnv);
  f.String("left-dsn", &c.Left.DSN);
  f.String("left-dsn-env", &c.Left.DSNEnv);
  f.String("right-driver", &c.Right.Driver);
  f.String("right-driver-env", &c.Right.DriverEnv);
  f.String("right-dsn", &c.Right.DSN);
  f.String("right-dsn-env", &c.Right.DSNEnv);
  f.String("table", &c.Table);
  f.String("left-table", &c.LeftTable);
  f.String("right-table", &c.RightTable);
}

void RegisterConnectionFlags(FlagSet& f, config::ConnectionSpec& c) {
  f.String("driver", &c.Driver);
  f.String("driver-env", &c.DriverEnv);
  f.String("dsn", &c.DSN);
  f.String("dsn-env", &c.DSNEnv);
}

void RegisterReportFlags(FlagSet& f, config::ReportSettings& r) {
  f.String("output", &r.Output);
  f.String("output-file", &r.OutputFile);
  f.String("event-log", &r.EventLog);
  f.Bool("animate", &r.Animate);
  f.Int64("sample-limit", &r.SampleLimit);
}

void RegisterSyncSettingsFlags(FlagSet& f, config::SyncSettings& s) {
  f.Int64("max-writes", &s.MaxWrites);
  f.Int64("max-deletes", &s.MaxDeletes);
  f.Bool("require-where", &s.RequireWhere);
  f.Bool("apply", &s.Apply);
  f.Bool("delete-missing", &s.DeleteMissing);
  f.Bool("insert-only", &s.InsertOnly);
}

// The chunk size comes as a separate reference because it belongs to none of the three shared
// parts.
void RegisterPairFlags(FlagSet& f, config::TablePair& pair, config::MatchRules& c,
                       config::ReportSettings& report, int64_t& chunk_size) {
  RegisterPairSideFlags(f, pair);
  f.String("key", &c.Key);
  f.String("ignore-column", &c.IgnoreColumns);
  f.String("date-only-column", &c.DateOnlyColumns);
  f.String("datetime-timezone", &c.DateTimeTimezones);
  f.String("equivalent-value", &c.EquivalentValues);
  f.Bool("empty-string-as-null", &c.EmptyStringAsNull);
  f.String("where", &c.Where);
  f.Bool("strict-types", &c.StrictTypes);
  RegisterReportFlags(f, report);
  f.Int64("chunk-size", &chunk_size);
}

// Joins the parts first, so the usage goes out in a single write.
void WriteUsage(base::Writer& w, std::initializer_list<std::string_view> parts) {
  std::string text;
  for (std::string_view part : parts) text += part;
  (void)w.Write(text);
}

// An empty result means the command goes on; a number is the exit status to return at once.
std::optional<int> ParseCommandFlags(FlagSet& flags, const std::vector<std::string>& args,
                                     UsagePrinter usage, base::Writer& out, base::Writer& err) {
  if (auto parsed = flags.Parse(args); !parsed) {
    // Help arrives as a parse error but is no failure: the usage goes to out with status 0, where
    // real errors use err and 2.
    if (parsed.error().help) {
      usage(out);
      return 0;
    }
    (void)err.Write("failed to parse " + flags.name() + " flags: " + parsed.error().message +
                    "\n\n");
    usage(err);
    return 2;
  }
  // Words left over are refused, not ignored: "extra" and "--help" are reported as [extra --help].
  if (!flags.Args().empty()) {
    std::string list;
    for (const auto& a : flags.Args()) {
      if (!list.empty()) list += ' ';
      list += a;
    }
    (void)err.Write("unexpected positional arguments: [" + list + "]\n\n");
    usage(err);
    return 2;
  }
  return std::nullopt;
}

std::optional<int> ParseReportCommandFlags(FlagSet& flags, config::ReportSettings& report,
                                           const std::vector<std::string>& args, UsagePrinter usage,
                                           base::Writer& out, base::Writer& err) {
  if (auto status = ParseCommandFlags(flags, args, usage, out, err)) return status;
  // Must follow parsing, when both fields have their final values. With only --output-file r.json
  // given, the format becomes json; an explicit --output wins even when it is empty.
  if (!FlagWasSet(flags, "output")) {
    report.Output = InferOutputFormat(report.Output, report.OutputFile);
  }
  return std::nullopt;
}

// Open also gets err, so it can report a log problem there. A null writer_ means no events, and
// the command still runs.
CommandLog::CommandLog(const std::string& path, std::string_view mode, base::Writer& err)
    : writer_(eventlog::Writer::Open(path, &err)) {
  if (writer_) {
    (void)writer_->Write(CommandEvent("command_started", mode, "running"));
  }
}

CommandLog::~CommandLog() {
  if (writer_) (void)writer_->Close();
}

void WriteCommandFailureEvent(eventlog::Writer* log, std::string_view mode, const Error* err) {
  // Both pointers are optional, so callers need not check whether a log is in use.
  if (log == nullptr || err == nullptr) return;
  eventlog::Event e = CommandEvent("command_failed", mode, "failed");
  e.Details["error"] = err->Message();
  (void)log->Write(std::move(e));
}

void WriteCommandCompletedEvent(eventlog::Writer* log, std::string_view mode,
                                std::map<std::string, base::json::Json> details) {
  if (log == nullptr) return;
  eventlog::Event e = CommandEvent("command_completed", mode, "completed");
  e.Details = std::move(details);
  (void)log->Write(std::move(e));
}

int FailCommand(eventlog::Writer* log, const CommandWords& words, std::string_view line,
                const Error& error, base::Writer& err) {
  // Writes the event as well as the message, so a caller must not log the same failure again. The
  // returned 1 can serve directly as the exit status.
  WriteCommandFailureEvent(log, words.mode, &error);
  (void)err.Write(std::string(line) + ": " + error.Message() + "\n");
  return 1;
}

// Takes the format twice: format is the text as typed, used in the note and for the exact "text"
// test, while kind is its parsed meaning and decides the JSON exception. False comes only from a
// failed file write.
bool DeliverReport(const std::string& text, const std::string& format, config::ReportFormat kind,
                   const std::string& output_file, const CommandWords& words,
                   const std::function<std::string(bool styled)>& view, eventlog::Writer* log,
                   base::Writer& out, base::Writer& err) {
  // An output file takes precedence over the console and receives the exact report, never the
  // view. The note about it goes to err, which leaves out empty.
  if (!output_file.empty()) {
    if (auto written = base::WriteFile(output_file, text, 0644); !written) {
      // The failure is logged and printed here, so the status is dropped and false is all the
      // caller needs.
      FailCommand(log, words, "failed to write output file", written.error(), err);
      return false;
    }
    (void)err.Write("[kelp-otter] wrote " + format + " " + std::string(words.report_kind) +
                    " to " + output_file + "\n");
    return true;
  }
  // The format as written: " text" or "TEXT" is rendered as text but keeps
  // the plain report.
  if (view && config::WrittenExactly(format, config::ReportFormat::kText) &&
      TerminalRenderEnabled(out.File())) {
    (void)out.Write(view(TerminalStyleEnabled(out.File())));
  } else if (out.File() != nullptr && isatty(fileno(out.File())) == 1 &&
             kind != config::ReportFormat::kJSON) {
    // A report read on a terminal shows table data with its control
    // characters escaped; files and JSON keep the exact data.
    (void)out.Write(output::EscapeForTerminal(text, true));
  } else {
    (void)out.Write(text);
  }
  return true;
}

}  // namespace kelpotter::cmd
