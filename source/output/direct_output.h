// Large stretches of an output file written straight to the disk, past the
// page cache.  The disk then takes the bytes while they are written, rather
// than at the fsync after, and the writing costs the processor almost nothing:
// for an output written while the process goes on with other work.
#pragma once

#include <cstddef>
#include <cstdint>

enum class direct_write { written, not_direct, failed };

// Writes the `n` bytes at `data` at offset `at` of the file `fd`, whose bytes
// before `at` are written and flushed from any stream, in aligned blocks from a
// few threads, and the last part-block through the page cache.  not_direct,
// with nothing written that the page cache would not also write, where the
// file system or the file cannot be written so: the caller then writes the
// bytes itself.  failed, with errno, when the bytes cannot be written.
direct_write write_direct(int fd, uint64_t at, const void *data, size_t n);
