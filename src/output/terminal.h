// Console codes and the test whether a stream is a console that accepts
// them. Shared by the progress display, the command views, the version
// command and the batch runner.
//
// Thread safety: every function may be called from several threads.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include "base/writer.h"

namespace kelpotter::output {

// The text with every control character written as a visible escape
// ("\x1b", "\r", "\u009b"), for table data and the operator's own names
// shown on a console: a stored escape sequence would otherwise reach the
// terminal and act there (move the cursor, rewrite a line, set a title).
// The direction controls (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066
// to U+2069) are escaped as well ("\u202e"): they would reorder what is
// shown around them. With keep_line_breaks, line breaks and tabs stay as
// they are (a whole report); without, they are escaped too (one value on
// one line). Other text, backslashes included, is unchanged. Applied to
// data only, never to text that holds the program's own colour codes.
std::string EscapeForTerminal(std::string_view text, bool keep_line_breaks);

// Whether the stream is a console (a terminal of any kind, TERM=dumb too):
// the place where data must reach the screen escaped.
bool IsTerminalFile(std::FILE* file);

// The palette of every console text, each code written once: the views'
// 256-colour theme, and the bold 16-colour codes and line erase of the
// progress status line.
inline constexpr std::string_view kANSIReset = "\x1b[0m";
inline constexpr std::string_view kANSIDim = "\x1b[2m";
inline constexpr std::string_view kANSIBold = "\x1b[1m";
inline constexpr std::string_view kANSIBlue = "\x1b[38;5;75m";
inline constexpr std::string_view kANSIGreen = "\x1b[38;5;78m";
inline constexpr std::string_view kANSIYellow = "\x1b[38;5;221m";
inline constexpr std::string_view kANSIRed = "\x1b[38;5;203m";
inline constexpr std::string_view kANSIWhite = "\x1b[38;5;255m";
inline constexpr std::string_view kANSIMuted = "\x1b[38;5;248m";
inline constexpr std::string_view kANSIBoldCyan = "\x1b[1;36m";
inline constexpr std::string_view kANSIBoldYellow = "\x1b[1;33m";
inline constexpr std::string_view kANSIBoldGreen = "\x1b[1;32m";
inline constexpr std::string_view kANSIEraseLine = "\x1b[2K";

// The nine named codes: "reset", "dim", "bold", "blue", "green", "yellow",
// "red", "white", "muted". A new map on every call; callers may change it.
std::map<std::string, std::string> ANSICodes();

// code + text + reset when enabled (an empty text too), else the text.
std::string ANSIStyleEnabled(bool enabled, std::string_view code, std::string_view text);

// Whether escape codes may be written to the file: false for no file, when
// NO_COLOR holds anything, when TERM is "dumb", and for anything that is not
// a console (a regular file, a pipe, the null device).
bool SupportsANSIFile(std::FILE* file);
// True only for a writer that writes to an open file passing SupportsANSIFile.
bool SupportsANSIWriter(const base::Writer* writer);

}  // namespace kelpotter::output
