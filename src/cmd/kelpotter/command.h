// The steps that every single-operation command shares: parsing with its
// usage screen and exit status 2, the event log's opening and closing
// events, and the delivery of the rendered report to a file or to standard
// output. Each command supplies its words and its console view.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/writer.h"
#include "cmd/kelpotter/flags.h"
#include "eventlog/eventlog.h"

namespace kelpotter::cmd {

struct CommandWords {
  std::string_view mode;            // "compare": the event mode and the command name
  std::string_view report_kind;     // "report", "sync report", ...: the report note's noun
  std::string_view run_failure;     // "compare failed"
  std::string_view render_failure;  // "failed to render output"
};

using UsagePrinter = void (*)(base::Writer&);

// The options that compare and sync read the same way: the two
// datasources, the table pair and key, the value rules, the row filter and
// the report. Config is either command's option record; the field names
// match.
template <typename Config>
void RegisterPairFlags(FlagSet& f, Config& c) {
  f.String("left-driver", &c.LeftDriver);
  f.String("left-driver-env", &c.LeftDriverEnv);
  f.String("left-dsn", &c.LeftDSN);
  f.String("left-dsn-env", &c.LeftDSNEnv);
  f.String("right-driver", &c.RightDriver);
  f.String("right-driver-env", &c.RightDriverEnv);
  f.String("right-dsn", &c.RightDSN);
  f.String("right-dsn-env", &c.RightDSNEnv);
  f.String("table", &c.Table);
  f.String("left-table", &c.LeftTable);
  f.String("right-table", &c.RightTable);
  f.String("key", &c.Key);
  f.String("ignore-column", &c.IgnoreColumns);
  f.String("date-only-column", &c.DateOnlyColumns);
  f.String("datetime-timezone", &c.DateTimeTimezones);
  f.String("equivalent-value", &c.EquivalentValues);
  f.Bool("empty-string-as-null", &c.EmptyStringAsNull);
  f.String("where", &c.Where);
  f.Bool("strict-types", &c.StrictTypes);
  f.String("output", &c.Output);
  f.String("output-file", &c.OutputFile);
  f.String("event-log", &c.EventLog);
  f.Bool("animate", &c.Animate);
  f.Int64("chunk-size", &c.ChunkSize);
  f.Int64("sample-limit", &c.SampleLimit);
}

// Parses args; a status when the command ends here: 0 after a help request
// (usage on out), 2 after a parse error or leftover arguments (message and
// usage on err).
std::optional<int> ParseCommandFlags(FlagSet& flags, const std::vector<std::string>& args,
                                     UsagePrinter usage, base::Writer& out, base::Writer& err);

// The command's event log, from its opening event to its close on every way
// out; absent for a blank path. Errors of the log are never seen.
class CommandLog {
 public:
  CommandLog(const std::string& path, std::string_view mode);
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
// for the exact format "text". false after a failed file write (the failure
// is reported and the event written).
bool DeliverReport(const std::string& text, const std::string& format,
                   const std::string& output_file, const CommandWords& words,
                   const std::function<std::string(bool styled)>& view, eventlog::Writer* log,
                   base::Writer& out, base::Writer& err);

}  // namespace kelpotter::cmd
