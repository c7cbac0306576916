// SPDX-License-Identifier: MIT
// pace.cpp: no one sees a screen the next replaces within milliseconds, and a terminal that took them
// all would hold the copy: one in 40 ms at most, never waited for. A screen left out is owed: a timer
// draws it when the copy has drawn none for an interval, and a signal that ends the program before.
#include "pace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "copy_ends.h"
#include "progress.h"

namespace {

constexpr int64_t screen_interval_us = 40000;

// The pace whose screens the signal handlers draw: set once, in plan_screen_pace, on a terminal.
screen_pace* watched = nullptr;

// Another process group holds the terminal: the user is typing. Another terminal has no say.
bool in_background() {
  const pid_t foreground = tcgetpgrp(STDERR_FILENO);
  return foreground > 0 && foreground != getpgrp();
}

int64_t monotonic_us() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000 + now.tv_nsec / 1000;
}

// The screen as the terminal needs it next: cleared until one was taken whole, then overwritten.
// After one cut short, CAN ends any sequence it left open, and a cursor it saved is not saved again.
std::size_t compose_for_terminal(const screen_pace& pace, screen_counters counters, char* screen) {
  const bool overwrite = pace.shown == 2;
  const std::size_t can = pace.shown == 1 ? 1 : 0;
  screen[0] = '\x18';
  const std::size_t size = can + compose_progress(screen + can, counters.bytes_done, pace.full_size,
                                                  counters.elapsed_us, screen_start(overwrite));
  if (!overwrite || pace.cursor_saved == 0) return size;
  std::memmove(screen + 1, screen + 3, size - 3);
  return size - 2;
}

void note_taken(screen_pace& pace, std::size_t taken, std::size_t size) {
  if (taken == size || pace.shown == 2) pace.cursor_saved = taken < size && (pace.cursor_saved != 0 || taken >= 3);
  pace.shown = taken == size ? 2 : taken > 0 && pace.shown == 0 ? 1 : pace.shown;
}

// Sets the timer to fire `first_ns` from now, then every `every_ns`; zero disarms it.
void set_timer(screen_pace& pace, long first_ns, long every_ns) {
  itimerspec when{};
  when.it_value.tv_nsec = first_ns;
  when.it_interval.tv_nsec = every_ns;
  timer_settime(pace.timer, 0, &when, nullptr);
}

// Writes a screen, each write with the signals held, so that a handler finds the record (note_taken)
// as the terminal has it; where it has no room, waits until `deadline` (monotonic microseconds) at most.
// Whether nothing is left to draw: taken whole, or a terminal failing for good (no reason to stop).
bool put_on_terminal(screen_pace& pace, screen_counters counters, int64_t deadline) {
  char screen[screen_capacity + 1];
  const std::size_t size = compose_for_terminal(pace, counters, screen);
  const int fd = pace.terminal_fd >= 0 ? pace.terminal_fd : STDERR_FILENO;
  std::size_t taken = 0;
  while (taken < size) {
    sigset_t was;
    sigprocmask(SIG_SETMASK, &pace.held, &was);
    const ssize_t written = write(fd, screen + taken, size - taken);
    const int error = written < 0 ? errno : 0;
    taken += written > 0 ? static_cast<std::size_t>(written) : 0;
    note_taken(pace, taken, size);
    sigprocmask(SIG_SETMASK, &was, nullptr);
    if (error == 0) continue;
    if (error != EAGAIN && error != EINTR) return true;
    if (monotonic_us() >= deadline) return false;
    // A blocked writer is woken once a full pseudo-terminal is nearly empty; this goes on sooner.
    constexpr timespec retry_after{0, 5000000};
    nanosleep(&retry_after, nullptr);
  }
  return true;
}

// An interval from now; a screen the copy draws pushes it out, so that it fires only in a wait.
void arm_timer(screen_pace& pace) {
  pace.timer_armed = 1;
  set_timer(pace, screen_interval_us * 1000, 0);
}

// The screen due now is owed, in place of any owed before. Published last, so that a handler
// that comes in between draws the one owed before, whole.
void owe(screen_pace& pace, screen_counters counters) {
  const int slot = pace.owed_slot == 0 ? 1 : 0;
  pace.owed[slot] = counters;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  pace.owed_slot = slot;
  if (pace.timer_armed == 0 && pace.has_timer) arm_timer(pace);
}

