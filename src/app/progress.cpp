/*
 * Shows run messages as plain lines, an animated status line or the sync panel. The constructor
 * picks the form from the writer, the mode and the environment, and Report sends each formatted
 * message down that path. When animated, Report and the animation tick share the last message and
 * frame counter under one mutex, and both draw through the same locked render step. Close stops
 * the animation, whose finishing callback leaves the last message as a completed line.
 */
#include "app/progress.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/strings.h"
#include "output/terminal.h"

namespace kelpotter::app {
namespace {

// The start of every status line: back to the line's start, the line
// erased, the program's name in bold cyan.
std::string StatusLead() {
  std::string lead = "\r";
  lead.append(output::kANSIEraseLine).append(output::kANSIBoldCyan).append("[kelp-otter]");
  lead.append(output::kANSIReset).append(" ");
  return lead;
}

// "[kelp-otter] " plus a face and a space.
constexpr int kStatusPrefixWidth = 19;

// A progress counter at the end of a text; group 1 without the trailing
// whitespace. Shared with the sync panel, which reads the figures by it.
const RE2& CounterPattern() {
  // Anchored to the end of the text: "rows 12/40 done" has no counter, while "rows 12/40 | bucket
  // 3/8" yields "12/40 | bucket 3/8". The pattern is compiled once, on first use.
  static const RE2 pattern(R"(((?:\d[\d,]*/\d[\d,]*)(?:\s*\|\s*bucket\s+\d[\d,]*/\d[\d,]*)?)\s*$)");
  return pattern;
}

std::string_view Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string_view() : std::string_view(v);
}

// The byte offset after the first n code points.
size_t PrefixBytes(std::string_view s, size_t n) {
  // Steps by whole decoded characters so that a cut never splits a multi-byte one; a text shorter
  // than n gives its full length.
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < s.size(); ++i) {
    size_t size = 1;
    base::DecodeRune(s, pos, &size);
    pos += size;
  }
  return pos;
}

}  // namespace

std::optional<std::string_view> TrailingProgressCounter(std::string_view text) {
  re2::StringPiece piece;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), CounterPattern(), &piece)) {
    return std::nullopt;
  }
  // The view points into the caller's text and is valid only as long as that text is.
  return std::string_view(piece.data(), piece.size());
}

int TerminalWidth() {
  std::string_view text = base::TrimSpace(Getenv("COLUMNS"));
  // from_chars takes no leading plus, so "+120" is stripped to be read as 120. A lone "+" is left
  // in place and fails to parse, and "80x" is refused because parsing stops before the end.
  if (text.size() > 1 && text[0] == '+') text.remove_prefix(1);
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || n < 40) {
    return 100;
  }
  return static_cast<int>(std::min<int64_t>(n, INT32_MAX));
}

std::string TruncateStatusMessage(std::string_view text, int width, int reserved) {
  // A width of zero or less turns shortening off.
  if (width <= 0) return std::string(text);
  int64_t limit = std::max<int64_t>(static_cast<int64_t>(width) - reserved, 16);
  int64_t count = static_cast<int64_t>(base::RuneCount(text));
  if (count <= limit) return std::string(text);
  re2::StringPiece piece;
  if (RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), CounterPattern(), &piece)) {
    std::string_view counter(piece.data(), piece.size());
    int64_t c = static_cast<int64_t>(base::RuneCount(counter));
    // The 4 is the length of "... ", and the strict comparison leaves at least one character of
    // head. With a limit of 16 and the counter "12/40", the head gets 16 - 5 - 4 = 7 characters; a
    // counter of 12 no longer fits and the plain cut below applies.
    if (c + 4 < limit) {
      std::string out(text.substr(0, PrefixBytes(text, static_cast<size_t>(limit - c - 4))));
      out += "... ";
      out += counter;
      return out;
    }
  }
  std::string out(text.substr(0, PrefixBytes(text, static_cast<size_t>(limit - 3))));
  out += "...";
  return out;
}

