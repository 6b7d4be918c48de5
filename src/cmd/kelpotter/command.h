// The steps that every single-operation command shares: parsing with its
// usage screen and exit status 2, the event log's opening and closing
// events, and the delivery of the rendered report to a file or to standard
// output. Each command supplies its words and its console view.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/writer.h"
#include "config/options.h"
#include "cmd/kelpotter/flags.h"
#include "cmd/kelpotter/interrupt.h"
#include "eventlog/eventlog.h"

namespace kelpotter::cmd {

struct CommandWords {
  std::string_view mode;            // "compare": the event mode and the command name
  std::string_view report_kind;     // "report", "sync report", ...: the report note's noun
  std::string_view run_failure;     // "compare failed"
  std::string_view render_failure;  // "failed to render output"
};

using UsagePrinter = void (*)(base::Writer&);

// The usage lines of the options that compare and sync share, word for
// word, in the places where each screen lists them.
inline constexpr std::string_view kPairConnectionUsage =
    "  --left-driver    mysql, postgres, or sqlserver\n"
    "  --left-driver-env env var containing the left datasource driver\n"
    "  --left-dsn       connection string for the left datasource\n"
    "  --left-dsn-env   env var containing the left datasource DSN\n"
    "  --right-driver   mysql, postgres, or sqlserver\n"
    "  --right-driver-env env var containing the right datasource driver\n"
    "  --right-dsn      connection string for the right datasource\n"
    "  --right-dsn-env  env var containing the right datasource DSN\n"
    "  --table          shared table name, optionally schema-qualified\n";
inline constexpr std::string_view kPairZonesUsage =
    "  --datetime-timezone semicolon-separated timezone mappings like "
    "updated=America/New_York or created,posted=UTC\n";
inline constexpr std::string_view kPairRulesUsage =
    "  --equivalent-value semicolon-separated equivalence rules like "
    "applydiscount,billdiscount:1=Yes|0=\n"
    "  --empty-string-as-null treat empty strings as nulls during row matching\n"
    "  --where          optional trusted SQL filter applied to both sides\n"
    "  --strict-types   require exact type matches instead of loose cross-database "
    "compatibility\n"
    "  --output         text, json, or markdown (default: text)\n"
    "  --output-file    optional path to write the rendered report\n"
    "  --event-log      optional path to write machine-readable JSONL events\n";
inline constexpr std::string_view kPairPaceUsage =
    "  --animate        force animated progress output on stderr\n"
    "  --chunk-size     aligned keys per comparison chunk (default: 10000)\n"
    "  --sample-limit   samples kept per category (default: 10)\n";

// The usage screen from its pieces, in one write.
void WriteUsage(base::Writer& w, std::initializer_list<std::string_view> parts);

// The two datasources and the table pair, as every two-sided command
// (compare, sync, doctor) names them.
void RegisterPairSideFlags(FlagSet& f, config::TablePair& pair);

// The one datasource of a one-sided command (dedupe, restore).
void RegisterConnectionFlags(FlagSet& f, config::ConnectionSpec& c);

// The report options every reporting command takes.
void RegisterReportFlags(FlagSet& f, config::ReportSettings& r);

// The write limits and safety switches of a sync, which doctor takes to
// judge a planned sync.
void RegisterSyncSettingsFlags(FlagSet& f, config::SyncSettings& s);

// The options that compare and sync read the same way: the two
// datasources, the table pair and how rows match, the report, and the
// pace of the run.
void RegisterPairFlags(FlagSet& f, config::TablePair& pair, config::MatchRules& match,
                       config::ReportSettings& report, int64_t& chunk_size);

// Parses args; a status when the command ends here: 0 after a help request
// (usage on out), 2 after a parse error or leftover arguments (message and
// usage on err).
std::optional<int> ParseCommandFlags(FlagSet& flags, const std::vector<std::string>& args,
                                     UsagePrinter usage, base::Writer& out, base::Writer& err);

// ParseCommandFlags, then the report format taken from the report file's
// extension unless --output was given.
std::optional<int> ParseReportCommandFlags(FlagSet& flags, config::ReportSettings& report,
                                           const std::vector<std::string>& args, UsagePrinter usage,
                                           base::Writer& out, base::Writer& err);

// The command's event log, from its opening event to its close on every way
// out; absent for a blank path. Errors of the log never change the
// command's outcome; the first event that cannot be written is told in one
// line on err.
class CommandLog {
 public:
  CommandLog(const std::string& path, std::string_view mode, base::Writer& err);
  ~CommandLog();
  CommandLog(const CommandLog&) = delete;
  CommandLog& operator=(const CommandLog&) = delete;
  eventlog::Writer* get() const { return writer_.get(); }

 private:
  std::unique_ptr<eventlog::Writer> writer_;
};

// "<line>: <message>\n" on err after the failure event; returns 1.
int FailCommand(eventlog::Writer* log, const CommandWords& words, std::string_view line,
                const Error& error, base::Writer& err);

// Writes the report to output_file (0644, folders not made) with the note on
// err, or prints it on out, where view (when set) replaces it on a console
// for the exact format "text". format is the word as written, kind the
// format it names. false after a failed file write (the failure is reported
// and the event written).
bool DeliverReport(const std::string& text, const std::string& format, config::ReportFormat kind,
                   const std::string& output_file, const CommandWords& words,
                   const std::function<std::string(bool styled)>& view, eventlog::Writer* log,
                   base::Writer& out, base::Writer& err);

// The steps after the flags of a reporting command: the event log, the run,
// the report in the record's format, its delivery (the console view, when
// the command has one, in place of the text report) and the closing event.
// run(ctx, progress) gives the result, render(format, result) the report text,
// view(styled, result) the console view (nullptr: none) and
// details(result) the completed event's details.
template <typename Run, typename Render, typename View, typename Details>
int RunReportCommand(const config::ReportSettings& report, const CommandWords& words,
                     base::Writer& out, base::Writer& err, Run run, Render render, View view,
                     Details details) {
  CommandLog log(report.EventLog, words.mode, err);
  auto ctx = Context::WithCancel(Context::Background());
  auto result = [&] {
    InterruptGuard interrupts(ctx);
    return run(*ctx, &err);
  }();
  if (!result) return FailCommand(log.get(), words, words.run_failure, result.error(), err);
  // The runner has checked the format: this reads what it accepted.
  auto format = config::ValidateOutputFormat(report.Output, "output");
  if (!format) return FailCommand(log.get(), words, words.render_failure, format.error(), err);
  auto text = render(*format, *result);
  if (!text) return FailCommand(log.get(), words, words.render_failure, text.error(), err);
  std::function<std::string(bool)> console;
  if constexpr (!std::is_same_v<View, std::nullptr_t>) {
    console = [&view, &result](bool styled) { return view(styled, *result); };
  }
  if (!DeliverReport(*text, report.Output, *format, report.OutputFile, words, console, log.get(),
                     out, err)) {
    return 1;
  }
  WriteCommandCompletedEvent(log.get(), words.mode, details(*result));
  return 0;
}

}  // namespace kelpotter::cmd