// Draws the owed screen where the terminal can be drawn on; it stays owed until taken whole. On a
// standard error that may wait, the timer cuts every write short after 5 ms, until the deadline.
void draw_owed(screen_pace& pace, int64_t deadline) {
  const int slot = pace.owed_slot;
  if (slot < 0 || in_background()) return;
  const bool cut = pace.timer_cuts && deadline != INT64_MAX;
  if (cut) set_timer(pace, 5000000, 5000000);
  if (put_on_terminal(pace, pace.owed[slot], deadline) && pace.owed_slot == slot) pace.owed_slot = -1;
  if (cut) set_timer(pace, 0, 0);
}

// The copy drew nothing for an interval: the owed screen is drawn, or tried again.
extern "C" void on_screen_timer(int /*signal_number*/) {
  screen_pace& pace = *watched;
  const int error = errno;
  pace.timer_fired = 1;
  pace.timer_armed = 0;
  draw_owed(pace, 0);
  pace.timer_drew = pace.owed_slot < 0 ? 1 : 0;
  if (pace.owed_slot >= 0) arm_timer(pace);
  errno = error;
}

extern "C" void on_write_cut(int /*signal_number*/) {}

bool make_timer(screen_pace& pace, void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigfillset(&action.sa_mask);  // a signal that ends the program waits until this screen is whole
  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGRTMIN;
  return sigaction(SIGRTMIN, &action, nullptr) == 0 && timer_create(CLOCK_MONOTONIC, &event, &pace.timer) == 0;
}

}  // namespace

screen_pace& plan_screen_pace(uint64_t full_size) {
  static screen_pace pace;
  pace.full_size = full_size;
  // Nobody receives a closed standard error, or the null device (character device 1, 3).
  struct stat errors {};
  pace.silent = fstat(STDERR_FILENO, &errors) != 0 || (S_ISCHR(errors.st_mode) && errors.st_rdev == makedev(1, 3));
  pace.terminal = !pace.silent && isatty(STDERR_FILENO) == 1;
  if (!pace.terminal) return pace;
  sigfillset(&pace.held);
  pace.terminal_fd = reopen(STDERR_FILENO, O_WRONLY | O_NONBLOCK | O_NOCTTY);  // standard error's is the shell's too
  // Without a descriptor that never waits, a timer's screen could hold the program in its handler:
  // the timer cuts the writes to standard error short instead, its signal let through while they wait.
  pace.has_timer = pace.terminal_fd >= 0 && make_timer(pace, on_screen_timer, SA_RESTART);
  pace.timer_cuts = pace.terminal_fd < 0 && make_timer(pace, on_write_cut, 0) && sigdelset(&pace.held, SIGRTMIN) == 0;
  watched = &pace;
  return pace;
}

void show_progress(screen_pace& pace, uint64_t bytes_done, const timeval& start) {
  if (pace.silent) return;
  timeval now{};
  gettimeofday(&now, nullptr);
  // Wall-clock microseconds since the start, wrapping: a clock set back may make it negative.
  const auto elapsed_us =
      static_cast<int64_t>((static_cast<uint64_t>(now.tv_sec) - static_cast<uint64_t>(start.tv_sec)) * 1000000U +
                           (static_cast<uint64_t>(now.tv_usec) - static_cast<uint64_t>(start.tv_usec)));
  if (!pace.terminal) return draw_progress(bytes_done, pace.full_size, elapsed_us);
  if (pace.timer_drew != 0) pace.last_due_us = elapsed_us;  // the timer's screen counts as the one due now
  pace.timer_drew = 0;
  // Unsigned, so that a clock set back makes the next screen due at once.
  const uint64_t since = static_cast<uint64_t>(elapsed_us) - static_cast<uint64_t>(pace.last_due_us);
  owe(pace, {bytes_done, elapsed_us});
  if (since < screen_interval_us) return;
  pace.last_due_us = elapsed_us;
  if (pace.has_timer) arm_timer(pace);
  draw_owed(pace, 0);
}

void show_last_progress(screen_pace& pace) { draw_owed(pace, INT64_MAX); }

void show_owed_progress_on_signal() {
  // A standard error that may wait, with no timer to cut the wait short, could hold the program.
  if (watched != nullptr && (watched->terminal_fd >= 0 || watched->timer_cuts))
    draw_owed(*watched, monotonic_us() + 1000000);
}

bool interrupted_by_screen_timer() {
  if (errno != EINTR || watched == nullptr || watched->timer_fired == 0) return false;
  watched->timer_fired = 0;
  return true;
}
