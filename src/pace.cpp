// SPDX-License-Identifier: MIT
// pace.cpp: a terminal that took every screen of a fast copy would become what the copy waits for,
// and no one sees a screen that the next replaces a few milliseconds later: a terminal gets one
// screen in 40 ms at most, through a descriptor of its own that never blocks. A screen left out is
// owed; a timer draws it when the copy has drawn none for an interval (it waits for its input, a
// disk, a device), and a signal that ends the program draws it first.
#include "pace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "progress.h"

namespace {

constexpr int64_t screen_interval_us = 40000;
constexpr int64_t no_deadline = INT64_MAX;

// The pace whose screens the signal handlers draw, who see nothing but statics: set once, in
// plan_screen_pace, on a terminal.
screen_pace* watched = nullptr;

// Another process group holds the terminal: the user is typing, and a screen would erase it. A
// standard error that is not the program's controlling terminal has no say; it is drawn on.
bool in_background() {
  const pid_t foreground = tcgetpgrp(STDERR_FILENO);
  return foreground > 0 && foreground != getpgrp();
}

int64_t monotonic_us() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000 + now.tv_nsec / 1000;
}

// The screen as this terminal needs it next: cleared until one was taken whole, then overwritten;
// after one cut short, CAN first ends any control sequence it left open, and a cursor it saved
// already is not saved again.
std::size_t compose_for_terminal(const screen_pace& pace, screen_counters counters, char* screen) {
  const bool overwrite = pace.shown == 2;
  const std::size_t can = overwrite || pace.shown == 0 ? 0 : 1;
  screen[0] = '\x18';
  std::size_t size = can + compose_progress(screen + can, counters.bytes_done, pace.full_size, counters.elapsed_us,
                                            overwrite ? screen_start::overwritten : screen_start::cleared);
  if (overwrite && pace.cursor_saved != 0) {  // drops ESC 7 after CAN
    std::memmove(screen + 1, screen + 3, size - 3);
    size -= 2;
  }
  return size;
}

// What the terminal took of a screen of `size` bytes: the next one is drawn accordingly.
void note_taken(screen_pace& pace, std::size_t taken, std::size_t size) {
  if (taken == size) {
    pace.shown = 2;
    pace.cursor_saved = 0;
  } else if (pace.shown == 2) {
    pace.cursor_saved = pace.cursor_saved != 0 || taken >= 3 ? 1 : 0;
  } else if (taken > 0) {
    pace.shown = 1;
  }
}

// Writes a screen on the terminal, each write with the signals held, so that a handler finds its
// record as the terminal has it. Where the terminal has no room, waits until `deadline`
// (monotonic microseconds) at most. Says whether there is nothing left to draw: the terminal took
// it whole, or fails for good, which is no reason to stop the copy nor to try again.
bool put_on_terminal(screen_pace& pace, screen_counters counters, int64_t deadline) {
  char screen[screen_capacity + 1];
  const std::size_t size = compose_for_terminal(pace, counters, screen);
  const int fd = pace.terminal_fd >= 0 ? pace.terminal_fd : STDERR_FILENO;
  std::size_t taken = 0;
  int error = 0;
  while (taken < size && error == 0) {
    sigset_t was;
    sigprocmask(SIG_BLOCK, &pace.held, &was);
    const ssize_t written = write(fd, screen + taken, size - taken);
    error = written < 0 ? errno : 0;
    if (written > 0) taken += static_cast<std::size_t>(written);
    note_taken(pace, taken, size);
    sigprocmask(SIG_SETMASK, &was, nullptr);
    if ((error == EAGAIN || error == EINTR) && monotonic_us() < deadline) {
      // A writer that blocks on a full pseudo-terminal is woken only once its reader has taken
      // nearly all of it; tried again, it goes on as soon as there is room.
      constexpr timespec retry_after{0, 5000000};
      nanosleep(&retry_after, nullptr);
      error = 0;
    }
  }
  return taken == size || (error != EAGAIN && error != EINTR);
}

