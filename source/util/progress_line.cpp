/*
 * Counts finished work in one atomic and turns it into percent lines with an estimate of the time
 * left. advance adds its units first, then decides from the elapsed time and the kind of output
 * whether say prints. The mutex guards the printing and the record of what was said; the count and
 * the clock are read outside it, so the clock must bear concurrent calls.
 */
#include "util/progress_line.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The first second of a run says nothing.
constexpr double kQuiet = 1.0;

}  // namespace

progress_line::progress_line(std::string what, uint64_t total, std::FILE *out)
    : progress_line(std::move(what), total, out, out != nullptr && ::isatty(::fileno(out)) == 1,
                    steady_seconds) {}

// start_ is declared after now_, so the clock is in place when it is read here.
progress_line::progress_line(std::string what, uint64_t total, std::FILE *out, bool terminal,
                             clock now)
    : what_(std::move(what)),
      total_(total),
      out_(out),
      terminal_(terminal),
      now_(std::move(now)),
      start_(now_()) {}

void progress_line::advance(uint64_t units) {
    const uint64_t done = done_ += units;
    if (out_ == nullptr || total_ == 0) return;
    const double at = now_() - start_;
    if (at < kQuiet) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (terminal_) {
        if (last_said_ >= 0 && at - last_said_ < 1.0) return;
    } else {
        // 37 of 80 units give 370 / 80 = 4 tenths; a jump over several tenths says one line.
        const int tenths = static_cast<int>(std::min<uint64_t>(done, total_) * 10 / total_);
        if (tenths <= tenths_said_) return;
        tenths_said_ = tenths;
    }
    say(done, at);
}

void progress_line::say(uint64_t done, double at) {
    done = std::min(done, total_);
    const int percent = static_cast<int>(done * 100 / total_);
    std::string left;
    if (done > 0 && done < total_) {
        // Assumes a steady rate: 40 of 100 units after 4 s leave 4 * 60 / 40 = 6 s.
        const double seconds = at * static_cast<double>(total_ - done) / static_cast<double>(done);
        left = ", about " + std::to_string(static_cast<long long>(std::ceil(seconds))) + " s left";
    }
    if (terminal_) {
        // Rewritten in place, over as much as the line before took.
        const std::string line = "  " + what_ + ": " + std::to_string(percent) + "%" + left;
        // Padding to width_ blanks the tail of a longer earlier line.
        std::fprintf(out_, "\r%-*s", static_cast<int>(width_), line.c_str());
        width_ = std::max(width_, line.size());
        open_ = true;
    } else {
        std::fprintf(out_, "  %s: %d%%%s\n", what_.c_str(), percent, left.c_str());
    }
    std::fflush(out_);
    last_said_ = at;
}

void progress_line::finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Makes a second call, such as the destructor's, do nothing.
    if (!open_) return;
    // A line rewritten in place ends at its last state: all done.
    const std::string line = "  " + what_ + ": 100%";
    std::fprintf(out_, "\r%-*s\n", static_cast<int>(width_), line.c_str());
    std::fflush(out_);
    open_ = false;
}
