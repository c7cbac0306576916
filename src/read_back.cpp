// SPDX-License-Identifier: MIT
// read_back.cpp: the commonest fake flash reports more than it keeps; past what it keeps its
// controller wraps (later writes land over earlier ones) or drops the data, and every write
// succeeds. Reading everything back would double the copy's time; a piece every few MiB, from
// the first to the last, catches both: an early piece overwritten, a late one lost. A piece is
// kept as the page cache holds it right after its block was written, whatever route the bytes
// took, and read back past every cache (O_DIRECT) once the device was flushed.
#include "read_back.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// A chunk is the unit read back: a multiple of any logical block size up to 4 KiB, so that a
// direct read of it is aligned on any device.
constexpr uint64_t chunk = 4096;
constexpr uint64_t first_stride = 1 << 20;  // a piece a MiB, until the slots are full

char* slot(const written_sample& sample, unsigned index) { return &sample.bytes[uint64_t{index} * chunk]; }

// Keeps the part of chunk `at` that the copy wrote, [copy_from, copy_to) in offsets of the output,
// in the slot given. Where the output does not hold it yet (a hole past its end, sized at the end)
// it is not kept.
bool keep_piece(written_sample& sample, unsigned index, uint64_t at, uint64_t copy_from, uint64_t copy_to) {
  const uint64_t from = std::max(at, copy_from);
  const uint64_t to = std::min(at + chunk, copy_to);
  if (from >= to) return false;
  const auto size = static_cast<size_t>(to - from);
  if (pread(sample.read_fd, slot(sample, index), size, static_cast<off_t>(from)) != static_cast<ssize_t>(size))
    return false;
  sample.from[index] = from;
  sample.to[index] = to;
  return true;
}

// The slots are full: every other piece goes, the first stays, and the stride doubles.
void thin_out(written_sample& sample) {
  unsigned kept = 0;
  for (unsigned index = 0; index < sample.count; ++index) {
    if ((sample.from[index] / chunk * chunk - sample.first_chunk) / sample.stride % 2 != 0) continue;
    if (kept != index) std::memcpy(slot(sample, kept), slot(sample, index), chunk);
    sample.from[kept] = sample.from[index];
    sample.to[kept++] = sample.to[index];
  }
  sample.count = kept;
  sample.stride *= 2;
  const uint64_t past = sample.next_due - sample.first_chunk;
  sample.next_due = sample.first_chunk + (past + sample.stride - 1) / sample.stride * sample.stride;
}

// Whether the device gives back piece `index` as it was written: its chunk read past the page
// cache (dropped first where a direct read cannot be had) into `device`.
bool given_back(const written_sample& sample, unsigned index, bool direct, char* device) {
  const uint64_t at = sample.from[index] / chunk * chunk;
  if (!direct) (void)posix_fadvise(sample.read_fd, static_cast<off_t>(at), chunk, POSIX_FADV_DONTNEED);
  const ssize_t got = pread(sample.read_fd, device, chunk, static_cast<off_t>(at));
  return got >= 0 && static_cast<uint64_t>(got) >= sample.to[index] - at &&
         std::memcmp(device + (sample.from[index] - at), slot(sample, index), sample.to[index] - sample.from[index]) ==
             0;
}

}  // namespace

written_sample plan_read_back(const file_end& output) {
  written_sample sample;
  if (output.offset < 0) return sample;
  void* memory = nullptr;
  // Aligned for the direct reads, which read into a slot's own room.
  const int read_fd = reopen(output.fd, O_RDONLY);
  if (read_fd < 0 || posix_memalign(&memory, chunk, (sample_slots + 2) * chunk) != 0) return sample;
  sample.bytes.reset(static_cast<char*>(memory));
  sample.read_fd = read_fd;
  sample.first_chunk = static_cast<uint64_t>(output.offset) / chunk * chunk;
  sample.stride = first_stride;
  sample.next_due = sample.first_chunk;
  return sample;
}

void sample_written(written_sample& sample, const file_end& output, uint64_t bytes_done) {
  const uint64_t start = static_cast<uint64_t>(output.offset);
  const uint64_t written_to = start + bytes_done;
  while (sample.read_fd >= 0 && sample.next_due + chunk <= written_to) {
    if (sample.count == sample_slots) thin_out(sample);
    if (sample.next_due + chunk > written_to) break;
    if (keep_piece(sample, sample.count, sample.next_due, start, written_to)) ++sample.count;
    sample.next_due += sample.stride;
  }
}

copy_step check_read_back(written_sample& sample, const file_end& output, uint64_t bytes_done) {
  if (sample.read_fd < 0 || bytes_done == 0) return copy_step::on;
  const uint64_t start = static_cast<uint64_t>(output.offset);
  const uint64_t written_to = start + bytes_done;
  // The tail, in the slot kept for it, unless the last piece is that chunk whole already.
  const uint64_t tail = (written_to - 1) / chunk * chunk;
  unsigned pieces = sample.count;
  if ((pieces == 0 || sample.to[pieces - 1] != written_to) && keep_piece(sample, pieces, tail, start, written_to))
    ++pieces;
  const int flags = fcntl(sample.read_fd, F_GETFL);
  const bool direct = flags >= 0 && fcntl(sample.read_fd, F_SETFL, flags | O_DIRECT) == 0;
  for (unsigned index = 0; index < pieces; ++index) {
    if (!given_back(sample, index, direct, slot(sample, sample_slots + 1))) {
      errno = EIO;  // the device does not hold what it took
      return copy_step::write_failed;
    }
  }
  return copy_step::on;
}
