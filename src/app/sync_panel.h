// The sync panel: what a sync shows on a console in place of plain progress
// lines. A header box names the run; after it, every recognised progress
// message of the sync runner and the sync engine appends short lines
// (connection steps, rows in scope, the plan, the batches, the tally) and
// every other message is dropped. Nothing is ever redrawn.
//
// The engine's messages are told apart and read back with the texts and
// patterns of syncer/progress_texts.h, the same place the engine takes them
// from. Widths are counted in characters, never in bytes.
//
// The functions here only build text; the progress reporter owns the state
// (under its mutex) and writes what they return.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/options.h"

namespace kelpotter::app {

// The sync runner's progress messages. The panel knows the four connection
// messages by their leading words and drops the rest, so the texts the
// runner reports and the words the panel looks for stand together here.
inline constexpr std::string_view kSyncPreflightStart =
    "running sync preflight to enforce write/delete guardrails";
inline constexpr std::string_view kSyncPreflightPassed =
    "sync preflight passed: %d writes planned | %d deletes planned";
inline constexpr std::string_view kConnectingLeft = "connecting left datasource (%s)";
inline constexpr std::string_view kConnectedLeft = "connected left datasource";
inline constexpr std::string_view kConnectingRight = "connecting right datasource (%s)";
inline constexpr std::string_view kConnectedRight = "connected right datasource";
inline constexpr std::string_view kWroteBackup = "wrote backup export to %s";

inline constexpr std::string_view kPrefixConnectingLeft = "connecting left datasource";
inline constexpr std::string_view kPrefixConnectingRight = "connecting right datasource";
inline constexpr std::string_view kPrefixConnectedLeft = "connected left datasource";
inline constexpr std::string_view kPrefixConnectedRight = "connected right datasource";
static_assert(kConnectingLeft.starts_with(kPrefixConnectingLeft));
static_assert(kConnectingRight.starts_with(kPrefixConnectingRight));
static_assert(kConnectedLeft.starts_with(kPrefixConnectedLeft));
static_assert(kConnectedRight.starts_with(kPrefixConnectedRight));

struct SyncProgressState {
  bool configured = false;
  bool header_printed = false;
  bool status_printed = false;    // the first status line is preceded by an empty line
  bool planning_printed = false;  // "Planning..."
  bool applying_printed = false;  // "Applying in batches of %d..."
  int64_t batch_count = 0;
  std::string table;
  std::string left_driver;
  std::string right_driver;
  std::string where;
  std::string key;
  bool apply = false;
  bool delete_missing = false;
  std::string replace_on_conflict;
  int64_t write_batch_size = 0;
};

// The table the title names: Table when not blank; else the left name when
// both names are equal ignoring case and surrounding spaces; else
// "left → right".
std::string SyncTableShown(const config::SyncConfig& cfg);

// Fills the state from the record and returns the header: the box, the
// filter line and the replace-on-conflict warning, each line ended.
std::string ConfigureSyncPanel(SyncProgressState& state, const config::SyncConfig& cfg,
                               bool color);

// The three lines of the header box joined by "\n", no final newline; each
// line is as wide as the title plus four characters, at least 20.
std::string SyncPanel(std::string_view title, bool color);

// "<icon> <label>" muted, a space, the value in green.
std::string SyncMetricLine(std::string_view icon, std::string_view label, std::string_view value,
                           bool color);

// "<label>... <counter>" for a message that ends with a progress counter
// ("|" shown as "•", spacing collapsed); nothing without one.
std::optional<std::string> ParseSyncProgressLine(std::string_view message,
                                                 std::string_view label);

// Grouped by threes with ",": 1234567 gives 1,234,567, -1234 gives -1,234.
std::string FormatIntWithCommas(int64_t n);

// The elapsed time rounded to the nearest 100 ms: "0s", "900ms", "2s",
// "12.3s", "1m2.5s", "1h0m0.1s".
std::string FormatSyncElapsed(std::chrono::nanoseconds elapsed);

// The panel lines for one formatted progress message (empty when the
// message is not the panel's or its figures do not read), updating the
// state. elapsed is the time since the run began, shown with the tally.
std::string SyncPanelLines(SyncProgressState& state, std::string_view message, bool color,
                           std::chrono::nanoseconds elapsed);

}  // namespace kelpotter::app
