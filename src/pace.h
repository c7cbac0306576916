// SPDX-License-Identifier: MIT
// pace.h: when a screen reaches standard error: every one into a file or a pipe; on a terminal, at a
// person's pace, whole or not at all, never making the copy wait, the last one owed drawn at the end.
#pragma once

#include <sys/time.h>

#include <csignal>
#include <cstdint>
#include <ctime>

/// The counters of a screen that is owed to a terminal.
struct screen_counters {
  uint64_t bytes_done;
  int64_t elapsed_us;
};

/// The pace of one copy's screens, set in plan_screen_pace; what a handler changes is volatile.
struct screen_pace {
  uint64_t full_size = 0;
  bool silent = false;      ///< standard error is /dev/null or closed: no screen is composed
  bool terminal = false;    ///< standard error is a terminal, found once before the copy
  int terminal_fd = -1;     ///< that terminal opened again, not to wait on; -1: standard error, which may wait
  bool has_timer = false;   ///< the timer draws the owed screen where the copy has drawn none
  bool timer_cuts = false;  ///< it cuts short the writes to a standard error that may wait
  timer_t timer{};
  sigset_t held{};                       ///< held while a screen is written: a handler sees the record whole
  int64_t last_due_us = INT64_MIN;       ///< elapsed time of the last screen due; the first is due at once
  screen_counters owed[2]{};             ///< the owed screen, written into one slot while a handler may read the other
  volatile sig_atomic_t owed_slot = -1;  ///< the slot owed; -1: nothing is owed
  volatile sig_atomic_t timer_armed = 0;
  volatile sig_atomic_t timer_drew = 0;    ///< the timer drew a screen the copy has not counted yet
  volatile sig_atomic_t timer_fired = 0;   ///< a call the timer's signal cut short is made again
  volatile sig_atomic_t shown = 0;         ///< 0: no screen yet; 1: part of a cleared one; 2: a whole one
  volatile sig_atomic_t cursor_saved = 0;  ///< an overwritten screen was cut after it saved the cursor
};

/// The pace of a copy that expects full_size bytes: the one record of it, which the handlers read.
/// Asks once what standard error is; a terminal is opened again not to wait on, and a timer made.
screen_pace& plan_screen_pace(uint64_t full_size);

/// The screen due before a block: drawn, or on a terminal owed while the last one due is younger than
/// a person can tell apart, the program runs in the background, or the terminal has no room for it.
void show_progress(screen_pace& pace, uint64_t bytes_done, const timeval& start);

/// When the copy ends, however: the screen owed, as it was when due, whole however long it takes.
void show_last_progress(screen_pace& pace);

/// From a handler of a signal that ends the program: the screen owed, as far as taken within a second.
void show_owed_progress_on_signal();

/// Whether a call failed with EINTR as the screen timer's signal cut it short (FUSE, network file
/// systems, whatever SA_RESTART says): such a call is made again.
bool interrupted_by_screen_timer();