std::string FormatElapsed(std::chrono::nanoseconds elapsed, ElapsedStyle style) {
  int64_t ns = std::max<int64_t>(0, elapsed.count());
  // Adding half a second before dividing rounds to nearest: 1.5 s becomes 2, while 0.4 s becomes 0
  // and is then raised to 1.
  int64_t secs = std::max<int64_t>(1, (ns + 500'000'000) / 1'000'000'000);
  // 3605 seconds split into 1, 0 and 5, shown as "1h00m05s" padded and "1h0m5s" bare.
  int64_t h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
  if (style == ElapsedStyle::kPadded) {
    if (h > 0) return fmt::format("{}h{:02}m{:02}s", h, m, s);
    if (m > 0) return fmt::format("{}m{:02}s", m, s);
    return fmt::format("{}s", s);
  }
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

void LinePrinter::Put(std::string_view text) {
  if (writer_ != nullptr) (void)writer_->Write(text);  // progress never fails a run
}

void LinePrinter::PrintLine(std::string_view text) {
  std::string line;
  // 14 is the 13 characters of the prefix plus the line break.
  line.reserve(text.size() + 14);
  line.append("[kelp-otter] ").append(text).push_back('\n');
  Put(line);
}

void LinePrinter::DrawStatus(std::string_view face, std::string_view text,
                             std::string_view elapsed) {
  using output::kANSIReset;
  // The whole line is assembled first and handed over in one write.
  std::string line = StatusLead();
  line.append(output::kANSIBoldYellow).append(face).append(kANSIReset).append(" ").append(text);
  line.append(" ").append(output::kANSIDim).append("(").append(elapsed).append(")");
  line.append(kANSIReset);
  Put(line);
}

void LinePrinter::FinishStatus(std::string_view text) {
  std::string line = StatusLead();
  line.append(output::kANSIBoldGreen).append("(^_^)").append(output::kANSIReset).append(" ");
  line.append(text).push_back('\n');
  Put(line);
}

void LinePrinter::EraseStatus() { Put("\r" + std::string(output::kANSIEraseLine)); }

bool IsTerminalWriter(const base::Writer* writer) {
  if (writer == nullptr || writer->File() == nullptr) return false;
  // A console is a terminal: the null device is a character device too.
  int fd = fileno(writer->File());
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || isatty(fd) != 1) return false;
  std::string_view term = base::TrimSpace(Getenv("TERM"));
  return !term.empty() && !base::EqualFold(term, "dumb");
}

// The flag overrides the environment variable but cannot force animation onto something that is
// not a console. An unset variable leaves animation on.
bool ShouldAnimateProgress(const base::Writer* writer, bool animate) {
  if (!IsTerminalWriter(writer)) return false;
  if (animate) return true;
  std::string v = base::TrimLower(Getenv("KELPOTTER_ANIMATE"));
  return !(v == "0" || v == "no" || v == "off" || v == "false" || v == "never");
}

// The start time is read through animation_, which therefore has to be declared before
// started_at_. The thread is started last, once everything its callbacks read has been set.
ProgressReporter::ProgressReporter(base::Writer* writer, bool animate, config::Mode mode,
                                   AnimationClock* clock)
    : writer_(writer),
      mode_(mode),
      printer_(writer),
      animation_(clock),
      started_at_(animation_.clock().Now()) {
  terminal_ = IsTerminalWriter(writer);
  bool ansi = writer != nullptr && writer->File() != nullptr &&
              output::SupportsANSIFile(writer->File());
  color_ = ansi;
  animated_ = ShouldAnimateProgress(writer, animate) && mode_ != config::Mode::kSync && ansi;
  if (animated_) {
    animation_.Start(
        [this] {
          base::MutexLock lock(mu_);
          ++frame_index_;
          RenderLocked();
        },
        [this] { FinishAnimation(); });
  }
}

ProgressReporter::~ProgressReporter() { Close(); }

// Sync on a console goes to the panel even without colour support, so that test comes first. The
// animated path redraws at once instead of waiting for the next tick.
void ProgressReporter::Report(std::string_view format, std::span<const base::FormatArg> args) {
  if (writer_ == nullptr) return;
  std::string message = base::Sprintf(format, args);
  if (mode_ == config::Mode::kSync && terminal_) {
    ReportSyncMessage(message);
  } else if (animated_) {
    base::MutexLock lock(mu_);
    last_message_ = std::move(message);
    RenderLocked();
  } else {
    printer_.PrintLine(message);
  }
}

void ProgressReporter::RenderLocked() {
  std::string_view face = AnimationFace(frame_index_);
  std::string text(base::TrimSpace(last_message_));
  if (text.empty()) text = "working";
  std::string elapsed = FormatElapsed(animation_.clock().Now() - started_at_);
  // Counts the prefix, " (", the elapsed time and ")". With "1m5s" that is 19 + 2 + 4 + 1 = 26,
  // leaving 74 characters of a width of 100.
  int reserved = kStatusPrefixWidth + 2 + static_cast<int>(elapsed.size()) + 1;
  printer_.DrawStatus(face, TruncateStatusMessage(text, TerminalWidth(), reserved), elapsed);
}

// The last line is written without mu_: the runner has stopped reporting.
void ProgressReporter::FinishAnimation() {
  std::string message;
  {
    base::MutexLock lock(mu_);
    message = std::string(base::TrimSpace(last_message_));
  }
  if (!message.empty()) {
    printer_.FinishStatus(TruncateStatusMessage(message, TerminalWidth(), kStatusPrefixWidth));
  } else {
    // With no message reported, the placeholder "working" line is wiped rather than left behind as
    // a finished status.
    printer_.EraseStatus();
  }
}

void ProgressReporter::Close() { animation_.Stop(); }

Context::WaitNotice ProgressReporter::WaitNotice() {
  if (writer_ == nullptr) return {};
  // The line is passed as an argument, not as the format, so a percent sign in it is printed as it
  // stands. The callback holds this reporter and must not outlive it.
  return [this](const std::string& line) { Reportf("%s", line); };
}

diff::ProgressFunc ProgressReporter::CompareFunc() {
  if (writer_ == nullptr) return nullptr;
  return [this](std::string_view format, std::span<const base::FormatArg> args) {
    Report(format, args);
  };
}

std::unique_ptr<ProgressReporter> NewProgressReporter(base::Writer* writer, bool animate,
                                                      config::Mode mode) {
  return std::make_unique<ProgressReporter>(writer, animate, mode);
}

}  // namespace kelpotter::app
