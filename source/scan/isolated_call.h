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
    // When not completed: true when nothing of the input is known from it,
    // as the child could not be started or was killed by a signal that this
    // process did not send (an out-of-memory killer's, a user's); false when
    // the work ended it (a crash, an exit, a budget of memory or time spent).
    bool outside_cause = false;
    std::string output;  // everything the child wrote to its descriptor
    // When not completed: how the child ended, after its name ("crashed
    // (Aborted)", "was killed by signal 9 (Killed)", "could not be started
    // (fork: Resource temporarily unavailable)").
    std::string death;
};

// Forks; the child silences its standard error, calls work(fd) with the write
// end of a pipe and exits without running atexit handlers or flushing the
// parent's buffered output.  Memory the parent must see goes through an
// array shared with children (fresh_vector.h) made before the call.  A child whose resident memory
// grows by more than `max_resident` bytes (0: no limit) beyond the parent's is killed, as is one
// that runs longer than `max_seconds` (0: no limit), and one whose parent has died.
isolated_result run_isolated(const std::function<void(int fd)> &work, std::size_t max_resident,
                             double max_seconds = 0);

// The same for several pieces of work side by side, one child each, all
// forked from the calling thread (which must be the process's only running
// thread), each with its own budget; the results in the order of `works`.
std::vector<isolated_result> run_isolated(const std::vector<std::function<void(int fd)>> &works,
                                          std::size_t max_resident, double max_seconds = 0);

// Ends the child for a cause outside its input, the errno `error` (no
// descriptor or memory left to open a file with): the parent's result then
// has outside_cause, and its death says the error.
[[noreturn]] void end_child_for(int error);

// Writes all of `text` to `fd`; false when the pipe is gone.
bool write_all(int fd, const std::string &text);
