// SPDX-License-Identifier: MIT
// progress.cpp: the progress screen, formatted by hand into one buffer and written in one call:
// it is drawn before every block, so at bs=1 it costs as much as the copy itself.
#include "progress.h"

#include <unistd.h>

#include <array>
#include <cmath>
#include <cstring>
#include <iterator>
#include <string_view>

namespace {

constexpr std::string_view negative_cell = "                                                      Negative";
static_assert(negative_cell.size() == cell_width);
constexpr std::size_t time_cell_indent = 37;

// The header: titles right-aligned over the cells, without the line's end.
constexpr auto screen_head = [] {
  std::array<char, row_bytes - 1> head{};
  std::size_t at = 0;
  for (int i = 0; i < 4; ++i) head[at++] = ' ';
  for (std::string_view title : {"Done", "Left", "Total"}) {
    for (char c : std::string_view(" | ")) head[at++] = c;
    for (std::size_t i = title.size(); i < cell_width; ++i) head[at++] = ' ';
    for (char c : title) head[at++] = c;
  }
  return head;
}();
static_assert(screen_head.back() == 'l', "the titles fill the header exactly");

// A screen overwritten in place: each line is erased past its end, in case the one before was
// wider; the last ends without a line end, so that a pane just as tall as the table does not
// scroll, and the cursor goes back to where the program's or another's last message left it.
constexpr std::string_view overwrite_start = "\x18\0337\x1b[H";  // CAN, ESC 7, home
constexpr std::string_view erased_line_end = "\x1b[K\n";
constexpr std::string_view overwrite_end = "\x1b[K\0338";

char* put_text(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// Right-aligns the decimal digits of value in at least `width` columns, like printf's %*lld.
template <std::size_t width>
char* put_number(char* out, uint64_t value) {
  char digits[20];
  char* first = std::end(digits);
  do {
    *--first = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  const auto count = static_cast<std::size_t>(std::end(digits) - first);
  std::memset(out, ' ', width);
  char* const end = out + (count < width ? width : count);
  std::memcpy(end - count, first, count);
  return end;
}

// Rounds halves away from zero; what has no 64-bit value (the first screen's division by
// zero bytes done, or an estimate past the range) becomes the smallest one, shown as Negative.
int64_t round_estimate(double us) {
  constexpr double range_end = 9223372036854775808.0;  // 2^63, the first value past the range
  if (!(us >= -range_end && us < range_end)) return INT64_MIN;
  return static_cast<int64_t>(std::lround(us));
}

char* put_row(char* out, std::string_view label, char* (*cell)(char*, int64_t), int64_t first, int64_t second,
              int64_t third) {
  out = put_text(out, label);
  out = cell(put_text(out, " | "), first);
  out = cell(put_text(out, " | "), second);
  return cell(put_text(out, " | "), third);
}

}  // namespace

char* human(char* cell, int64_t size) {
  if (size < 0) return put_text(cell, negative_cell);
  const auto bytes = static_cast<uint64_t>(size);
  cell = put_text(put_number<4>(cell, bytes >> 30), " Gib ");
  cell = put_text(put_number<4>(cell, (bytes >> 20) & 1023), " Mib ");
  cell = put_text(put_number<4>(cell, (bytes >> 10) & 1023), " Kib ");
  cell = put_text(put_number<4>(cell, bytes & 1023), " bytes (");
  return put_text(put_number<16>(cell, bytes), " bytes)");
}

char* human_time(char* cell, int64_t us) {
  // Rounds to the nearest second by adding half of one; the division truncates toward zero,
  // so down to just over minus one and a half seconds reads as zero time.
  if (us > INT64_MAX - 500000) return put_text(cell, negative_cell);
  const int64_t seconds = (us + 500000) / 1000000;
  if (seconds < 0) return put_text(cell, negative_cell);
  const auto s = static_cast<uint64_t>(seconds);
  std::memset(cell, ' ', time_cell_indent);
  cell += time_cell_indent;
  cell = put_text(put_number<2>(cell, s / 3600), " h ");
  cell = put_text(put_number<2>(cell, s / 60 % 60), " m ");
  cell = put_text(put_number<2>(cell, s % 60), " s (");
  return put_text(put_number<6>(cell, s), " s)");
}

std::size_t compose_progress(char* screen, uint64_t bytes_done, uint64_t full_size, int64_t elapsed_us,
                             screen_start start) {
  const bool cleared = start == screen_start::cleared;
  const std::string_view line_end = cleared ? "\n" : erased_line_end;
  char* out = put_text(screen, cleared ? clear_sequence : overwrite_start);
  out = put_text(put_text(out, std::string_view(screen_head.data(), screen_head.size())), line_end);
  // Left is a wrapping difference read as signed: more done than expected shows as Negative.
  out = put_row(out, "Data", human, static_cast<int64_t>(bytes_done), static_cast<int64_t>(full_size - bytes_done),
                static_cast<int64_t>(full_size));
  out = put_text(out, line_end);
  const double estimate =
      static_cast<double>(elapsed_us) * static_cast<double>(full_size) / static_cast<double>(bytes_done);
  out = put_row(out, "Time", human_time, elapsed_us, round_estimate(estimate - static_cast<double>(elapsed_us)),
                round_estimate(estimate));
  return static_cast<std::size_t>(put_text(out, cleared ? "\n" : overwrite_end) - screen);
}

void draw_progress(uint64_t bytes_done, uint64_t full_size, int64_t elapsed_us) {
  char screen[screen_capacity];
  const std::size_t size = compose_progress(screen, bytes_done, full_size, elapsed_us);
  // One call normally; a pipe that takes part of it gets the rest. A failing standard error is no
  // reason to stop the copy.
  for (std::size_t done = 0; done < size;) {
    const ssize_t written = write(STDERR_FILENO, screen + done, size - done);
    if (written <= 0) return;
    done += static_cast<std::size_t>(written);
  }
}
