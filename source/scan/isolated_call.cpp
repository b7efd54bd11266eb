#include "scan/isolated_call.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#if defined(VOXSURF_SANITIZED) && __has_include(<sanitizer/common_interface_defs.h>)
#include <sanitizer/common_interface_defs.h>
#endif

bool write_all(int fd, const std::string &text) {
    const char *p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

namespace {

// A process's mapped and resident memory in bytes, from /proc; 0 when unknown.
std::size_t memory_bytes(pid_t pid, bool resident) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/statm", static_cast<int>(pid));
    std::FILE *f = std::fopen(path, "r");
    if (f == nullptr) return 0;
    unsigned long size = 0, in_memory = 0;
    const int got = std::fscanf(f, "%lu %lu", &size, &in_memory);
    std::fclose(f);
    if (got != 2) return 0;
    return (resident ? in_memory : size) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}
std::size_t resident_bytes(pid_t pid) { return memory_bytes(pid, true); }

}  // namespace

namespace {

// A child's exit status from here up is end_child_for's: this plus an errno.
constexpr int kOutsideExit = 64;

// One child of run_isolated, as the parent watches it.
struct child {
    pid_t pid = -1;
    int fd = -1;  // the read end of its pipe, until it closes
    bool killed = false, too_long = false;
};

// The child's side, after the fork: made safe to run untrusted work, then
// work(write_fd), then gone without running anything of the parent's.
[[noreturn]] void be_child(const std::function<void(int fd)> &work, int fds[2], pid_t parent,
                           std::size_t max_resident, const std::vector<child> &children) {
    // A child must not outlive a parent killed while it works.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    // A crash ends the child as a crash, whatever handlers the parent set:
    // a sanitizer's or a fuzzer's would report it as a crash of their own.
    // Straight to the kernel, since sanitizers keep signal() from undoing
    // theirs; an all-zero action is the default one in every layout.
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
        const unsigned long default_action[8] = {};
        ::syscall(SYS_rt_sigaction, sig, default_action, nullptr,
                  8);  // 64 signals, 8 bytes
    }
    // An allocation beyond the budget then fails at once rather than
    // growing until the parent sees it (sanitizers map their memory up
    // front, so under them only the parent's watch applies).
    if (max_resident > 0) {
        const rlim_t limit = memory_bytes(::getpid(), false) + max_resident;
        const rlimit r = {limit, limit};
        ::setrlimit(RLIMIT_AS, &r);
    }
#if defined(VOXSURF_SANITIZED) && __has_include(<sanitizer/common_interface_defs.h>)
    // Nor may a sanitizer's report here pass for the parent's (a fuzzer
    // keeps the input of every death it hears of).
    __sanitizer_set_death_callback(nullptr);
#endif
    for (const child &earlier : children) {
        if (earlier.fd >= 0) ::close(earlier.fd);
    }
    ::close(fds[0]);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0 && null != 2) {
        ::dup2(null, 2);
        ::close(null);
    }
    work(fds[1]);
    ::close(fds[1]);
    ::_exit(0);
}

// Reads what the children write until every pipe has closed, killing a child
// that grows beyond `max_resident` bytes or runs beyond `max_seconds`.
void watch_children(std::vector<child> &children, std::vector<isolated_result> &results,
                    std::size_t max_resident, double max_seconds,
                    std::chrono::steady_clock::time_point started) {
    char buffer[65536];
    for (;;) {
        std::vector<pollfd> open;
        std::vector<size_t> which;
        for (size_t n = 0; n < children.size(); ++n) {
            if (children[n].fd < 0) continue;
            open.push_back({children[n].fd, POLLIN, 0});
            which.push_back(n);
        }
        if (open.empty()) break;
        // Woken at least every 50 ms to look at the children's memory and time.
        const int ready = ::poll(open.data(), open.size(), 50);
        const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - started;
        for (size_t n : which) {
            child &c = children[n];
            if (max_resident > 0 && !c.killed && resident_bytes(c.pid) > max_resident) {
                ::kill(c.pid, SIGKILL);
                c.killed = true;
            }
            if (max_seconds > 0 && !c.killed && !c.too_long && spent.count() > max_seconds) {
                ::kill(c.pid, SIGKILL);
                c.too_long = true;
            }
        }
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        for (size_t k = 0; k < open.size(); ++k) {
            if (open[k].revents == 0) continue;
            child &c = children[which[k]];
            const ssize_t got = ::read(c.fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                ::close(c.fd);
                c.fd = -1;
                continue;
            }
            results[which[k]].output.append(buffer, static_cast<std::size_t>(got));
        }
    }
}