void arm_timer(screen_pace& pace) {
  itimerspec once{};
  once.it_value.tv_nsec = screen_interval_us * 1000;
  pace.copy_drew = 0;
  pace.timer_armed = 1;
  timer_settime(pace.timer, 0, &once, nullptr);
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

// Draws the owed screen, if the terminal can be drawn on; it stays owed until taken whole.
void draw_owed(screen_pace& pace, int64_t deadline) {
  const int slot = pace.owed_slot;
  if (slot >= 0 && !in_background() && put_on_terminal(pace, pace.owed[slot], deadline) && pace.owed_slot == slot)
    pace.owed_slot = -1;
}

// The screen timer. Where the copy drew a screen meanwhile it does not wait, and no screen is added
// to its own; where it drew none, the owed screen is drawn, or tried again an interval later.
extern "C" void on_screen_timer(int /*signal_number*/) {
  screen_pace& pace = *watched;
  const int error = errno;
  pace.timer_fired = 1;
  pace.timer_armed = 0;
  if (pace.copy_drew == 0 && pace.owed_slot >= 0) {
    draw_owed(pace, 0);
    pace.timer_drew = pace.owed_slot < 0 ? 1 : 0;
  }
  if (pace.owed_slot >= 0) arm_timer(pace);
  errno = error;
}

// A terminal opened again for screens that must not wait: standard error's own description is
// shared with the shell, and made non-blocking it would be for the shell too. Kept above the
// standard streams, which may be closed.
int reopen_terminal() {
  const int fd = open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  close(fd);
  return moved;
}

bool make_timer(screen_pace& pace) {
  struct sigaction action {};
  action.sa_handler = on_screen_timer;
  action.sa_flags = SA_RESTART;
  sigfillset(&action.sa_mask);  // a signal that ends the program waits until this screen is whole
  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGRTMIN;
  return sigaction(SIGRTMIN, &action, nullptr) == 0 && timer_create(CLOCK_MONOTONIC, &event, &pace.timer) == 0;
}

// Wall-clock microseconds between two times of day; a clock set back may make it negative.
int64_t microseconds_between(const timeval& start, const timeval& now) {
  const uint64_t seconds = static_cast<uint64_t>(now.tv_sec) - static_cast<uint64_t>(start.tv_sec);
  const uint64_t micros = static_cast<uint64_t>(now.tv_usec) - static_cast<uint64_t>(start.tv_usec);
  return static_cast<int64_t>(seconds * 1000000U + micros);
}

// What nobody can receive: a closed standard error, or the null device (character device 1, 3).
bool nobody_reads_errors() {
  struct stat errors {};
  return fstat(STDERR_FILENO, &errors) != 0 || (S_ISCHR(errors.st_mode) && errors.st_rdev == makedev(1, 3));
}

}  // namespace

screen_pace& plan_screen_pace(uint64_t full_size) {
  static screen_pace pace;
  pace.full_size = full_size;
  pace.silent = nobody_reads_errors();
  pace.terminal = !pace.silent && isatty(STDERR_FILENO) == 1;
  if (!pace.terminal) return pace;
  sigfillset(&pace.held);
  pace.terminal_fd = reopen_terminal();
  // Without a descriptor that never waits, a timer's screen could hold the program in its handler.
  pace.has_timer = pace.terminal_fd >= 0 && make_timer(pace);
  watched = &pace;
  return pace;
}

void show_progress(screen_pace& pace, uint64_t bytes_done, const timeval& start) {
  if (pace.silent) return;
  timeval now{};
  gettimeofday(&now, nullptr);
  const int64_t elapsed_us = microseconds_between(start, now);
  if (!pace.terminal) return draw_progress(bytes_done, pace.full_size, elapsed_us);
  if (pace.timer_drew != 0) {  // the timer's screen counts as the one due now
    pace.timer_drew = 0;
    pace.last_due_us = elapsed_us;
  }
  // Unsigned, so that a clock set back makes the next screen due at once.
  const uint64_t since = static_cast<uint64_t>(elapsed_us) - static_cast<uint64_t>(pace.last_due_us);
  owe(pace, {bytes_done, elapsed_us});
  if (since < screen_interval_us) return;
  pace.last_due_us = elapsed_us;
  pace.copy_drew = 1;
  draw_owed(pace, 0);
}

void show_last_progress(screen_pace& pace) { draw_owed(pace, no_deadline); }

void show_owed_progress_on_signal() {
  if (watched == nullptr) return;
  // Standard error's own description, shared with the shell, is made not to wait for this screen
  // alone, and given back as it was before the program dies.
  const int flags = watched->terminal_fd < 0 ? fcntl(STDERR_FILENO, F_GETFL) : -1;
  if (flags >= 0) fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK);
  draw_owed(*watched, monotonic_us() + 1000000);
  if (flags >= 0) fcntl(STDERR_FILENO, F_SETFL, flags);
}

bool interrupted_by_screen_timer() {
  if (errno != EINTR || watched == nullptr || watched->timer_fired == 0) return false;
  watched->timer_fired = 0;
  return true;
}
