#include "output/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <new>

#include "util/check.h"
#include "util/file_kind.h"
#include "util/quoted.h"

namespace {

// The writing thread's buffer for its runs, kept from one run to the next.
char *thread_buffer() {
    static thread_local std::unique_ptr<char[]> buffer(new (std::nothrow) char[kPieceBytes]);
    return buffer.get();
}

// Writes all `n` bytes at `p` at `at` of `fd`; false, with errno, when it cannot.
bool write_all_at(int fd, const char *p, size_t n, uint64_t at) {
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(at));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = EIO;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
        at += static_cast<uint64_t>(w);
    }
    return true;
}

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

// What a partial file's name starts with: the output's name, cut where the
// whole would pass NAME_MAX, then ".partial.".  The PID and a counter follow.
constexpr size_t kPartialSuffixRoom = 32;  // ".partial." + 7-digit PID + "." + 10 digits

std::string partial_prefix(const std::string &name) {
    const size_t most = NAME_MAX - kPartialSuffixRoom;
    return (name.size() > most ? name.substr(0, most) : name) + ".partial.";
}

// Removes the partial files for `name` in `folder` that no run holds.  A live
// run holds a lock on its partial file (flock, which another PID namespace
// shares, and which a network file system passes between hosts), so a PID of
// another namespace or host never counts, and nor does a PID used again.
void remove_stale(const std::string &folder, const std::string &name) {
    DIR *dir = ::opendir(folder.c_str());
    if (!dir) return;
    const std::string prefix = partial_prefix(name);
    while (const dirent *e = ::readdir(dir)) {
        const char *entry = e->d_name;
        if (std::strncmp(entry, prefix.c_str(), prefix.size()) != 0) continue;
        const int fd = ::openat(::dirfd(dir), entry,
                                O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat held, named;
        // Locked, and still the file under that name: no run holds it.
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(::dirfd(dir), entry, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
            ::unlinkat(::dirfd(dir), entry, 0);
        }
        ::close(fd);
    }
    ::closedir(dir);
}

}  // namespace

void remove_partial_files() { remove_pending(); }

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
        mode_ = st.st_mode & 07777;
        uid_ = st.st_uid;
        gid_ = st.st_gid;
    }
    const std::string folder = folder_of(target_), name = name_of(target_);
    remove_stale(folder, name);
    static unsigned counter = 0;
    int fd = -1;
    watch_exits();
    for (int tries = 0; fd < 0 && tries < 100; ++tries) {
        partial_ = folder + "/" + partial_prefix(name) + std::to_string(::getpid()) + "." +
                   std::to_string(counter++);
        // Held before it exists, so that a signal the moment it is created
        // still removes it.
        hold(partial_);
        // O_EXCL: the name is this run's alone, and no link under it is followed.
        fd = ::open(partial_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            const int err = errno;
            release(partial_);
            errno = err;
            if (err != EEXIST) break;
            continue;
        }
        // Locked before anything is written, and still under its name: a
        // sweep that found it unlocked in between has removed it, or will.
        struct stat held, named;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &held) != 0 ||
            ::lstat(partial_.c_str(), &named) != 0 || named.st_ino != held.st_ino ||
            named.st_dev != held.st_dev) {
            ::close(fd);
            fd = -1;
            release(partial_);
            errno = EEXIST;
        }
    }
    if (fd < 0) {
        const std::string why = std::strerror(errno);
        partial_.clear();
        return fail("cannot write " + quoted(path) + ": " + why);
    }
    fd_ = fd;
    // The lock lasts until the partial file lands or goes, past the close
    // that finish() makes of fd_.
    lock_fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    writer_.reset(fd);
    note_.clear();
    if (existed_) keep_access(path);
    return true;
}

void partial_file::keep_access(const std::string &path) {
    // The owner first: a change of owner clears the set-ID bits of the mode.
    struct stat st;
    if (::fstat(fd_, &st) == 0 && (st.st_uid != uid_ || st.st_gid != gid_) &&
        ::fchown(fd_, uid_, gid_) != 0) {
        note_ = "cannot keep the owner and group of " + quoted(path) + " (" + std::strerror(errno) +
                "): the new file is this user's";
    }
    if (::fchmod(fd_, mode_) != 0 && note_.empty()) {
        note_ =
            "cannot keep the permissions of " + quoted(path) + " (" + std::strerror(errno) + ")";
    }
}

