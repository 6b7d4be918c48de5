/*
 * Draws a batch run's live console block, one line for each running job, above which every
 * finished job leaves a lasting line. A job's output goes through AnimatedJobWriter, which cuts it
 * into lines and hands each to UpdateJob. BatchAnimator keeps the jobs and the height of the drawn
 * block under mu_, and every change erases the old block before drawing the new one. Methods
 * ending in Locked expect mu_ to be held already. PrefixedWriter needs no animator: it puts a
 * prefix before each line as it passes.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "app/progress.h"
#include "base/strings.h"
#include "batch/batch.h"
#include "batch/internal.h"
#include "output/terminal.h"

namespace kelpotter::batch {
namespace {

constexpr std::string_view kTag = "\x1b[1;36m[kelp-otter]\x1b[0m";
constexpr std::string_view kPlainTag = "[kelp-otter] ";

// Counts runes, not bytes, so accented names still line up. "ok" at width 5 gains three spaces;
// longer text is returned uncut.
std::string PadRight(std::string_view text, size_t width) {
  std::string out(text);
  size_t n = base::RuneCount(text);
  if (n < width) out.append(width - n, ' ');
  return out;
}

// Job names and their messages are shown escaped: a name is the run
// file's text and a message may quote table data, and either would
// otherwise act on the console between the animator's own codes.
std::string Shown(std::string_view text) { return output::EscapeForTerminal(text, false); }

}  // namespace

std::string FormatElapsed(std::chrono::nanoseconds elapsed) {
  return app::FormatElapsed(elapsed, app::ElapsedStyle::kPadded);
}

// The line position outlives the call: "a\nb" gets two prefixes, and a following "c\n" gets none
// because it continues the line of "b". The lock covers the whole text, so no other holder of the
// same state can write between a prefix and its line.
kelpotter::Result<void> PrefixedWriter::Write(std::string_view text) {
  base::MutexLock lock(state_.mu);
  while (!text.empty()) {
    if (state_.at_line_start) {
      KO_TRY(target_.Write(prefix_));
      state_.at_line_start = false;
    }
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return target_.Write(text);
    KO_TRY(target_.Write(text.substr(0, nl + 1)));
    state_.at_line_start = true;
    text.remove_prefix(nl + 1);
  }
  return {};
}

// Text without a newline stays in buffer_ until a later newline or a call to flush.
kelpotter::Result<void> AnimatedJobWriter::Write(std::string_view text) {
  for (char c : text) {
    if (c == '\n') {
      flush();
    } else {
      buffer_ += c;
    }
  }
  return {};
}

void AnimatedJobWriter::flush() {
  std::string line = std::move(buffer_);
  // A moved-from string has no guaranteed content, so it is emptied before the next line is
  // collected.
  buffer_.clear();
  if (animator_ == nullptr) return;
  std::string_view text = base::TrimSpace(line);
  // RenderLocked draws its own tag, so the one in the message would appear twice.
  if (text.size() >= kPlainTag.size() && text.starts_with(kPlainTag)) {
    text.remove_prefix(kPlainTag.size());
  }
  if (!text.empty()) animator_->UpdateJob(name_, text);
}

BatchAnimator::BatchAnimator(base::Writer& target, app::AnimationClock* clock)
    : target_(target), animation_(clock) {
  // Both callbacks lock mu_ themselves, so stopping the animation with mu_ held could deadlock.
  animation_.Start(
      [this] {
        base::MutexLock lock(mu_);
        ++frame_index_;
        RenderLocked();
      },
      [this] {
        base::MutexLock lock(mu_);
        ClearRenderedLocked();
      });
}

BatchAnimator::~BatchAnimator() { Close(); }

void BatchAnimator::put(std::string_view text) { (void)target_.Write(text); }

std::string BatchAnimator::SinceText(const ActiveJob& job) {
  if (!job.started_at) return FormatElapsed(std::chrono::nanoseconds(0));
  return FormatElapsed(animation_.clock().Now() - *job.started_at);
}

void BatchAnimator::StartJob(const std::string& name, std::string_view mode) {
  base::MutexLock lock(mu_);
  active_[name] = ActiveJob{"starting " + std::string(mode), animation_.clock().Now()};
  RenderLocked();
}

// Updates must come before FinishJob: a late one would add the job again, with a new start time.
void BatchAnimator::UpdateJob(const std::string& name, std::string_view message) {
  base::MutexLock lock(mu_);
  ActiveJob& job = active_[name];
  if (!job.started_at) job.started_at = animation_.clock().Now();
  job.message = std::string(message);
  RenderLocked();
}

void BatchAnimator::FinishJob(const std::string& name, std::string_view status,
                              std::string_view text) {
  base::MutexLock lock(mu_);
  ActiveJob job;
  if (auto it = active_.find(name); it != active_.end()) {
    job = std::move(it->second);
    active_.erase(it);
  }
  // The block goes first, so the lasting line takes its place and the remaining jobs are redrawn
  // below. A name that was never started still gets its line, with zero elapsed time.
  ClearRenderedLocked();
  std::string_view face = status == "failed" ? "(>_<)" : "(^_^)";
  std::string elapsed = SinceText(job);
  std::string status_col = PadRight(status, 5);
  const std::string shown_name = Shown(name);
  if (!base::TrimSpace(text).empty()) {
    std::string name_col = PadRight(shown_name, 24);
    // Measured on the text without colour codes, which take no columns. Status "ok" and a short
    // name reserve 13 + 6 + 6 + 25 = 50, plus 3 and the length of the elapsed text.
    int reserved = static_cast<int>(
        fmt::format("[kelp-otter] {} {} {} ", face, status_col, name_col).size() +
        fmt::format(" ({})", elapsed).size());
    // Escaping comes before cutting because it lengthens text: one escape byte becomes the four
    // characters \x1b.
    std::string shown = app::TruncateStatusMessage(Shown(text), app::TerminalWidth(), reserved);
    put(fmt::format("{} \x1b[1;33m{}\x1b[0m {} {} {} \x1b[2m({})\x1b[0m\n", kTag, face,
                    status_col, name_col, shown, elapsed));
  } else {
    put(fmt::format("{} \x1b[1;33m{}\x1b[0m {} {} \x1b[2m({})\x1b[0m\n", kTag, face, status_col,
                    shown_name, elapsed));
  }
  RenderLocked();
}

void BatchAnimator::RenderLocked() {
  ClearRenderedLocked();
  if (active_.empty()) return;
  std::string_view face = app::AnimationFace(frame_index_);
  // std::map keeps the names in ascending byte order.
  size_t width = 0;
  for (const auto& [name, _] : active_) width = std::max(width, Shown(name).size());
  // One more for the colon added to each name.
  width += 1;
  std::string frame;
  int lines = 0;
  for (const auto& [name, job] : active_) {
    std::string elapsed = SinceText(job);
    std::string name_col = PadRight(Shown(name) + ":", width);
    int reserved = static_cast<int>(fmt::format("[kelp-otter] {} {} ", face, name_col).size() +
                                    fmt::format(" ({})", elapsed).size());
    std::string shown =
        app::TruncateStatusMessage(Shown(job.message), app::TerminalWidth(), reserved);
    // No newline follows the last line: ClearRenderedLocked counts on the cursor resting there.
    if (lines > 0) frame += '\n';
    frame += fmt::format("{} \x1b[1;33m{}\x1b[0m {} {} \x1b[2m({})\x1b[0m", kTag, face, name_col,
                         shown, elapsed);
    ++lines;
  }
  put(frame);
  rendered_lines_ = lines;
}

void BatchAnimator::ClearRenderedLocked() {
  int n = rendered_lines_;
  if (n == 0) return;
  // For three lines the cursor goes up two, erases and steps down through the block, then goes up
  // two again. A single line needs only the carriage return, since terminals read a move of 0 as
  // 1.
  std::string up = n == 1 ? std::string("\r") : fmt::format("\x1b[{}A\r", n - 1);
  std::string out = up;
  for (int i = 0; i < n; ++i) {
    out += "\x1b[2K";
    if (i + 1 < n) out += "\x1b[1B\r";
  }
  out += up;
  put(out);
  rendered_lines_ = 0;
}

// The callback runs with mu_ held, so it must not call the animator, and it should end its output
// with a newline or the block starts on the same line.
void BatchAnimator::Aside(const std::function<void()>& write) {
  base::MutexLock lock(mu_);
  ClearRenderedLocked();
  write();
  RenderLocked();
}

void BatchAnimator::Close() { animation_.Stop(); }

}  // namespace kelpotter::batch
