#include "scan/isolated_call.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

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

isolated_result run_isolated(const std::function<void(int fd)> &work, std::size_t max_resident,
                             double max_seconds) {
    isolated_result result;
    const pid_t parent = ::getpid();
    const auto started = std::chrono::steady_clock::now();
    int fds[2];
    if (::pipe(fds) != 0) {
        result.death = std::string("cannot make a pipe: ") + std::strerror(errno);
        return result;
    }
    std::fflush(nullptr);
    // The child starts with the parent's pages: its budget comes on top.
    if (max_resident > 0) max_resident += resident_bytes(::getpid());
    const pid_t pid = ::fork();
    if (pid < 0) {
        result.death = std::string("cannot start a process: ") + std::strerror(errno);
        ::close(fds[0]);
        ::close(fds[1]);
        return result;
    }
    if (pid == 0) {
        // A child must not outlive a parent killed while it works.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(1);
        // A crash ends the child as a crash, whatever handlers the parent set:
        // a sanitizer's or a fuzzer's would report it as a crash of their own.
        // Straight to the kernel, since sanitizers keep signal() from undoing
        // theirs; an all-zero action is the default one in every layout.
        for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
            const unsigned long default_action[8] = {};
            ::syscall(SYS_rt_sigaction, sig, default_action, nullptr, 8);  // 64 signals, 8 bytes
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
        ::close(fds[0]);
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, 2);
        work(fds[1]);
        ::close(fds[1]);
        ::_exit(0);
    }
    ::close(fds[1]);
    char buffer[65536];
    bool killed = false, too_long = false;
    for (;;) {
        // Woken at least every 50 ms to look at the child's memory and time.
        pollfd p = {fds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, 50);
        if (max_resident > 0 && !killed && resident_bytes(pid) > max_resident) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - started;
        if (max_seconds > 0 && !killed && !too_long && spent.count() > max_seconds) {
            ::kill(pid, SIGKILL);
            too_long = true;
        }
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) continue;
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (too_long) {
        char text[64];
        std::snprintf(text, sizeof text, "took longer than %g s", max_seconds);
        result.death = text;
    } else if (killed) {
        result.death = "took more memory than its size can need (" +
                       std::to_string(max_resident >> 20) + " MB)";
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        result.completed = true;
    } else if (WIFSIGNALED(status)) {
        result.death = std::string("crashed (") + strsignal(WTERMSIG(status)) + ")";
    } else {
        result.death = "gave up (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
    }
    return result;
}

shared_memory::shared_memory(std::size_t bytes) : size_(bytes) {
    void *p = ::mmap(nullptr, bytes > 0 ? bytes : 1, PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<unsigned char *>(p);
}

shared_memory::~shared_memory() { ::munmap(data_, size_ > 0 ? size_ : 1); }
