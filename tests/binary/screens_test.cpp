// SPDX-License-Identifier: MIT
// screens_test.cpp: the progress screens the real program draws: exact bytes, which screens reach a
// file and which a terminal under a controlled clock, what the last one shows.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "run_tool.h"

namespace {

TEST(Screens, EmptyInputDrawsOneExactScreenThenOk) {
  scratch_dir dir;
  const run_result result = run_shell("\"$BM\" fs=1000", dir.path);
  const std::string blanks = "                                                          ";  // 58
  const std::string expected = "\x1b[H\x1b[2J     | " + blanks + "Done | " + blanks + "Left | " + blanks.substr(1) +
                               "Total\n" +
                               "Data |    0 Gib    0 Mib    0 Kib    0 bytes (               0 bytes) |"
                               "    0 Gib    0 Mib    0 Kib 1000 bytes (            1000 bytes) |"
                               "    0 Gib    0 Mib    0 Kib 1000 bytes (            1000 bytes)\n"
                               "Time |                                       0 h  0 m  0 s (     0 s) |"
                               "                                                       Negative |"
                               "                                                       Negative\n"
                               "OK\n";
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.errors, expected);
}

struct screens_row {
  std::string line;  // $RUN is the program under the shims; `in` holds "abcdefghij"; the full size is 10
  bool on_terminal;  // standard error is a terminal: a pseudo-terminal, or $SLOW_TERMINAL's, whose
                     // bytes reach a file
  std::vector<std::pair<uint64_t, int64_t>> screens;  // bytes done and elapsed time of each screen drawn
  std::string output = "abcdefghij";
  std::string ending = "OK\n";
  int status = -1;  // -1: 0 after OK, 255 after a message
};

void PrintTo(const screens_row& row, std::ostream* out) { *out << row.line << (row.on_terminal ? " (terminal)" : ""); }

class Drawn : public testing::TestWithParam<screens_row> {};

TEST_P(Drawn, ScreensThenTheEnding) {
  const screens_row& row = GetParam();
  scratch_dir dir;
  write_file(dir / "in", "abcdefghij");
  const bool own_terminal = row.line.find("$SLOW_TERMINAL") != std::string::npos;
  const run_result result = run_shell(fake_stick + "RUN=\"env LD_PRELOAD=$SHIMS $BM\"; " + row.line, dir.path,
                                      row.on_terminal && !own_terminal);
  if (result.status == 77) GTEST_SKIP() << "no FUSE file system to be had (root, python3-fusepy)";
  // On a terminal the first screen clears it, and each later one overwrites the one before.
  std::string expected;
  for (const auto& [done, us] : row.screens)
    expected += screen_for(done, 10, us,
                           row.on_terminal && !expected.empty() ? screen_start::overwritten : screen_start::cleared);
  EXPECT_EQ(result.errors, expected + row.ending);
  EXPECT_EQ(result.status, row.status >= 0 ? row.status : row.ending == "OK\n" ? 0 : 255);
  EXPECT_EQ(result.output, row.output);
}

