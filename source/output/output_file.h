// Output files of the command-line tools.  A tool writes NAME.partial and
// renames it onto NAME only when it is complete, so a failed or interrupted run
// never leaves half a file under the name the user asked for.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// True when `path` names an existing file system entry (a dangling link counts).
bool path_exists(const std::string &path);

// True when `a` and `b` both exist and are the same file, also through
// symbolic or hard links.
bool same_file(const std::string &a, const std::string &b);

// Makes the file room for `bytes` more bytes from its position on, so that a
// full disk fails before anything is written, and the file system lays the
// file out once.  False, with errno set, when there is no room; true also
// where the file system cannot reserve room.
bool reserve_file(std::FILE *f, uint64_t bytes);

class partial_file {
  public:
    partial_file() = default;
    partial_file(const partial_file &) = delete;
    partial_file &operator=(const partial_file &) = delete;
    // Removes the partial file unless it was committed.
    ~partial_file();

    // Creates PATH.partial for writing.  Returns false, with errno set, when it
    // cannot.  Until commit, the partial file is also removed when the process
    // ends through exit().
    bool open(const std::string &path);
    std::FILE *stream() const { return file_; }

    // Closes the stream and renames the partial file onto PATH.  An existing
    // PATH is replaced only when `replace` is true; otherwise commit fails with
    // errno EEXIST.  On any failure the partial file is removed and errno says why.
    bool commit(bool replace);

  private:
    void discard();

    std::FILE *file_ = nullptr;
    std::string path_, partial_;
};
