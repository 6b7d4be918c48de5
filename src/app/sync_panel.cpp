#include "app/sync_panel.h"

#include <algorithm>
#include <map>
#include <vector>

#include "app/progress.h"
#include "base/printf.h"
#include "base/strings.h"
#include "config/options.h"
#include "output/terminal.h"
#include "syncer/progress_texts.h"

namespace kelpotter::app {
namespace {

namespace texts = syncer::progress;

const std::string& Code(const char* name) {
  static const std::map<std::string, std::string> codes = output::ANSICodes();
  static const std::string none;
  auto it = codes.find(name);
  return it == codes.end() ? none : it->second;
}

std::string Styled(bool color, const char* code, std::string_view text) {
  return output::ANSIStyleEnabled(color, Code(code), text);
}

std::string Muted(bool color, std::string_view text) { return Styled(color, "muted", text); }
std::string Success(bool color, std::string_view text) { return Styled(color, "green", text); }
std::string Warn(bool color, std::string_view text) { return Styled(color, "yellow", text); }
std::string Failure(bool color, std::string_view text) { return Styled(color, "red", text); }

std::string Repeat(std::string_view piece, int64_t times) {
  std::string out;
  for (int64_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

// The status line and, before the first of the run, an empty line.
void AppendStatus(SyncProgressState& state, std::string& out, std::string_view text, bool color) {
  if (base::TrimSpace(text).empty()) return;
  if (!state.status_printed) {
    out.push_back('\n');
    state.status_printed = true;
  }
  out += Muted(color, text);
  out.push_back('\n');
}

void AppendProgress(SyncProgressState& state, std::string& out, std::string_view message,
                    std::string_view label, bool color) {
  if (auto line = ParseSyncProgressLine(message, label)) AppendStatus(state, out, *line, color);
}

// The runner's own messages, tried before the engine's.
struct RunnerStatus {
  std::string_view prefix;
  std::string_view status;
};
constexpr RunnerStatus kRunnerStatuses[] = {
    {kPrefixConnectingLeft, "Connecting left datasource..."},
    {kPrefixConnectingRight, "Connecting right datasource..."},
    {kPrefixConnectedLeft, "Connected left datasource."},
    {kPrefixConnectedRight, "Connected right datasource."},
};

}  // namespace

std::string SyncTableShown(const config::SyncConfig& cfg) {
  if (!base::TrimSpace(cfg.Table).empty()) return cfg.Table;
  if (base::EqualFold(base::TrimSpace(cfg.LeftTable), base::TrimSpace(cfg.RightTable))) {
    return cfg.LeftTable;
  }
  return cfg.LeftTable + " → " + cfg.RightTable;
}

std::string ConfigureSyncPanel(SyncProgressState& state, const config::SyncConfig& cfg,
                               bool color) {
  std::string table = SyncTableShown(cfg);
  state = SyncProgressState{};
  state.configured = true;
  state.table = table;
  state.left_driver = cfg.Left.Driver;
  state.right_driver = cfg.Right.Driver;
  state.where = cfg.Where;
  state.key = cfg.Key;
  state.apply = cfg.Apply;
  state.delete_missing = cfg.DeleteMissing;
  state.replace_on_conflict = cfg.ReplaceOnConflict;
  state.write_batch_size = cfg.WriteBatchSize;

  std::string title = "Sync " + table + " (" + cfg.Left.Driver + " → " + cfg.Right.Driver + ")" +
                      (cfg.Apply ? " APPLY MODE" : " DRY RUN");
  std::string out = SyncPanel(title, color);
  out.push_back('\n');
  if (!base::TrimSpace(cfg.Where).empty()) {
    out += SyncMetricLine("•", "Filter applied:", cfg.Where, color);
    out.push_back('\n');
  }
  if (!base::TrimSpace(cfg.ReplaceOnConflict).empty()) {
    out += Warn(color, "! Replace-on-conflict active: matching target rows on " +
                           cfg.ReplaceOnConflict + " will be deleted before insert.");
    out.push_back('\n');
  }
  state.header_printed = true;
  return out;
}

std::string SyncPanel(std::string_view title, bool color) {
  int64_t n = static_cast<int64_t>(base::RuneCount(title));
  int64_t w = std::max<int64_t>(n + 2, 18);
  std::string top = Styled(color, "blue", "┌─ Kelp Otter " + Repeat("─", w - 13) + "┐");
  std::string padded(title);
  padded.append(static_cast<size_t>(w - 2 - n), ' ');
  std::string middle =
      Styled(color, "blue", "│ ") + Styled(color, "white", padded) + Styled(color, "blue", " │");
  std::string bottom = Styled(color, "blue", "└" + Repeat("─", w) + "┘");
  return top + "\n" + middle + "\n" + bottom;
}

std::string SyncMetricLine(std::string_view icon, std::string_view label, std::string_view value,
                           bool color) {
  std::string head(icon);
  head.push_back(' ');
  head.append(label);
  return Muted(color, head) + " " + Success(color, value);
}

std::optional<std::string> ParseSyncProgressLine(std::string_view message,
                                                 std::string_view label) {
  auto counter = TrailingProgressCounter(message);
  if (!counter) return std::nullopt;
  std::string text;
  for (char c : base::TrimSpace(*counter)) {
    if (c == '|') {
      text += "•";
    } else {
      text.push_back(c);
    }
  }
  std::vector<std::string_view> words;
  std::string_view rest = text;
  while (true) {
    size_t start = rest.find_first_not_of(" \t\n\r\v\f");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    size_t end = rest.find_first_of(" \t\n\r\v\f");
    words.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  std::string joined;
  for (auto word : words) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(word);
  }
  return std::string(label) + "... " + joined;
}

std::string FormatIntWithCommas(int64_t n) { return base::GroupThousands(n); }

std::string FormatSyncElapsed(std::chrono::nanoseconds elapsed) {
  constexpr int64_t kTenth = 100'000'000;
  int64_t ns = std::max<int64_t>(elapsed.count(), 0);
  int64_t tenths = ns / kTenth + ((ns % kTenth) * 2 >= kTenth ? 1 : 0);  // halves round up
  if (tenths == 0) return "0s";
  if (tenths < 10) return std::to_string(tenths * 100) + "ms";
  int64_t secs = tenths / 10, fraction = tenths % 10;
  int64_t h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
  std::string out;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(s);
  if (fraction != 0) out += "." + std::to_string(fraction);
  out += "s";
  return out;
}

std::string SyncPanelLines(SyncProgressState& state, std::string_view message, bool color,
                           std::chrono::nanoseconds elapsed) {
  std::string out;
  for (const auto& runner : kRunnerStatuses) {
    if (message.starts_with(runner.prefix)) {
      AppendStatus(state, out, runner.status, color);
      return out;
    }
  }
  switch (texts::ClassifyEngineMessage(message)) {
    case texts::EngineMessage::kOther:
      break;
    case texts::EngineMessage::kComparingRowCounts:
      AppendStatus(state, out, "Comparing row counts...", color);
      break;
    case texts::EngineMessage::kCountingLeftRows:
      AppendStatus(state, out, "Counting left rows...", color);
      break;
    case texts::EngineMessage::kCountingRightRows:
      AppendStatus(state, out, "Counting right rows...", color);
      break;
    case texts::EngineMessage::kRowCountsLoaded: {
      auto counts = texts::ParseSyncCounts(message);
      if (!counts) break;
      out += SyncMetricLine("•", "Rows in scope:",
                            FormatIntWithCommas(counts->left) + " (left) " +
                                FormatIntWithCommas(counts->right) + " (right)",
                            color);
      out.push_back('\n');
      if (!base::TrimSpace(state.key).empty()) {
        out += SyncMetricLine("•", "Key:", state.key, color);
        out.push_back('\n');
      }
      break;
    }
    case texts::EngineMessage::kStreaming:
      AppendProgress(state, out, message, "Scanning rows", color);
      break;
    case texts::EngineMessage::kInventory:
      AppendProgress(state, out, message, "Building left-side row signature inventory", color);
      break;
    case texts::EngineMessage::kScan:
      AppendProgress(state, out, message, "Scanning right rows for inserts", color);
      break;
    case texts::EngineMessage::kNoKeyStart:
      AppendStatus(state, out, "Running insert-only sync without keys.", color);
      break;
    case texts::EngineMessage::kSyncPlan: {
      auto plan = texts::ParseSyncPlan(message);
      if (!plan) break;
      if (!state.planning_printed) {
        out += "\n" + Muted(color, "Planning...") + "\n\n";
        state.planning_printed = true;
      }
      out += Success(color, "+ INSERT " + FormatIntWithCommas(plan->inserts) +
                                " row(s) missing from left");
      out.push_back('\n');
      out += Warn(color, "~ UPDATE " + FormatIntWithCommas(plan->updates) +
                             " row(s) with changed values");
      out.push_back('\n');
      std::string del = "- DELETE " + FormatIntWithCommas(plan->deletes) + " row(s)";
      if (!state.delete_missing) del += " (--delete-missing not set)";
      out += Failure(color, del);
      out.push_back('\n');
      break;
    }
    case texts::EngineMessage::kFlushing:
      if (!state.applying_printed) {
        int64_t size =
            state.write_batch_size < 1 ? config::kDefaultWriteBatchSize : state.write_batch_size;
        out += "\n" + Muted(color, "Applying in batches of " + std::to_string(size) + "...") +
               "\n\n";
        state.applying_printed = true;
      }
      break;
    case texts::EngineMessage::kFlushComplete: {
      auto batch = texts::ParseAppliedProgress(message);
      if (!batch) break;
      ++state.batch_count;
      out += Success(color, "✓ Batch " + std::to_string(state.batch_count) +
                                " complete: " + FormatIntWithCommas(batch->done) + "/" +
                                FormatIntWithCommas(batch->total) + " statements");
      out.push_back('\n');
      break;
    }
    case texts::EngineMessage::kInexact:
      // Each one is a value the sync will not write: shown as it comes.
      out += Failure(color, "! " + std::string(message));
      out.push_back('\n');
      break;
    case texts::EngineMessage::kSyncApplied: {
      auto applied = texts::ParseSyncApplied(message);
      if (!applied) break;
      out += "\n" +
             Success(color, "✓ Sync complete. " + FormatIntWithCommas(applied->inserts) +
                                " inserted " + FormatIntWithCommas(applied->updates) +
                                " updated " + FormatIntWithCommas(applied->deletes) +
                                " deleted") +
             "\n";
      out += Muted(color, "Elapsed: " + FormatSyncElapsed(elapsed));
      out.push_back('\n');
      break;
    }
  }
  return out;
}

void ProgressReporter::ConfigureSync(const config::SyncConfig& cfg) {
  if (writer_ == nullptr || mode_ != config::Mode::kSync || !terminal_) return;
  base::MutexLock lock(mu_);
  (void)writer_->Write(ConfigureSyncPanel(sync_state_, cfg, color_));
}

// Called by Report with the formatted message; the lock keeps the lines of
// one message together.
void ProgressReporter::ReportSyncMessage(const std::string& message) {
  base::MutexLock lock(mu_);
  std::string lines =
      SyncPanelLines(sync_state_, message, color_, animation_.clock().Now() - started_at_);
  if (!lines.empty()) (void)writer_->Write(lines);  // progress never fails a run
}

}  // namespace kelpotter::app
