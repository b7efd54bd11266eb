// Output files of the command-line tools, and the one way their bytes are
// written.  A run claims the output with a partial file of its own beside it,
// reserves the file's room once, writes its bytes in pieces at their places
// (output_writer), flushes it to the disk and lands it: renames it onto the
// output only when it is complete, so a failed, interrupted or raced run never
// leaves half a file under the name the user asked for, nor lands over
// another run's file.  Claiming and landing are apart from the writing, so
// that a writer of another kind can fill the claimed partial file.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/parallel.h"

// True when `path` names an existing file system entry (a dangling link counts).
bool path_exists(const std::string &path);

// True when `a` and `b` both exist and are the same file, also through
// symbolic or hard links.
bool same_file(const std::string &a, const std::string &b);

// The first of `inputs` that `output` is (same_file), or "" when none is.
std::string input_overwritten(const std::string &output, const std::vector<std::string> &inputs);

// The size of the pieces outputs are written in: each a write and a start
// to the disk; also what a run formats before writing it.
constexpr size_t kPieceBytes = size_t(1) << 20;

// An output's bytes, written at places known in advance from any number of
// threads at once, while they go on with the work that makes the bytes.  Each
// piece goes to the page cache and is handed to the disk as soon as it is
// written (sync_file_range), so that the disk takes the file while it is made
// and the fsync after finds little left to do.
class output_writer {
  public:
    // Writes into `fd`, which the caller keeps open (and owns).
    explicit output_writer(int fd = -1) : fd_(fd) {}
    output_writer(const output_writer &) = delete;
    output_writer &operator=(const output_writer &) = delete;
    // Writes into `fd` from now on, with nothing written and no failure.
    void reset(int fd);

    // Makes room for the file's first `bytes` bytes, once, before they are
    // written: a full disk fails here, before anything is written, and the
    // file system lays the file out once.  False, with errno (and error()),
    // when there is no room; true also where the file system cannot reserve
    // room.  The file is then `bytes` long, and the writer writes them all.
    bool reserve(uint64_t bytes);
    // Writes the `n` bytes at `data` at `at`, and starts them to the disk.
    // False, with errno, when it cannot (also after an earlier failure).
    bool write(const void *data, size_t n, uint64_t at);
    // The first failure (an errno), or 0.
    int error() const { return error_.load(std::memory_order_relaxed); }
    // Where the bytes written so far end: the file's size once all are.
    uint64_t end() const { return end_.load(std::memory_order_relaxed); }
    int fd() const { return fd_; }

    // Keeps `error` (an errno) as the output's failure, unless one is kept
    // already; sets errno to the kept one and returns false.
    bool fail(int error);

  private:
    int fd_;
    std::atomic<int> error_{0};
    std::atomic<uint64_t> end_{0};
};

// One run of bytes written in order from a place of an output: by one thread
// at a time, and one run at a time on each thread (the run formats in a
// buffer of its thread's, kPieceBytes long, and writes it when full).  Once
// the output has failed, the run's room is scratch that is never written:
// callers format on and see the failure at end(), or stop at failed().
class output_run {
  public:
    output_run(output_writer *out, uint64_t at);
    output_run(const output_run &) = delete;
    output_run &operator=(const output_run &) = delete;

    // The most bytes room() gives at once.
    static constexpr size_t kMostRoom = 4096;
    // Room for the run's next `n` bytes (at most kMostRoom), which the caller
    // fills before it asks again.
    char *room(size_t n) {
        if (used_ + n > capacity_) flush();
        char *to = buffer_ + used_;
        used_ += n;
        return to;
    }
    // Gives back the last `n` bytes of the room just given, unfilled.
    void give_back(size_t n) { used_ -= n; }
    // The `n` bytes at `data`, of any length.
    void bytes(const void *data, size_t n);
    void text(const std::string &s) { bytes(s.data(), s.size()); }
    // Whether a write of the output has failed (this run's or another's).
    bool failed() const { return out_->error() != 0; }
    // Writes the rest of the run; false when the output has failed.
    bool end() { return flush(); }

  private:
    bool flush();

    output_writer *out_;
    char *buffer_;     // the thread's, or spill_ once the output has failed
    size_t capacity_;  // of buffer_
    uint64_t at_;      // where buffer_[0] goes
    size_t used_ = 0;
    char spill_[kMostRoom];  // room that is never written
};

