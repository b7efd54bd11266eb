// An output file that several threads write at once, each its own runs of
// bytes at places known in advance, while they go on with the work that
// makes the bytes.  Each piece goes to the page cache and is handed to the
// disk as soon as it is written (sync_file_range), so that the disk takes
// the file while it is made and the fsync after finds little left to do.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

class placed_output {
  public:
    explicit placed_output(int fd) : fd_(fd) {}
    placed_output(const placed_output &) = delete;
    placed_output &operator=(const placed_output &) = delete;

    // Writes the `n` bytes at `data` at `at`, and starts them to the disk.
    // False, with errno, when it cannot (also after an earlier failure).
    bool write(const void *data, size_t n, uint64_t at);
    // The first write's failure (an errno), or 0.
    int error() const { return error_.load(std::memory_order_relaxed); }

  private:
    friend class placed_run;
    bool Fail(int error);

    int fd_;
    std::atomic<int> error_{0};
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
        if (used_ + n > capacity_ && !Flush()) return nullptr;
        char *to = buffer_ + used_;
        used_ += n;
        return to;
    }
    // Writes the rest of the run; false when the output has failed.
    bool end() { return Flush(); }

  private:
    bool Flush();

    placed_output *out_;
    char *buffer_;     // the thread's
    size_t capacity_;  // of buffer_
    uint64_t at_;      // where buffer_[0] goes
    size_t used_ = 0;
};
