/*
 * Builds an output beside its final name and moves it there once it is complete. open() settles
 * the real target, notes the device and inode of a file already there, and creates the partial
 * file; data goes in through stream() or start_writing(), finish() brings it to the disk and
 * closes it, and land() renames it. The steps must come in that order, and one that fails goes
 * through fail(), which discards the partial file. Partial paths are also kept in the process-wide
 * table pending, from which the exit and signal handlers unlink what has not landed.
 */
#include "output/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>

#include "output/mapped_output.h"
#include "util/file_kind.h"
#include "util/quoted.h"

namespace {

// Threads that write an output behind the caller's work: enough to keep the
// disk's queue full, few enough that the work keeps most cores.
constexpr int kWriters = 4;

// The partial files of the process that have not landed, for the exit and
// signal handlers: slots of C strings, taken and given back outside them.
constexpr int kSlots = 8;
// A null slot is free. The entries are atomic because a signal may arrive in the middle of a
// change, and plain C strings because the handler can pass them to unlink without allocating.
std::atomic<char *> pending[kSlots];

void remove_pending() {
    for (auto &slot : pending) {
        if (char *p = slot.load()) ::unlink(p);
    }
}

// Removes the partial files, then lets the signal do what it would have done.
extern "C" void on_signal(int sig) {
    const int saved = errno;
    remove_pending();
    struct sigaction dfl = {};
    // The signal is blocked while its handler runs, so the one raised below is delivered on
    // return, when the default action ends the process and its parent sees the signal as the
    // cause.
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
    errno = saved;
}

void watch_exits() {
    static bool watching = false;
    if (watching) return;
    watching = true;
    std::atexit(remove_pending);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        // A signal the caller ignores (nohup's SIGHUP) stays ignored.
        struct sigaction old = {};
        if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        struct sigaction action = {};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        ::sigaction(sig, &action, nullptr);
    }
}

void hold(const std::string &path) {
    char *copy = ::strdup(path.c_str());
    for (auto &slot : pending) {
        char *empty = nullptr;
        if (copy && slot.compare_exchange_strong(empty, copy)) return;
    }
    std::free(copy);  // more outputs than slots: only exit() cleans this one up
}

void release(const std::string &path) {
    for (auto &slot : pending) {
        char *p = slot.load();
        // The slot is emptied before its string is freed, so a handler that looks afterwards finds
        // no freed pointer.
        if (p && path == p && slot.compare_exchange_strong(p, nullptr)) {
            std::free(p);
            return;
        }
    }
}

std::string folder_of(const std::string &path) {
    const std::string folder = std::filesystem::path(path).parent_path().string();
    return folder.empty() ? "." : folder;
}

std::string name_of(const std::string &path) {
    return std::filesystem::path(path).filename().string();
}

// Removes NAME.partial.PID.N files of `folder` whose run no longer exists.
void remove_stale(const std::string &folder, const std::string &name) {
    DIR *dir = ::opendir(folder.c_str());
    if (!dir) return;
    const std::string prefix = name + ".partial.";
    while (const dirent *e = ::readdir(dir)) {
        const char *entry = e->d_name;
        if (std::strncmp(entry, prefix.c_str(), prefix.size()) != 0) continue;
        char *end = nullptr;
        const long pid = std::strtol(entry + prefix.size(), &end, 10);
        // For mesh.stl.partial.4321.0 strtol reads 4321 and stops at the dot. Zero and negative
        // numbers are refused because kill would take them for process groups.
        if (end == entry + prefix.size() || *end != '.' || pid <= 0 || pid > INT_MAX) continue;
        // Signal 0 only asks whether the process exists. ESRCH means it is gone, while EPERM comes
        // from a live process of another user. This process's own files are passed over, as
        // another partial_file may be writing one.
        if (pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
            continue;
        ::unlinkat(::dirfd(dir), entry, 0);
    }
    ::closedir(dir);
}

}  // namespace

