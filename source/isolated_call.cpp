/*
 * Runs work in a forked child, so a crash there leaves the caller alive. The child writes its
 * output to a pipe; the parent reads to end of file, reaps the child and turns its exit status
 * into success or a cause of death. Memory mapped here before a fork is shared with the child.
 */
#include "isolated_call.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

bool write_all(int fd, const std::string &text) {
    const char *p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        // A write may take only part of the text, so the loop resumes after the bytes accepted.
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

isolated_result run_isolated(const std::function<void(int fd)> &work) {
    isolated_result result;
    int fds[2];
    if (::pipe(fds) != 0) {
        result.death = std::string("cannot make a pipe: ") + std::strerror(errno);
        return result;
    }
    // Text still buffered at the fork would be duplicated in the child and could be printed twice.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        result.death = std::string("cannot start a process: ") + std::strerror(errno);
        ::close(fds[0]);
        ::close(fds[1]);
        return result;
    }
    if (pid == 0) {
        ::close(fds[0]);
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, 2);
        work(fds[1]);
        ::close(fds[1]);
        ::_exit(0);
    }
    ::close(fds[1]);
    char buffer[65536];
    // Drained before waitpid: a child blocked on a full pipe would never exit.
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        result.completed = true;
    } else if (WIFSIGNALED(status)) {
        result.death = std::string("crashed (") + strsignal(WTERMSIG(status)) + ")";
    } else {
        result.death = "gave up (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
    }
    return result;
}

shared_memory::shared_memory(std::size_t bytes) : size_(bytes) {
    // mmap rejects length 0, so an empty request maps one byte, and the destructor unmaps the same
    // length.
    void *p = ::mmap(nullptr, bytes > 0 ? bytes : 1, PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<unsigned char *>(p);
}

shared_memory::~shared_memory() { ::munmap(data_, size_ > 0 ? size_ : 1); }
