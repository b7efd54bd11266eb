// Output files of the command-line tools.  A run writes a partial file of its
// own beside the output and renames it onto the output only when it is
// complete, so a failed, interrupted or raced run never leaves half a file
// under the name the user asked for, nor lands over another run's file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

// True when `path` names an existing file system entry (a dangling link counts).
bool path_exists(const std::string &path);

// True when `a` and `b` both exist and are the same file, also through
// symbolic or hard links.
bool same_file(const std::string &a, const std::string &b);

// The first of `inputs` that `output` is (same_file), or "" when none is.
std::string input_overwritten(const std::string &output, const std::vector<std::string> &inputs);

// Makes the file room for `bytes` more bytes from its position on, so that a
// full disk fails before anything is written, and the file system lays the
// file out once.  False, with errno set, when there is no room; true also
// where the file system cannot reserve room.
bool reserve_file(std::FILE *f, uint64_t bytes);

// reserve_file's work, saying what it found: room reserved, a file or file
// system that cannot reserve any, or no room (errno set; also when the
// stream cannot be flushed).
enum class file_room { reserved, unreservable, none };
file_room reserve_room(std::FILE *f, uint64_t bytes);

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
    // creates this run's partial file beside it.  Removes partial files that
    // runs which no longer exist left for the same output.  Until it lands,
    // the partial file is removed when the process ends through exit() or
    // SIGINT, SIGTERM, SIGHUP or SIGPIPE.  False, with why(), when it cannot.
    bool open(const std::string &path, bool replace);
    std::FILE *stream() const { return file_; }

    // Starts writing the `n` bytes at `data` after what is written so far,
    // then flushing the file to the disk, on threads of its own, so that the
    // caller's work until finish() overlaps both; finish() says whether they
    // were written.  The bytes stay as they are, and nothing more is written
    // to the file, until finish().  False, with why(), and the partial file
    // removed, when there is no room for them.
    bool start_writing(const void *data, size_t n);
    // Flushes the partial file to the disk and closes it; false, with why(),
    // and the partial file removed, when the data cannot be kept.
    bool finish();
    // Renames the finished partial file onto the output if the output is still
    // what it was at open (absent, or the same file), so that of two runs on
    // one output each lands its own file or fails.  False, with why(), and
    // the partial file removed, otherwise.
    bool land();
    // finish(), then land().
    bool commit() { return finish() && land(); }

    // Why open, finish or land failed: one line naming the output.
    const std::string &why() const { return why_; }
    // The regular file the output names: the path, or where its link leads.
    const std::string &target() const { return target_; }
    // True when both claim one output file, whatever the spelling of its path.
    bool same_target(const partial_file &other) const;

  private:
    void discard();
    bool fail(const std::string &why);

    std::FILE *file_ = nullptr;
    std::thread flusher_;  // start_writing's writes and fsync, and what they failed with
    int flush_error_ = 0;
    std::string path_, target_, partial_, why_;
    bool finished_ = false;
    bool existed_ = false;  // the target existed at open, as (dev_, ino_)
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};
