// Large stretches of an output file filled on several threads at once.  A
// fresh process writing a file takes a page of the page cache per 4 KB, and
// write() takes them one by one on the caller's thread; through a mapping,
// each thread takes the pages of the part it fills.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "output/direct_output.h"

class mapped_output {
  public:
    enum class status { mapped, not_mapped, failed };

    mapped_output() = default;
    mapped_output(const mapped_output &) = delete;
    mapped_output &operator=(const mapped_output &) = delete;
    ~mapped_output();  // unmaps

    // Maps the `bytes` bytes of `f` from its position on, once the file
    // system has reserved room for them, so that a full disk fails here and
    // never in a page fault.  not_mapped where the file system cannot reserve
    // room or map the file, or `bytes` is too few to be worth it: the caller
    // then writes through the stream.  failed, with errno, when there is no
    // room or the stream cannot be flushed.
    status open(std::FILE *f, uint64_t bytes);
    char *data() const { return data_; }

    // Unmaps the bytes and leaves the stream's position after them; false,
    // with errno, when it cannot.
    bool close();

  private:
    std::FILE *file_ = nullptr;
    void *map_ = nullptr;
    size_t map_bytes_ = 0;
    char *data_ = nullptr;
    int64_t at_ = 0;  // where the bytes begin in the file
    uint64_t bytes_ = 0;
};

// Writes the `n` bytes that `fill` gives (direct_fill) at the stream's
// position, filled on every core (or at most `threads`): straight to the disk
// (write_direct) or through a mapping where it can, else through the stream
// in pieces.  False, with errno, when it cannot; a full disk fails before
// anything is written.
bool write_filled(std::FILE *f, uint64_t n, const direct_fill &fill, int threads = 0);

// write_filled of the `n` bytes at `data`.
bool write_bytes(std::FILE *f, const void *data, size_t n, int threads = 0);