INSTANTIATE_TEST_SUITE_P(
    Screens, Drawn,
    testing::Values(
        // Into a file every screen, however close together: the last one before count='s last block.
        screens_row{"FAKE_CLOCK=0:0 $RUN if=in bs=3 count=2 fs=10", false, {{0, 0}, {3, 0}}, "abcdef"},
        // The clock starts 0.9 s into a second and each reading is 1.3 s later: seconds and
        // microseconds both count, with a borrow between them.
        screens_row{"FAKE_CLOCK=1000000000900000:1300000 $RUN if=in bs=4 fs=10",
                    false,
                    {{0, 1300000}, {4, 2600000}, {8, 3900000}, {10, 5200000}}},
        // A standard error that takes 5 bytes a call still gets every screen whole.
        screens_row{
            "WRITE_FD=2 WRITE_LIMIT=5 FAKE_CLOCK=0:0 $RUN if=in bs=4 fs=10", false, {{0, 0}, {4, 0}, {8, 0}, {10, 0}}},
        // A terminal gets a screen when 40 ms have passed since the last one drawn, and the last
        // one due before the ending, as it was when it was due.
        screens_row{"FAKE_CLOCK=0:1000 $RUN if=in bs=3 fs=10", true, {{0, 1000}, {10, 5000}}},
        screens_row{"FAKE_CLOCK=0:15000 $RUN if=in bs=3 fs=10", true, {{0, 15000}, {9, 60000}, {10, 75000}}},
        screens_row{"FAKE_CLOCK=0:40000 $RUN if=in bs=3 fs=10",
                    true,
                    {{0, 40000}, {3, 80000}, {6, 120000}, {9, 160000}, {10, 200000}}},
        screens_row{"FAKE_CLOCK=0:1000 $RUN if=in bs=3 count=3 fs=10", true, {{0, 1000}, {6, 3000}}, "abcdefghi"},
        // A screen drawn takes the place of one owed before it: the last drawn is the last.
        screens_row{"FAKE_CLOCK=0:20000 $RUN if=in bs=2 count=5 fs=10", true, {{0, 20000}, {4, 60000}, {8, 100000}}},
        // A signal that ends the copy draws the screen owed first, then the program dies of it; so
        // where no space is reserved (a device, not a file).
        screens_row{"FAKE_CLOCK=0:1000 READ_FAIL_AT=6 READ_FAIL_SIGNAL=15 $RUN if=in of=/dev/null bs=3 fs=10",
                    true,
                    {{0, 1000}, {6, 3000}},
                    "",
                    "Terminated\n",  // the shell's report
                    143},
        // A terminal stopped for a second holds no screen of the copy, which is whole half-way through
        // that second; the last screen and OK wait for it.
        screens_row{"(sleep 0.5; cp out early) & $SLOW_TERMINAL 0 1000 env LD_PRELOAD=$SHIMS FAKE_CLOCK=0:40000 $BM"
                    " if=in bs=1 fs=10 > out; wait; cat early",
                    true,
                    {{10, 440000}}},
        // Without a timer too.
        screens_row{
            "env ASAN_OPTIONS=$ASAN_OPTIONS:detect_leaks=0 strace -o /dev/null -e inject=timer_create:error=EAGAIN"
            " -E LD_PRELOAD=$SHIMS -E FAKE_CLOCK=0:1000 -E READ_FAIL_AT=6 -E READ_FAIL_SIGNAL=15 $BM if=in bs=3 fs=10",
            true,
            {{0, 1000}, {6, 3000}},
            "abcdef",
            "Terminated\n",
            143},
        // A signal that comes as a screen is half written waits until the write is done; the screen
        // stays owed, and is drawn whole after CAN has ended any sequence the half left open.
        screens_row{"WRITE_FD=terminal WRITE_LIMIT=100 WRITE_SIGNAL=15 FAKE_CLOCK=0:1000 $RUN if=in bs=3 fs=10",
                    true,
                    {},
                    "",
                    screen_for(0, 10, 1000).substr(0, 100) + "\x18" + screen_for(0, 10, 1000) + "Terminated\n",
                    143},
        // A write to a file system that cancels a request the screen timer's signal interrupted (EINTR,
        // whatever SA_RESTART says) is made again.
        screens_row{"fake_stick cut; $SLOW_TERMINAL 0 0 $BM if=in of=m/stick bs=4 fs=10 2>/dev/null; s=$?;"
                    " cat m/stick; exit $s",
                    true,
                    {},
                    "abcdefghij",
                    "",
                    0},
        // A read the screen timer's signal cut short is made again.
        screens_row{"FAKE_CLOCK=0:1000 READ_CUT_AT=3 $RUN if=in bs=3 fs=10", true, {{0, 1000}, {10, 5000}}},
        // SIGTERM while the terminal is stopped: dead within about a second, not when it moves again;
        // while the last screen waits for it: that screen drawn as it comes back, then dead.
        screens_row{"date +%s%N > began; $SLOW_TERMINAL 0 2500 sh -c 'env LD_PRELOAD=$SHIMS FAKE_CLOCK=0:1000"
                    " READ_FAIL_AT=6 READ_FAIL_SIGNAL=15 $BM if=in bs=3 fs=10 > out & wait; date +%s%N > died';"
                    " cat out; [ $(($(cat died) - $(cat began))) -lt 2000000000 ] && echo ' within 2 s'",
                    true,
                    {},
                    "abcdef within 2 s\n",
                    "",
                    0},
        screens_row{"$SLOW_TERMINAL 0 1000 sh -c 'env LD_PRELOAD=$SHIMS FAKE_CLOCK=0:40000 $BM if=in bs=1 fs=10 > out &"
                    " echo $! > pid; wait'& sleep 0.5; kill -TERM $(cat pid); wait; cat out",
                    true,
                    {{10, 440000}},
                    "abcdefghij",
                    "",
                    0},
        // A terminal that cannot be opened again (another user's) holds the copy no more than a
        // few milliseconds a screen either.
        screens_row{"$SLOW_TERMINAL 0 1000 sh -c 'exec 3>&2; exec env ASAN_OPTIONS=$ASAN_OPTIONS:detect_leaks=0"
                    " strace -o /dev/null -e trace=openat -e inject=openat:error=EACCES -P /proc/self/fd/2"
                    " sh -c \"exec 2>&3 3>&-; exec $BM if=in bs=1 fs=10\" 2>/dev/null' > out 2>/dev/null &"
                    " sleep 0.5; cat out; wait",
                    true,
                    {},
                    "abcdefghij",
                    "",
                    0},
        // The timer tries a screen the stopped terminal refused again, until it is drawn: the copy,
        // waiting for its input, has drawn nothing new when the terminal moves.
        screens_row{"(printf abc; sleep 2; printf defghij) | $SLOW_TERMINAL 0 1000 $BM bs=3 fs=10 > out 2> drawn &"
                    " sleep 1.5; grep -q 'Kib    3 bytes' drawn && echo 'drawn by 1.5 s'; wait; cat out",
                    true,
                    {},
                    "drawn by 1.5 s\nabcdefghij",
                    "",
                    0},
        screens_row{"FAKE_CLOCK=0:1000 READ_FAIL_AT=6 $RUN if=in bs=3 fs=10",
                    true,
                    {{0, 1000}, {6, 3000}},
                    "abcdef",
                    "read(...) failed: Input/output error\n"},
        // The timer is armed for 40 ms, once a screen is owed; pushed out by every screen drawn.
        screens_row{"FAKE_CLOCK=0:20000 TIMER_ARMS=armed $RUN if=in bs=3 fs=10; uniq -c armed",
                    true,
                    {{0, 20000}, {6, 60000}, {10, 100000}},
                    "abcdefghij      4 0.040000000 0.000000000\n"},
        // A closed standard output is a failed write, whatever the program opened meanwhile.
        screens_row{"FAKE_CLOCK=0:1000 $RUN if=in bs=3 fs=10 >&-",
                    true,
                    {{0, 1000}},
                    "",
                    "write(...) failed: Bad file descriptor\n"},
        screens_row{"FAKE_CLOCK=0:1000 $RUN if=in bs=3 fs=10 > /dev/full",
                    true,
                    {{0, 1000}},
                    "",
                    "write(...) failed: No space left on device\n"}));

}  // namespace