// How child `c` ended, from its wait status, into `result`.
void say_how_it_ended(const child &c, int status, std::size_t max_resident, double max_seconds,
                      isolated_result *out) {
    isolated_result &result = *out;
    if (c.too_long) {
        char text[64];
        std::snprintf(text, sizeof text, "took longer than %g s", max_seconds);
        result.death = text;
    } else if (c.killed) {
        result.death = "took more memory than its size can need (" +
                       std::to_string(max_resident >> 20) + " MB)";
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        result.completed = true;
    } else if (WIFEXITED(status) && WEXITSTATUS(status) >= kOutsideExit) {
        result.outside_cause = true;
        result.death = std::string("could not go on (") +
                       std::strerror(WEXITSTATUS(status) - kOutsideExit) + ")";
    } else if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const bool crash = sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL ||
                           sig == SIGABRT || sig == SIGSYS || sig == SIGTRAP;
        if (crash) {
            result.death = std::string("crashed (") + strsignal(sig) + ")";
        } else {
            result.outside_cause = true;
            result.death =
                "was killed by signal " + std::to_string(sig) + " (" + strsignal(sig) + ")";
        }
    } else {
        result.death = "gave up (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
    }
}

}  // namespace

std::vector<isolated_result> run_isolated(const std::vector<std::function<void(int fd)>> &works,
                                          std::size_t max_resident, double max_seconds) {
    std::vector<isolated_result> results(works.size());
    std::vector<child> children(works.size());
    const pid_t parent = ::getpid();
    const auto started = std::chrono::steady_clock::now();
    std::fflush(nullptr);
    // A child starts with the parent's pages: its budget comes on top.
    if (max_resident > 0) max_resident += resident_bytes(parent);
    // Every fork is made here, by the one thread of the caller that runs: a
    // child forked while another thread holds a lock (the allocator's) would
    // wait for it for ever.
    for (size_t n = 0; n < works.size(); ++n) {
        int fds[2];
        if (::pipe(fds) != 0) {
            results[n].outside_cause = true;
            results[n].death =
                std::string("could not be started (pipe: ") + std::strerror(errno) + ")";
            continue;
        }
        const pid_t pid = ::fork();
        if (pid < 0) {
            results[n].outside_cause = true;
            results[n].death =
                std::string("could not be started (fork: ") + std::strerror(errno) + ")";
            ::close(fds[0]);
            ::close(fds[1]);
            continue;
        }
        if (pid == 0) be_child(works[n], fds, parent, max_resident, children);
        ::close(fds[1]);
        children[n].pid = pid;
        children[n].fd = fds[0];
    }
    watch_children(children, results, max_resident, max_seconds, started);
    for (size_t n = 0; n < children.size(); ++n) {
        const child &c = children[n];
        if (c.pid < 0) continue;
        int status = 0;
        while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
        }
        say_how_it_ended(c, status, max_resident, max_seconds, &results[n]);
    }
    return results;
}

isolated_result run_isolated(const std::function<void(int fd)> &work, std::size_t max_resident,
                             double max_seconds) {
    return run_isolated(std::vector<std::function<void(int)>>{work}, max_resident, max_seconds)
        .front();
}

void end_child_for(int error) { ::_exit(kOutsideExit + std::clamp(error, 1, 255 - kOutsideExit)); }
