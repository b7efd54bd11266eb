// An output file that several threads write at once, each its own runs of
// bytes at places known in advance, while they go on with the work that
// makes the bytes.  A run's whole disk blocks go straight to the disk as the
// run is written (direct_output.h), so that the disk takes the file while
// it is made rather than at the fsync after; the bytes of the blocks that
// runs share, and of runs too short for a block, are kept and written
// through the page cache at the end.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class placed_output {
  public:
    // Writes to `fd`, whose output will be `bytes` long: straight to the disk
    // when that is worth it and the file takes it, else through the page
    // cache.
    placed_output(int fd, uint64_t bytes);
    // The file's flags as they were (finish() does it otherwise).
    ~placed_output();
    placed_output(const placed_output &) = delete;
    placed_output &operator=(const placed_output &) = delete;

    // Writes the `n` bytes at `data` at `at` through the page cache, now.
    // False, with errno, when it cannot (also after an earlier failure).
    bool write(const void *data, size_t n, uint64_t at);
    // Writes what was kept and gives the file back its flags.  False, with
    // errno, when that or any earlier write failed.
    bool finish();
    // The first write's failure (an errno), or 0.
    int error() const { return error_.load(std::memory_order_relaxed); }
    // Whether whole blocks go straight to the disk now.
    bool direct() const { return direct_.load(std::memory_order_relaxed); }

  private:
    friend class placed_run;
    struct Kept {
        uint64_t at;
        std::vector<char> bytes;
    };
    // Writes whole blocks at an aligned place, from aligned memory.
    bool WriteBlocks(const char *data, size_t n, uint64_t at);
    void Keep(const char *data, size_t n, uint64_t at);
    bool Fail(int error);

    int fd_;
    int flags_ = -1;  // the file's, before O_DIRECT; -1 while not set
    std::atomic<bool> direct_{false};
    std::atomic<int> error_{0};
    std::mutex mutex_;  // the page cache's writes, the kept bytes, turning direct off
    std::vector<Kept> kept_;
    bool finished_ = false;
};

// One run of bytes, written in order from a place of the output: by one
// thread at a time, and one run at a time on each thread (the run formats in
// a buffer of its thread's).
class placed_run {
  public:
    placed_run(placed_output *out, uint64_t at);
    placed_run(const placed_run &) = delete;
    placed_run &operator=(const placed_run &) = delete;

    // The most bytes room() gives at once.
    static constexpr size_t kMostRoom = 4096;
    // Room for the run's next `n` bytes (at most kMostRoom), which the caller
    // fills before it asks again; null once a write of the output has failed
    // (seen when this run next writes).
    char *room(size_t n) {
        if (end_ - block_ + n > capacity_ && !Flush(false)) return nullptr;
        char *to = buffer_ + (end_ - block_);
        end_ += n;
        return to;
    }
    // Writes the rest of the run; false when the output has failed.
    bool end() { return Flush(true); }
    // Where the run's next byte goes.
    uint64_t at() const { return end_; }

  private:
    bool Flush(bool last);

    placed_output *out_;
    char *buffer_;     // the thread's, aligned; buffer_[0] is the file's byte block_
    size_t capacity_;  // of buffer_
    uint64_t block_;   // the file place of buffer_[0], a block's start when direct
    uint64_t from_;    // the first byte not yet written or kept
    uint64_t end_;     // after the last byte given room
};
