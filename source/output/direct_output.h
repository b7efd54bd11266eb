// Large stretches of an output file written straight to the disk, past the
// page cache.  The disk then takes the bytes while they are written, rather
// than at the fsync after, and the writing costs the processor almost nothing:
// for an output written while the process goes on with other work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>

enum class direct_write { written, not_direct, failed };

// Puts bytes [first, first + n) of what is written at `to`; called side by
// side for parts that do not overlap.
using direct_fill = std::function<void(uint64_t first, size_t n, char *to)>;

// Writes the `n` bytes that `fill` gives at the stream's position, leaving it
// after them: in aligned blocks that `threads` threads (0: one per core) fill
// and write, and the last part-block through the page cache.  The bytes
// before, in the first block, are read back from the file.  not_direct, with
// nothing written that the page cache would not also write, for fewer bytes
// than are worth it or where the file system or the file (a pipe) cannot be
// written so: the caller then writes the bytes itself.  failed, with errno,
// when the bytes cannot be written.
direct_write write_direct(std::FILE *f, uint64_t n, const direct_fill &fill, int threads);

// The fill that copies the bytes at `data`.
direct_fill bytes_fill(const void *data);

// Writes all `n` bytes at `data` at offset `at` of `fd`, through whatever
// way the file is open for; false, with errno, when it cannot.
bool write_at(int fd, const void *data, size_t n, uint64_t at);
