/*
 * Pins the exact console text of the full update view and of the short notice. Available() builds
 * the base record, the tests change a few of its fields, and the rendered string is compared
 * whole, so a moved line, blank or border dash fails. Styled output goes through StripCodes and
 * must then equal the unstyled text. The last test sends control and direction characters through
 * both views and expects them spelled out.
 */
#include "output/update_view.h"

#include <gtest/gtest.h>

namespace kelpotter::output {
namespace {

std::string StripCodes(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b') {
      i = s.find('m', i);
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

size_t Count(std::string_view s, std::string_view piece) {
  size_t n = 0;
  for (size_t at = s.find(piece); at != std::string_view::npos; at = s.find(piece, at + 1)) ++n;
  return n;
}

// 2026-12-14 15:04:05 in a zone one hour east of UTC.
base::Instant CheckedAt(std::string zone) {
  base::Instant t;
  t.seconds = 1797257045;  // 2026-12-14T14:04:05Z
  // Seconds east of UTC. The view shows the wall clock of this offset, 14:04:05 plus 3600 seconds,
  // hence 15:04:05 in the expected lines.
  t.offset = 3600;
  t.zone = std::move(zone);
  return t;
}

// Both URLs stay empty, so the views of this record have no Download and no Release notes line
// until a test sets them.
UpdateFacts Available() {
  UpdateFacts r;
  r.CurrentVersion = "1.0.4";
  r.LatestVersion = "1.0.5";
  r.Notes = "Faster compares on wide tables.";
  r.CheckedAt = CheckedAt("CET");
  r.UpdateAvailable = true;
  return r;
}

TEST(UpdateViewTest, FullViewWithUpdate) {
  EXPECT_EQ(RenderUpdateTerminal(false, Available()),
            "┌─ Update Check ─────────┐\n"
            "│ Update available 1.0.5 │\n"
            "└────────────────────────┘\n"
            "• Current 1.0.4\n"
            "• Latest 1.0.5\n"
            "• Checked 2026-12-14 15:04:05 CET\n"
            "\n"
            "✓ A newer release is ready.\n"
            "Faster compares on wide tables.\n");

  UpdateFacts r = Available();
  r.DownloadURL = "https://h/win";
  r.NotesURL = "https://h/notes";
  r.CheckedAt = CheckedAt("");  // read back with an offset that is not local
  // Notes of blanks alone count as none: the text ends after the verdict, without an empty line.
  r.Notes = "   ";
  EXPECT_EQ(RenderUpdateTerminal(false, r),
            "┌─ Update Check ─────────┐\n"
            "│ Update available 1.0.5 │\n"
            "└────────────────────────┘\n"
            "• Current 1.0.4\n"
            "• Latest 1.0.5\n"
            "• Download https://h/win\n"
            "• Release notes https://h/notes\n"
            "• Checked 2026-12-14 15:04:05 +0100\n"
            "\n"
            "✓ A newer release is ready.\n");
}

TEST(UpdateViewTest, FullViewUpToDate) {
  UpdateFacts r = Available();
  // The notes are still set, yet the expected text has none: the up-to-date branch leaves them
  // out.
  r.UpdateAvailable = false;
  // An empty latest version keeps its line, with the space before the missing value. The panel's
  // width now comes from its title: 12 characters plus 10 give 22, more than the body's 13 plus 4.
  r.LatestVersion = "";
  r.CheckedAt.reset();
  EXPECT_EQ(RenderUpdateTerminal(false, r),
            "┌─ Update Check ─────┐\n"
            "│ Version 1.0.4      │\n"
            "└────────────────────┘\n"
            "• Current 1.0.4\n"
            "• Latest \n"
            "\n"
            "✓ You are up to date.\n");
}

TEST(UpdateViewTest, Notice) {
  UpdateFacts r = Available();
  r.Notes = "";
  EXPECT_EQ(RenderUpdateNoticeTerminal(false, r),
            "┌─ Update Available ─────┐\n"
            "│ 1.0.5 ready to install │\n"
            "└────────────────────────┘\n"
            "• Current 1.0.4\n"
            "✓ Run kelp-otter version --check for full details.\n");
  r.DownloadURL = "https://h/win";
  // Outer blanks and the final line break are trimmed, so the notes take one line and leave no gap
  // before the closing hint.
  r.Notes = "  Faster.\n";
  r.UpdateAvailable = false;  // not looked at
  EXPECT_EQ(RenderUpdateNoticeTerminal(false, r),
            "┌─ Update Available ─────┐\n"
            "│ 1.0.5 ready to install │\n"
            "└────────────────────────┘\n"
            "• Current 1.0.4\n"
            "• Download https://h/win\n"
            "Faster.\n"
            "✓ Run kelp-otter version --check for full details.\n");
}

TEST(UpdateViewTest, StyledViewsDifferOnlyByCodes) {
  UpdateFacts r = Available();
  r.DownloadURL = "https://h/win";
  r.Notes = "Line one.\nLine two.";
  for (bool available : {true, false}) {
    r.UpdateAvailable = available;
    std::string plain = RenderUpdateTerminal(false, r);
    std::string styled = RenderUpdateTerminal(true, r);
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);
    EXPECT_NE(styled.find('\x1b'), std::string::npos);
    EXPECT_EQ(StripCodes(styled), plain);
    std::string notice_plain = RenderUpdateNoticeTerminal(false, r);
    EXPECT_EQ(notice_plain.find('\x1b'), std::string::npos);
    EXPECT_EQ(StripCodes(RenderUpdateNoticeTerminal(true, r)), notice_plain);
  }
  // The loop ends with false, and both checks below need the verdict of an available update.
  r.UpdateAvailable = true;
  // Notes of several lines: one colour span, the line break inside it.
  EXPECT_NE(RenderUpdateTerminal(true, r).find("\x1b[38;5;248mLine one.\nLine two.\x1b[0m\n"),
            std::string::npos);
  EXPECT_EQ(Count(RenderUpdateTerminal(true, r), "\x1b[38;5;78m✓ A newer release is ready.\x1b[0m"),
            1u);
}

// The manifest comes from the network: its notes and version reach the
// console with their control and direction characters escaped, line breaks
// of the notes kept, in both views and with or without colours.
TEST(UpdateViewTest, ManifestTextsAreEscapedForTheConsole) {
  UpdateFacts r = Available();
  r.LatestVersion = "1.0.5\x1b]0;owned\x07";
  r.Notes = "Faster \x1b[2Jcompares\non wide\xe2\x80\xae tables.";
  for (bool styled : {false, true}) {
    SCOPED_TRACE(styled);
    for (const std::string& view : {RenderUpdateTerminal(styled, r),
                                    RenderUpdateNoticeTerminal(styled, r)}) {
      // Only real escape bytes are cut here. An escaped one is by now a backslash followed by x1b,
      // so it stays in the text and the searches below can find it.
      const std::string plain = StripCodes(view);
      EXPECT_NE(plain.find("Faster \\x1b[2Jcompares\non wide\\u202e tables."),
                std::string::npos)
          << view;
      EXPECT_NE(plain.find("1.0.5\\x1b]0;owned\\x07"), std::string::npos) << view;
      EXPECT_EQ(plain.find('\x07'), std::string::npos) << view;
      EXPECT_EQ(plain.find("\xe2\x80\xae"), std::string::npos) << view;
      // In a styled view the theme's own codes hold this byte, so its absence can be asked only of
      // the plain one.
      if (!styled) {
        EXPECT_EQ(view.find('\x1b'), std::string::npos) << view;
      }
    }
  }
}

}  // namespace
}  // namespace kelpotter::output
