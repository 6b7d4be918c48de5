// The progress display of one runner call. Messages of the runner and of
// its engine arrive through Report and appear in one of three forms:
//   - plain "[kelp-otter] <message>" lines, for anything that is not a
//     colour console with TERM set (pipes, files, job writers, tests);
//   - one animated status line redrawn in place every 120 ms, on a colour
//     console (on by default there; KELPOTTER_ANIMATE=0/no/off/false/never
//     switches it off, --animate forces it on);
//   - for sync on a console, the sync panel (sync_panel.h).
//
// Thread safety: Report and Close are called from the runner's thread; the
// animation thread (animation.h) shares the last message and the frame
// counter under one mutex. Close (also run by the destructor) stops and
// joins the thread, so no thread outlives the reporter.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/animation.h"
#include "app/sync_panel.h"
#include "base/mutex.h"
#include "base/printf.h"
#include "base/thread_annotations.h"
#include "base/writer.h"
#include "config/options.h"
#include "diff/diff.h"

namespace kelpotter::app {

// The width a status line is shortened to: COLUMNS when it holds a whole
// number of 40 or more, else 100. The console itself is never asked.
int TerminalWidth();

// Shortens text to width - reserved characters (at least 16), counted in
// code points. A trailing progress counter ("12/40", "1,000/5,000 | bucket
// 3/8") survives the cut: "<head>... <counter>".
std::string TruncateStatusMessage(std::string_view text, int width, int reserved);

// The progress counter that ends a text ("12/40", "1,000/5,000 | bucket
// 3/8"), without the whitespace after it; nothing when there is none.
std::optional<std::string_view> TrailingProgressCounter(std::string_view text);

// The elapsed time rounded to the nearest second (halves up), at least one
// second, a negative time counting as none. The status line leaves out
// leading zero units and pads none ("1s", "59s", "1m0s", "1h2m3s"); the
// batch display and the run summary pad minutes and seconds below an hour
// or a minute to two digits ("1m00s", "1h02m05s").
enum class ElapsedStyle { kBare, kPadded };
std::string FormatElapsed(std::chrono::nanoseconds elapsed,
                          ElapsedStyle style = ElapsedStyle::kBare);

// Writes the lines of the display. Knows whether its stream can be redrawn
// in place (a smart terminal) or only appended to, like Ninja's line
// printer, so the reporter only decides what to say.
class LinePrinter {
 public:
  explicit LinePrinter(base::Writer* writer) : writer_(writer) {}
  // "[kelp-otter] <text>\n"
  void PrintLine(std::string_view text);
  // The status line, replacing whatever the line held; no line break.
  void DrawStatus(std::string_view face, std::string_view text, std::string_view elapsed);
  // The last status as a finished line with the green face.
  void FinishStatus(std::string_view text);
  void EraseStatus();

 private:
  void Put(std::string_view text);
  base::Writer* writer_;
};

class ProgressReporter {
 public:
  // writer may be null: the reporter then shows nothing and hands the
  // engines no callback. mode is the runner's. clock: null for the system
  // clock; a test's clock must outlive the reporter.
  ProgressReporter(base::Writer* writer, bool animate, config::Mode mode,
                   AnimationClock* clock = nullptr);
  ~ProgressReporter();
  ProgressReporter(const ProgressReporter&) = delete;
  ProgressReporter& operator=(const ProgressReporter&) = delete;

  void Report(std::string_view format, std::span<const base::FormatArg> args);
  template <typename... Args>
  void Reportf(std::string_view format, Args&&... args) {
    const base::FormatArg list[] = {base::FormatArg(std::forward<Args>(args))...,
                                    base::FormatArg(false)};
    Report(format, std::span<const base::FormatArg>(list, sizeof...(Args)));
  }

  // Stops the animation after drawing its last line; does nothing when not
  // animated. Safe to call more than once.
  void Close();

  // Report bound to this reporter, or an empty function without a writer so
  // that the engine formats nothing.
  diff::ProgressFunc CompareFunc();
  // A line of a statement's wait on a lock reported as progress, from the
  // watcher's thread; empty without a writer.
  Context::WaitNotice WaitNotice();
  diff::ProgressFunc SyncFunc() { return CompareFunc(); }

  // The sync panel's header, on a console in mode "sync" only; cfg has its
  // table names resolved and is valid.
  void ConfigureSync(const config::SyncConfig& cfg);

  bool terminal() const { return terminal_; }
  bool color() const { return color_; }
  bool animated() const { return animated_; }

 private:
  void RenderLocked() KO_REQUIRES(mu_);
  void FinishAnimation() KO_EXCLUDES(mu_);
  // The sync panel's entry: shows the message or drops it.
  void ReportSyncMessage(const std::string& message);

  base::Writer* writer_;
  config::Mode mode_;
  bool terminal_ = false;
  bool color_ = false;
  bool animated_ = false;
  LinePrinter printer_;

  // Shared with the animation thread. A status line or panel lines are
  // drawn with mu_ held, so that a redraw never cuts into them.
  base::Mutex mu_;
  std::string last_message_ KO_GUARDED_BY(mu_);
  int64_t frame_index_ KO_GUARDED_BY(mu_) = 0;
  SyncProgressState sync_state_ KO_GUARDED_BY(mu_);
  // Last, so that the destructor stops the thread before the state it
  // draws goes away; started by the constructor when animated.
  Animation animation_;
  const AnimationClock::TimePoint started_at_;
};

// Whether the writer is a console for the progress display: an open file
// that is a terminal, with TERM set, not blank and not "dumb".
bool IsTerminalWriter(const base::Writer* writer);
bool ShouldAnimateProgress(const base::Writer* writer, bool animate);

std::unique_ptr<ProgressReporter> NewProgressReporter(base::Writer* writer, bool animate,
                                                      config::Mode mode);

}  // namespace kelpotter::app