bool partial_file::start_writing(const void *data, size_t n, uint64_t at) {
    if (!start_writing_pieces(data, n, at, std::max<size_t>(n, 1))) return false;
    ready(0);
    return true;
}

bool partial_file::start_writing_pieces(const void *data, size_t n, uint64_t at, size_t piece) {
    if (fd_ < 0 || flusher_.running()) return fail("cannot write " + quoted(path_) + ": not open");
    VOXSURF_CHECK(piece > 0);
    const size_t count = std::max<size_t>(1, (n + piece - 1) / piece);
    pieces_ = std::make_unique<filled_pieces>();
    pieces_->filled.assign(count, false);
    filled_pieces *p = pieces_.get();
    flusher_.start([this, p, data, n, at, piece, count] {
        // One thread: the caller's work keeps the cores, and one thread
        // copies into the page cache as fast as the disk takes it, each run
        // of filled pieces as it comes.
        const char *bytes = static_cast<const char *>(data);
        std::vector<bool> written(count, false), filled;
        size_t left = count;
        int err = 0;
        while (left > 0 && err == 0) {
            {
                std::unique_lock<std::mutex> lock(p->mutex);
                p->changed.wait(lock, [p] { return p->stop || p->waiting > 0; });
                if (p->stop) {
                    err = ECANCELED;
                    break;
                }
                filled = p->filled;
                p->waiting = 0;
            }
            for (size_t k = 0; k < count && err == 0;) {
                if (!filled[k] || written[k]) {
                    ++k;
                    continue;
                }
                size_t end = k;
                while (end < count && filled[end] && !written[end]) written[end++] = true;
                const size_t from = k * piece, to = std::min(n, end * piece);
                if (!write_bytes(writer_, at + from, bytes + from, to - from, 1)) err = errno;
                left -= end - k;
                k = end;
            }
        }
        if (err == 0 && ::fsync(fd_) != 0) err = errno;
        flush_error_ = err;
    });
    return true;
}

void partial_file::ready(size_t k) {
    filled_pieces *p = pieces_.get();
    VOXSURF_CHECK(p != nullptr && k < p->filled.size());
    {
        std::lock_guard<std::mutex> lock(p->mutex);
        VOXSURF_CHECK(!p->filled[k]);
        p->filled[k] = true;
        ++p->waiting;
    }
    p->changed.notify_one();
}

// Ends the flusher's wait for pieces that will not come: it stops, and its
// file fails.
void partial_file::stop_waiting(bool unless_all_filled) {
    if (!pieces_) return;
    {
        std::lock_guard<std::mutex> lock(pieces_->mutex);
        const bool all = std::find(pieces_->filled.begin(), pieces_->filled.end(), false) ==
                         pieces_->filled.end();
        if (!(unless_all_filled && all)) pieces_->stop = true;
    }
    pieces_->changed.notify_one();
}

bool partial_file::finish() {
    if (fd_ < 0) return finished_ || fail("cannot write " + quoted(path_) + ": not open");
    // An fsync's error is said once per file: the flusher's is kept.
    stop_waiting(true);
    flusher_.wait();
    pieces_.reset();
    int err = writer_.error() != 0 ? writer_.error() : flush_error_;
    if (err == 0 && ::fsync(fd_) != 0) err = errno;
    if (::close(fd_) != 0 && err == 0) err = errno;
    fd_ = -1;
    writer_.reset(-1);
    if (err != 0) return fail("cannot write " + quoted(path_) + ": " + std::strerror(err));
    finished_ = true;
    return true;
}

bool partial_file::land() {
    if (!finished_) return fail("cannot write " + quoted(path_) + ": not finished");
    const std::string raced = " while this run wrote it (another run?); it was left as it is";
    if (!existed_) {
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
    partial_.clear();
    finished_ = false;
    unlock();
    return true;
}

void partial_file::unlock() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = -1;
}

