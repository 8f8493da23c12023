// The key wait of the usage screen at a real (pseudo-)terminal, and the
// interrupt key pressed during it.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <string>

#include "cli/build_stamp.h"
#include "cli/usage_text.h"
#include "expected_lines.h"
#include "pty_support.h"
#include "test_support.h"

namespace zt::test {
namespace {

// The screen as far as the prompt: what shows while the key is awaited.
std::string screen_to_prompt() {
  namespace t = cli::text;
  return "\nVARNOK v2.0 (for OS/2) - " + std::string(cli::kBuildDate) + " " +
         std::string(cli::kBuildTime) + "\n" + std::string(t::kAbout) + "\n" +
         std::string(t::kPrompt);
}

std::string whole_screen() {
  std::string s = screen_to_prompt() + std::string(cli::text::kErasePrompt);
  for (auto line : cli::text::kUsageLines) s += line;
  return s;
}

bool in_key_wait(const struct termios& t) { return (t.c_lflag & ICANON) == 0; }

std::string printable(const std::string& bytes) {
  std::string s;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f) {
      s += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      s += hex;
    }
  }
  return s;
}

TEST(KeyWaitAtTerminal, WaitsForOneWholeKeyAndPutsTheTerminalBack) {
  // A plain key, an arrow key, a function key and a two-byte character: each
  // ends the wait as one key, and nothing of it is left for the shell.
  const std::string keys[] = {"x", "\x1b[A", "\x1bOP", "\xc3\xa9", "\r"};
  for (const auto& key : keys) {
    SCOPED_TRACE("key " + printable(key));
    TempDir dir;
    PtyProcess zt({}, {dir.path(), true, ""});
    ASSERT_TRUE(zt.wait_for_output(std::string(cli::text::kPrompt)));
    ASSERT_TRUE(zt.wait_for_settings(in_key_wait));

    struct termios during = zt.settings();
    EXPECT_EQ(during.c_lflag & ECHO, 0u) << "the key must not be echoed";
    EXPECT_NE(during.c_lflag & ISIG, 0u) << "the interrupt key must still work";

    // No key yet: the command waits and shows nothing more.
    zt.read_for(milliseconds(300));
    EXPECT_TRUE(zt.running());
    EXPECT_EQ(zt.output(), screen_to_prompt());

    zt.type(key);
    PtyEnd end = zt.wait();
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.signal, 0);
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(zt.output(), whole_screen());
    EXPECT_EQ(zt.unread_input(), 0u);
    struct termios after = zt.settings();
    EXPECT_TRUE(same_settings(after, zt.initial_settings()));
    EXPECT_NE(after.c_lflag & ECHO, 0u);
    EXPECT_NE(after.c_lflag & ICANON, 0u);
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{});
  }
}

TEST(KeyWaitAtTerminal, ATerminationSignalDuringTheWaitStillPutsTheTerminalBack) {
  // Not caught as the interrupt is (no lines, the process ends by the
  // signal), but the terminal must not be left without echo.
  struct Case {
    const char* name;
    int sig;
    bool by_key;  // the terminal's quit character, else kill()
  };
  for (const Case& c : {Case{"SIGTERM sent", SIGTERM, false}, Case{"SIGHUP sent", SIGHUP, false},
                        Case{"quit key at the terminal", SIGQUIT, true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    PtyProcess zt({}, {dir.path(), true, ""});
    ASSERT_TRUE(zt.wait_for_output(std::string(cli::text::kPrompt)));
    ASSERT_TRUE(zt.wait_for_settings(in_key_wait));
    if (c.by_key) {
      char quit = static_cast<char>(zt.initial_settings().c_cc[VQUIT]);
      zt.type(std::string_view(&quit, 1));
    } else {
      zt.send_signal(c.sig);
    }
    PtyEnd end = zt.wait();
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.signal, c.sig);
    EXPECT_EQ(zt.output(), screen_to_prompt());
    EXPECT_TRUE(same_settings(zt.settings(), zt.initial_settings()));
  }
}

// With the screen going to a file or a pipe nobody reads it as it scrolls,
// and a pager may be reading the same terminal: no wait, and the terminal is
// neither read nor set. A key typed meanwhile stays for whoever reads next.
TEST(KeyWaitAtTerminal, WithStandardOutputNotATerminalThereIsNoWaitAndTheTerminalIsUntouched) {
  for (bool to_pipe : {true, false}) {
    SCOPED_TRACE(to_pipe ? "standard output a pipe" : "standard output a file");
    TempDir dir;
    TempDir out_dir;
    const std::string out_path = out_dir / "screen.txt";
    PtyOptions options{dir.path(), true, to_pipe ? "" : out_path};
    options.stdout_pipe = to_pipe;
    PtyProcess zt({"one", "two"}, options);
    zt.type("q");
    PtyEnd end = zt.wait();
    ASSERT_TRUE(end.ended) << "waited for a key";
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(to_pipe ? zt.piped_output() : read_file(out_path), whole_screen());
    EXPECT_EQ(zt.unread_input(), 1u) << "the typed key was taken";
    EXPECT_TRUE(same_settings(zt.settings(), zt.initial_settings()));
  }
}

TEST(KeyWaitAtTerminal, WithoutATerminalThereIsNoWait) {
  TempDir dir;
  ProcessOptions options;
  options.timeout_seconds = 20;
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"a"}, {"a", "b"}}) {
    SCOPED_TRACE(std::to_string(args.size()) + " arguments");
    ProcessResult r = run_zt(args, dir.path(), options);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, whole_screen());
    EXPECT_EQ(r.err, "");
  }
}

TEST(InterruptKeyAtTerminal, DuringTheKeyWaitEndsTheRunByTheInterrupt) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"a"}, {"a", "b"}}) {
    SCOPED_TRACE(std::to_string(args.size()) + " arguments");
    TempDir dir;
    PtyProcess zt(args, {dir.path(), true, ""});
    ASSERT_TRUE(zt.wait_for_output(std::string(cli::text::kPrompt)));
    ASSERT_TRUE(zt.wait_for_settings(in_key_wait));
    ASSERT_EQ(zt.interrupt_char(), zt.initial_settings().c_cc[VINTR]);
    zt.press_interrupt_key();
    PtyEnd end = zt.wait();
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.signal, SIGINT);
    // No work file was ever named: no delete error, no FILE line, and no
    // summary of patterns that do not exist.
    EXPECT_EQ(zt.output(), screen_to_prompt() + line::kTerminated);
    EXPECT_TRUE(same_settings(zt.settings(), zt.initial_settings()));
    EXPECT_EQ(zt.unread_input(), 0u);
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace zt::test
