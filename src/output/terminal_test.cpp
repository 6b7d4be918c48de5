/*
 * Checks the colour codes, the styling and the console test against real descriptors: a
 * pseudo-terminal, a pipe, a temporary file and the null device. Pty and Pipe own their
 * descriptors and close them at the end of the scope. Tests of the console check set NO_COLOR and
 * TERM themselves, so the result does not hang on the shell that started them.
 */
#include "base/testing/scoped_env.h"
#include "output/terminal.h"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

namespace kelpotter::output {
namespace {

using base::testing::ScopedEnv;

// Both ends of a pseudo-terminal; the slave end stands for a console.
struct Pty {
  // A failed openpty leaves master at -1 and slave null; the tests therefore assert on slave
  // before they use it.
  Pty() {
    int master_fd = -1, slave_fd = -1;
    if (openpty(&master_fd, &slave_fd, nullptr, nullptr, nullptr) != 0) return;
    master = master_fd;
    slave = fdopen(slave_fd, "w");
  }
  // The slave descriptor belongs to the stream and is closed through it; the master is a bare
  // descriptor and needs close.
  ~Pty() {
    if (slave != nullptr) std::fclose(slave);
    if (master >= 0) close(master);
  }
  int master = -1;
  std::FILE* slave = nullptr;
};

// Works like Pty: the write end is owned by its stream, the read end is a bare descriptor, and a
// null write tells of a failed setup.
struct Pipe {
  Pipe() {
    int fds[2];
    if (pipe(fds) != 0) return;
    read_fd = fds[0];
    write = fdopen(fds[1], "w");
  }
  ~Pipe() {
    if (write != nullptr) std::fclose(write);
    if (read_fd >= 0) close(read_fd);
  }
  int read_fd = -1;
  std::FILE* write = nullptr;
};

TEST(TerminalTest, ANSICodesAreFreshCopies) {
  auto codes = ANSICodes();
  const std::map<std::string, std::string> want = {
      {"reset", "\x1b[0m"},        {"dim", "\x1b[2m"},           {"bold", "\x1b[1m"},
      {"blue", "\x1b[38;5;75m"},   {"green", "\x1b[38;5;78m"},   {"yellow", "\x1b[38;5;221m"},
      {"red", "\x1b[38;5;203m"},   {"white", "\x1b[38;5;255m"},  {"muted", "\x1b[38;5;248m"},
  };
  EXPECT_EQ(codes, want);
  // One entry is changed and one removed, so a map shared between calls would show up in the next
  // comparison.
  codes["red"] = "changed";
  codes.erase("bold");
  EXPECT_EQ(ANSICodes(), want);
}

TEST(TerminalTest, ANSIStyleEnabledWrapsEvenEmptyText) {
  EXPECT_EQ(ANSIStyleEnabled(true, "\x1b[1m", "hi"), "\x1b[1mhi\x1b[0m");
  // The empty text still gets code and reset here; leaving it bare is the theme's rule, not this
  // function's.
  EXPECT_EQ(ANSIStyleEnabled(true, "\x1b[1m", ""), "\x1b[1m\x1b[0m");
  EXPECT_EQ(ANSIStyleEnabled(false, "\x1b[1m", "hi"), "hi");
  EXPECT_EQ(ANSIStyleEnabled(false, "\x1b[1m", ""), "");
}

TEST(TerminalTest, ColourOnlyOnAConsole) {
  ScopedEnv no_color("NO_COLOR", nullptr);
  ScopedEnv term("TERM", "xterm-256color");
  Pty pty;
  ASSERT_NE(pty.slave, nullptr) << "openpty failed";
  Pipe pipe;
  ASSERT_NE(pipe.write, nullptr);
  std::FILE* regular = std::tmpfile();
  ASSERT_NE(regular, nullptr);
  std::FILE* null_device = std::fopen("/dev/null", "w");  // a character device, but no console
  ASSERT_NE(null_device, nullptr);

  // Each refused stream stops at a different step: the pipe and the regular file at the device
  // type, the null device at the platform check, nullptr at the first line.
  EXPECT_TRUE(SupportsANSIFile(pty.slave));
  EXPECT_FALSE(SupportsANSIFile(pipe.write));
  EXPECT_FALSE(SupportsANSIFile(regular));
  EXPECT_FALSE(SupportsANSIFile(null_device));
  EXPECT_FALSE(SupportsANSIFile(nullptr));

  base::FileWriter console(pty.slave), piped(pipe.write), no_file(nullptr);
  base::StringWriter buffer;
  EXPECT_TRUE(SupportsANSIWriter(&console));
  EXPECT_FALSE(SupportsANSIWriter(&piped));
  EXPECT_FALSE(SupportsANSIWriter(&no_file));
  EXPECT_FALSE(SupportsANSIWriter(&buffer));
  EXPECT_FALSE(SupportsANSIWriter(nullptr));

  // These two have no owner object, unlike the pseudo-terminal and the pipe.
  std::fclose(regular);
  std::fclose(null_device);
}

TEST(TerminalTest, EnvironmentSwitchesColourOff) {
  Pty pty;
  ASSERT_NE(pty.slave, nullptr) << "openpty failed";
  struct Case {
    const char* no_color;  // nullptr: unset
    const char* term;
    bool want;
  };
  const Case cases[] = {
      {nullptr, "xterm", true},
      {nullptr, nullptr, true},  // an unset TERM passes
      {nullptr, "", true},
      {"", "xterm", true},       // an empty NO_COLOR does not count
      {" ", "xterm", false},     // any other value does, white space too
      {"1", "xterm", false},
      {nullptr, "dumb", false},
      {nullptr, " DuMb\t", false},
      {nullptr, "dumber", true},
  };
  // One pseudo-terminal serves all cases, so the environment alone decides the outcome.
  for (const auto& c : cases) {
    ScopedEnv no_color("NO_COLOR", c.no_color);
    ScopedEnv term("TERM", c.term);
    EXPECT_EQ(SupportsANSIFile(pty.slave), c.want)
        << "NO_COLOR=" << (c.no_color ? c.no_color : "<unset>")
        << " TERM=" << (c.term ? c.term : "<unset>");
  }
}

TEST(TerminalTest, ClosedDescriptorIsNoConsole) {
  ScopedEnv no_color("NO_COLOR", nullptr);
  ScopedEnv term("TERM", "xterm");
  Pty pty;
  ASSERT_NE(pty.slave, nullptr);
  // The stream stays open while its descriptor is gone: its status cannot
  // be read.
  int fd = fileno(pty.slave);
  // The duplicate keeps the terminal reachable under a second number. Without it the descriptor
  // could not be put back below.
  int saved = dup(fd);
  close(fd);
  EXPECT_FALSE(SupportsANSIFile(pty.slave));
  dup2(saved, fd);
  close(saved);
  // With the old number restored, the same stream passes again, and the destructor closes a valid
  // descriptor.
  EXPECT_TRUE(SupportsANSIFile(pty.slave));
}

}  // namespace
}  // namespace kelpotter::output
