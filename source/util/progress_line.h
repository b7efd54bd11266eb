// How far a long run is, said as it goes: "  extracting: 40%, about 3 s
// left".  A run done within its first second says nothing.  On a terminal the
// line is rewritten in place at most once a second; elsewhere (a pipe, a log)
// a line is said at each tenth of the work.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

class progress_line {
  public:
    using clock = std::function<double()>;  // seconds, from any start

    // `total` units of work named `what`, said on `out`; `terminal` says
    // whether `out` is one (by default, whether it is a tty).
    progress_line(std::string what, uint64_t total, std::FILE *out = stdout);
    progress_line(std::string what, uint64_t total, std::FILE *out, bool terminal, clock now);
    ~progress_line() { finish(); }

    // `units` more of the work done; from any thread.
    void advance(uint64_t units = 1);
    // The work is done: a line rewritten in place is ended.
    void finish();

  private:
    void say(uint64_t done, double at);

    std::string what_;
    uint64_t total_;
    std::FILE *out_;
    bool terminal_;
    clock now_;
    double start_;
    std::atomic<uint64_t> done_{0};
    std::mutex mutex_;
    double last_said_ = -1;  // when the line was last said
    int tenths_said_ = 0;    // off a terminal: the tenths said
    bool open_ = false;      // on a terminal: a line to end
    size_t width_ = 0;       // on a terminal: the longest line said
};