bool path_exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool same_file(const std::string &a, const std::string &b) {
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

std::string input_overwritten(const std::string &output, const std::vector<std::string> &inputs) {
    for (const std::string &input : inputs) {
        if (same_file(output, input)) return input;
    }
    return "";
}

partial_file::~partial_file() { discard(); }

// Compares the folders by inode and the names as text, because the output itself may not exist yet
// and then has no inode to compare.
bool partial_file::same_target(const partial_file &other) const {
    struct stat a, b;
    return name_of(target_) == name_of(other.target_) &&
           ::stat(folder_of(target_).c_str(), &a) == 0 &&
           ::stat(folder_of(other.target_).c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

bool partial_file::fail(const std::string &why) {
    discard();
    why_ = why;
    return false;
}

bool partial_file::open(const std::string &path, bool replace) {
    discard();
    path_ = target_ = path;
    existed_ = finished_ = false;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            char *real = ::realpath(path.c_str(), nullptr);
            // This stat replaces the link's own data in st, so the type check and the inode kept
            // below are those of the file behind the link.
            if (!real || ::stat(real, &st) != 0) {
                std::free(real);
                return fail(quoted(path) +
                            " is a link to nothing that exists: choose another output");
            }
            target_ = real;
            std::free(real);
            if (!S_ISREG(st.st_mode)) {
                return fail(quoted(path) + " is a link to " + quoted(target_) + ", which is " +
                            file_kind(st.st_mode) + ": choose another output");
            }
        } else if (!S_ISREG(st.st_mode)) {
            return fail(quoted(path) + " is " + file_kind(st.st_mode) +
                        ", not a regular file: choose another output");
        }
        if (!replace) return fail(quoted(path) + " exists; use --force to replace it");
        existed_ = true;
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }
    const std::string folder = folder_of(target_), name = name_of(target_);
    remove_stale(folder, name);
    static unsigned counter = 0;
    int fd = -1;
    watch_exits();
    // Only a name that is taken is tried again, up to 100 tries in all; other errors end the loop.
    // counter is shared by the whole process, so after mesh.stl.partial.4321.0 the next try, for
    // this output or another, has the number 1.
    for (int tries = 0; fd < 0 && tries < 100; ++tries) {
        partial_ = folder + "/" + name + ".partial." + std::to_string(::getpid()) + "." +
                   std::to_string(counter++);
        // Held before it exists, so that a signal the moment it is created
        // still removes it.
        hold(partial_);
        // O_EXCL: the name is this run's alone, and no link under it is followed.
        // Read and write: a mapping of it for writing needs both.
        fd = ::open(partial_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            const int err = errno;
            release(partial_);
            errno = err;
            if (err != EEXIST) break;
        }
    }
    if (fd < 0) {
        const std::string why = std::strerror(errno);
        // The last name tried was not created here, so it is forgotten before fail(), whose
        // discard would otherwise unlink it.
        partial_.clear();
        return fail("cannot write " + quoted(path) + ": " + why);
    }
    file_ = ::fdopen(fd, "w+b");
    if (file_ == nullptr) {
        const std::string why = std::strerror(errno);
        ::close(fd);
        return fail("cannot write " + quoted(path) + ": " + why);
    }
    return true;
}

bool partial_file::start_writing(const void *data, size_t n) {
    if (file_ == nullptr || flusher_.joinable())
        return fail("cannot write " + quoted(path_) + ": not open");
    // Room first, so that a full disk is said now.
    if (reserve_room(file_, n) == file_room::none)
        return fail("cannot write " + quoted(path_) + ": " + std::strerror(errno));
    // errno belongs to each thread, so the result is carried over in flush_error_, which finish()
    // reads after the join. The thread holds only the pointer to the data, which must stay valid
    // until then.
    flusher_ = std::thread([this, data, n] {
        const bool ok = (n == 0 || write_bytes(file_, data, n, kWriters)) &&
                        std::fflush(file_) == 0 && ::fsync(fileno(file_)) == 0;
        flush_error_ = ok ? 0 : errno;
    });
    return true;
}

bool partial_file::finish() {
    if (file_ == nullptr) return finished_ || fail("cannot write " + quoted(path_) + ": not open");
    // An fsync's error is said once per file: the flusher's is kept.
    if (flusher_.joinable()) flusher_.join();
    int err = flush_error_;
    if (err == 0 && (std::fflush(file_) != 0 || ::fsync(fileno(file_)) != 0)) err = errno;
    // The stream is closed even after an error, and the first error is the one reported. file_ is
    // then null, so discard does not close it again.
    if (std::fclose(file_) != 0 && err == 0) err = errno;
    file_ = nullptr;
    if (err != 0) return fail("cannot write " + quoted(path_) + ": " + std::strerror(err));
    finished_ = true;
    return true;
}

bool partial_file::land() {
    if (!finished_) return fail("cannot write " + quoted(path_) + ": not finished");
    const std::string raced = " while this run wrote it (another run?); it was left as it is";
    if (!existed_) {
        // The kernel refuses this rename with EEXIST if something has turned up under the name
        // since open(), so check and rename are one step.
        if (::renameat2(AT_FDCWD, partial_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) !=
            0) {
            int err = errno;
            // File systems without the no-replace rename: check, then rename.
            if (err == EINVAL || err == ENOSYS) {
                err = path_exists(target_)                                  ? EEXIST
                      : std::rename(partial_.c_str(), target_.c_str()) == 0 ? 0
                                                                            : errno;
            }
            if (err == EEXIST) return fail(quoted(path_) + " appeared" + raced);
            if (err != 0) return fail("cannot write " + quoted(path_) + ": " + std::strerror(err));
        }
    } else {
        // Exchanged, the partial name holds what was the output: it must be
        // the file seen at open, or the exchange is undone.
        struct stat st;
        if (::renameat2(AT_FDCWD, partial_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) ==
            0) {
            // A different inode means that another file took the name after open(). The second
            // exchange puts it back, and the partial name again holds this run's file for fail()
            // to remove.
            if (::lstat(partial_.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_) {
                ::renameat2(AT_FDCWD, partial_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE);
                return fail(quoted(path_) + " was replaced" + raced);
            }
        } else if (errno == ENOENT) {
            return fail(quoted(path_) + " was removed" + raced);
        } else if (errno == EINVAL || errno == ENOSYS) {
            if (::lstat(target_.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_)
                return fail(quoted(path_) + " was replaced" + raced);
            if (std::rename(partial_.c_str(), target_.c_str()) != 0)
                return fail("cannot write " + quoted(path_) + ": " + std::strerror(errno));
        } else {
            return fail("cannot write " + quoted(path_) + ": " + std::strerror(errno));
        }
    }
    release(partial_);
    ::unlink(partial_.c_str());  // the replaced file, after an exchange
    // An empty name tells discard, which the destructor calls, that there is nothing left to
    // remove.
    partial_.clear();
    finished_ = false;
    return true;
}

void partial_file::discard() {
    // The thread still uses file_, so it is joined before the stream is closed; destroying a
    // joinable thread would also end the process.
    if (flusher_.joinable()) flusher_.join();
    flush_error_ = 0;
    if (file_) std::fclose(file_);
    file_ = nullptr;
    finished_ = false;
    if (!partial_.empty()) {
        ::unlink(partial_.c_str());
        release(partial_);
    }
    partial_.clear();
}

file_room reserve_room(std::FILE *f, uint64_t bytes) {
    // Buffered bytes have not moved the descriptor's offset yet, and the room must start after
    // them.
    if (std::fflush(f) != 0) return file_room::none;
    const int fd = fileno(f);
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at < 0 || bytes == 0) return file_room::unreservable;  // not a file to reserve room in
    // Compares by subtraction, as at + bytes could overflow. With a 64-bit off_t and at = 84, up
    // to 2^63 - 85 bytes pass.
    if (bytes > uint64_t(std::numeric_limits<off_t>::max() - at)) {
        errno = EFBIG;
        return file_room::none;
    }
    if (::fallocate(fd, 0, at, static_cast<off_t>(bytes)) == 0) return file_room::reserved;
    // Lack of space, a size limit or a quota counts as no room; other errors, such as a file
    // system without fallocate, let the write go ahead.
    return errno == ENOSPC || errno == EFBIG || errno == EDQUOT ? file_room::none
                                                                : file_room::unreservable;
}

bool reserve_file(std::FILE *f, uint64_t bytes) {
    return reserve_room(f, bytes) != file_room::none;
}
