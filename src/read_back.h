// SPDX-License-Identifier: MIT
// read_back.h: a sample of what was written to a device, read back from it before "OK", so that a
// counterfeit stick (one that claims more than it keeps, and wraps or drops the rest) fails the copy.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "copy_ends.h"

/// Slots for pieces of 4 KiB (2 MiB in all), and one more for the tail.
inline constexpr unsigned sample_slots = 512;

/// Pieces of at most 4 KiB of what the copy wrote, spread evenly over all of it: one a stride, the
/// stride doubled (every other piece let go) whenever the slots are full, so that the memory taken
/// is fixed whatever the size of the copy; the first and the last piece always in. In offsets of
/// the output, which the functions below are given.
struct written_sample {
  int read_fd = -1;  ///< the output opened again for reading; -1: nothing is sampled
  std::unique_ptr<char[], decltype(&free)> bytes{nullptr, &free};  ///< the pieces as written, a slot each
  uint64_t from[sample_slots + 1]{};  ///< each piece's first byte; the last slot is the tail's
  uint64_t to[sample_slots + 1]{};    ///< and its end
  unsigned count = 0;
  uint64_t first_chunk = 0;  ///< the aligned chunk the copy starts in
  uint64_t stride = 0;
  uint64_t next_due = 0;  ///< the chunk of the next piece
};

/// A sample of what goes to this device output, or none where it cannot be read back.
written_sample plan_read_back(const file_end& output);

/// After a block: each piece whose chunk the copy has now written whole is kept as the output
/// holds it (in memory: the page cache), before it can be written back.
void sample_written(written_sample& sample, const file_end& output, uint64_t bytes_done);

/// After the device was flushed: the last piece kept, then every piece read back from the device
/// past every cache and compared. On, or a failed write (EIO) where one differs or cannot be read.
copy_step check_read_back(written_sample& sample, const file_end& output, uint64_t bytes_done);