// Puts bytes [first, first + n) of what is written at `to`; called side by
// side for parts that do not overlap.
using fill_range = std::function<void(uint64_t first, size_t n, char *to)>;

// Writes the `n` bytes that `fill` gives at `at`, in pieces that `threads`
// threads (at least 1) fill, each in a buffer of its own, and write.  False,
// with errno, when a write fails.
bool write_filled(output_writer &out, uint64_t at, uint64_t n, const fill_range &fill, int threads);

// Writes the `n` bytes at `data` at `at`, in pieces, on `threads` threads.
bool write_bytes(output_writer &out, uint64_t at, const void *data, size_t n, int threads);

// Removes every partial file of the process that has not landed; safe in a
// signal handler, for one that ends the process.
void remove_partial_files();

class partial_file {
  public:
    partial_file() = default;
    partial_file(const partial_file &) = delete;
    partial_file &operator=(const partial_file &) = delete;
    // Removes the partial file unless it landed.
    ~partial_file();

    // Claims `path` for this run: refuses an output that exists without
    // `replace`, or that is not a regular file (a symbolic link is followed to
    // the regular file it names, and that file is the one replaced), then
    // creates this run's partial file beside it, locked while the run lives,
    // with the replaced file's permissions, owner and group where the
    // process may set them (note() says what it could not keep).  Removes
    // partial files for the same output that no live run holds.  Until it lands,
    // the partial file is removed when the process ends through exit() or
    // SIGINT, SIGTERM, SIGHUP or SIGPIPE.  False, with why(), when it cannot.
    bool open(const std::string &path, bool replace);
    // Where the output's bytes go, once open.
    output_writer &writer() { return writer_; }

    // Starts writing the `n` bytes at `data` at `at`, then flushing the file
    // to the disk, on a thread of its own, so that the caller's work until
    // finish() overlaps both; finish() says whether they were written.  The
    // bytes stay as they are until finish().  The file's room must have been
    // reserved (output_writer::reserve).
    bool start_writing(const void *data, size_t n, uint64_t at);
    // The same, but only the pieces of `piece` bytes (the last may be shorter)
    // that ready() is told of, each as it comes, in any order: a caller that
    // fills the bytes in pieces has the first on the disk while it fills the
    // rest.  finish() waits for every piece, so each must be told of first.
    bool start_writing_pieces(const void *data, size_t n, uint64_t at, size_t piece);
    // Piece k of start_writing_pieces' bytes is filled; on any thread.
    void ready(size_t k);
    // Flushes the partial file to the disk and closes it; false, with why(),
    // and the partial file removed, when the data cannot be kept or a write
    // of the writer's failed.
    bool finish();
    // Renames the finished partial file onto the output if the output is still
    // what it was at open (absent, or the same file), so that of two runs on
    // one output each lands its own file or fails.  False, with why(), and
    // the partial file removed, otherwise.
    bool land();
    // finish(), then land().
    bool commit() { return finish() && land(); }

    // The partial file being written, for a writer that opens it itself.
    const std::string &partial_path() const { return partial_; }

    // Why open, finish or land failed: one line naming the output.
    const std::string &why() const { return why_; }
    // What open could not keep of the replaced file, one line; or "".
    const std::string &note() const { return note_; }
    // The regular file the output names: the path, or where its link leads.
    const std::string &target() const { return target_; }
    // True when both claim one output file, whatever the spelling of its path.
    bool same_target(const partial_file &other) const;

  private:
    void discard();
    void stop_waiting(bool unless_all_filled);
    bool fail(const std::string &why);
    void keep_access(const std::string &path);
    void unlock();

    int fd_ = -1;
    int lock_fd_ = -1;  // holds the partial file's lock until it lands or goes
    output_writer writer_;
    background_task flusher_;  // start_writing's writes and fsync, and what they failed with
    int flush_error_ = 0;
    // The pieces filled and not yet written, and whether the writes are to end
    // (the file is discarded) before every piece is.
    struct filled_pieces {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<bool> filled;
        size_t waiting = 0;  // pieces filled and not yet taken by the flusher
        bool stop = false;
    };
    std::unique_ptr<filled_pieces> pieces_;
    std::string path_, target_, partial_, why_, note_;
    bool finished_ = false;
    bool existed_ = false;  // the target existed at open, as (dev_, ino_)
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    mode_t mode_ = 0;  // and its permissions, owner and group
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};
