// Runs a piece of work in a child process, so that a library that aborts or
// crashes on hostile input costs only that input: the caller gets what the
// child wrote before it ended, and whether it ended normally.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

struct isolated_result {
    bool completed = false;  // the child returned from its work and exited with status 0
    std::string output;      // everything the child wrote to its descriptor
    std::string death;       // when not completed: how the child ended ("crashed (...)")
};

// Forks; the child silences its standard error, calls work(fd) with the write
// end of a pipe and exits without running atexit handlers or flushing the
// parent's buffered output.  Memory the parent must see goes through an
// array shared with children (fresh_vector.h) made before the call.  A child whose resident memory grows
// by more than `max_resident` bytes (0: no limit) beyond the parent's is killed,
// as is one that runs longer than `max_seconds` (0: no limit), and one whose
// parent has died.
isolated_result run_isolated(const std::function<void(int fd)> &work, std::size_t max_resident,
                             double max_seconds = 0);

// The same for several pieces of work side by side, one child each, all
// forked from the calling thread (which must be the process's only running
// thread), each with its own budget; the results in the order of `works`.
std::vector<isolated_result> run_isolated(const std::vector<std::function<void(int fd)>> &works,
                                          std::size_t max_resident, double max_seconds = 0);

// Writes all of `text` to `fd`; false when the pipe is gone.
bool write_all(int fd, const std::string &text);