void partial_file::discard() {
    stop_waiting(false);
    flusher_.wait();
    pieces_.reset();
    flush_error_ = 0;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    writer_.reset(-1);
    finished_ = false;
    if (!partial_.empty()) {
        ::unlink(partial_.c_str());
        release(partial_);
    }
    partial_.clear();
    unlock();
}

void output_writer::reset(int fd) {
    fd_ = fd;
    error_ = 0;
    end_ = 0;
}

bool output_writer::fail(int error) {
    int none = 0;
    error_.compare_exchange_strong(none, error != 0 ? error : EIO);
    errno = error_.load();
    return false;
}

bool output_writer::reserve(uint64_t bytes) {
    if (error() != 0) return fail(error());
    if (bytes == 0) return true;
    if (bytes > uint64_t(std::numeric_limits<off_t>::max())) return fail(EFBIG);
    if (::fallocate(fd_, 0, 0, static_cast<off_t>(bytes)) == 0) return true;
    // Where the file system cannot reserve room, the writes find out.
    return errno == ENOSPC || errno == EFBIG || errno == EDQUOT ? fail(errno) : true;
}

bool output_writer::write(const void *data, size_t n, uint64_t at) {
    if (error() != 0) return fail(error());
    if (n == 0) return true;
    if (!write_all_at(fd_, static_cast<const char *>(data), n, at)) return fail(errno);
    // Only a start: the file is durable at the fsync, which then waits for
    // less.  A file system that cannot start it just leaves it to the fsync.
    ::sync_file_range(fd_, static_cast<off_t>(at), static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
    for (uint64_t was = end(); was < at + n && !end_.compare_exchange_weak(was, at + n);) {
    }
    return true;
}

output_run::output_run(output_writer *out, uint64_t at)
    : out_(out), buffer_(thread_buffer()), capacity_(kPieceBytes), at_(at) {
    if (buffer_) return;
    out_->fail(ENOMEM);
    buffer_ = spill_;
    capacity_ = kMostRoom;
}

void output_run::bytes(const void *data, size_t n) {
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        const size_t piece = std::min(n, kMostRoom);
        std::memcpy(room(piece), p, piece);
        p += piece;
        n -= piece;
    }
}

bool output_run::flush() {
    const bool ok = !failed() && (used_ == 0 || out_->write(buffer_, used_, at_));
    at_ += used_;
    used_ = 0;
    if (!ok) {
        buffer_ = spill_;
        capacity_ = kMostRoom;
    }
    return ok;
}

namespace {

// Calls piece(from, size) for the kPieceBytes pieces of `n` bytes, in order
// within each of up to `threads` slabs of them, side by side, until the output
// fails; false, with errno, when it has.
template <class Piece>
bool in_pieces(output_writer &out, uint64_t n, int threads, Piece piece) {
    VOXSURF_CHECK(threads >= 1);
    const int64_t pieces = static_cast<int64_t>((n + kPieceBytes - 1) / kPieceBytes);
    for_slabs(
        pieces,
        [&](int64_t first, int64_t last, int64_t) {
            for (int64_t p = first; p < last && out.error() == 0; ++p) {
                const uint64_t from = static_cast<uint64_t>(p) * kPieceBytes;
                piece(from, static_cast<size_t>(std::min<uint64_t>(kPieceBytes, n - from)));
            }
        },
        threads);
    return out.error() == 0 || out.fail(out.error());
}

}  // namespace

bool write_filled(output_writer &out, uint64_t at, uint64_t n, const fill_range &fill,
                  int threads) {
    return in_pieces(out, n, threads, [&](uint64_t from, size_t size) {
        char *buffer = thread_buffer();
        if (!buffer) {
            out.fail(ENOMEM);
            return;
        }
        fill(from, size, buffer);
        out.write(buffer, size, at + from);
    });
}

bool write_bytes(output_writer &out, uint64_t at, const void *data, size_t n, int threads) {
    const char *bytes = static_cast<const char *>(data);
    return in_pieces(out, n, threads,
                     [&](uint64_t from, size_t size) { out.write(bytes + from, size, at + from); });
}
