#include "output/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// The partial file of the process, removed at exit unless committed: the tools
// end with exit() on a failure, which runs no destructors.
std::string *pending = nullptr;

void remove_pending() {
    if (pending && !pending->empty()) ::unlink(pending->c_str());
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

partial_file::~partial_file() { discard(); }

bool partial_file::open(const std::string &path) {
    discard();
    path_ = path;
    partial_ = path + ".partial";
    // O_NOFOLLOW: a link left under the partial name must not redirect the write.
    const int fd =
        ::open(partial_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        partial_.clear();
        return false;
    }
    file_ = ::fdopen(fd, "wb");
    if (file_ == nullptr) {
        const int err = errno;
        ::close(fd);
        ::unlink(partial_.c_str());
        partial_.clear();
        errno = err;
        return false;
    }
    if (pending == nullptr) {
        pending = new std::string;
        std::atexit(remove_pending);
    }
    *pending = partial_;
    return true;
}

bool partial_file::commit(bool replace) {
    int err = 0;
    if (file_ == nullptr) {
        err = EBADF;
    } else {
        const bool flushed = std::fflush(file_) == 0 && ::fsync(fileno(file_)) == 0;
        if (!flushed) err = errno;
        if (std::fclose(file_) != 0 && err == 0) err = errno;
        file_ = nullptr;
    }
    if (err == 0) {
        if (replace) {
            if (std::rename(partial_.c_str(), path_.c_str()) != 0) err = errno;
        } else if (::renameat2(AT_FDCWD, partial_.c_str(), AT_FDCWD, path_.c_str(),
                               RENAME_NOREPLACE) != 0) {
            err = errno;
            // File systems without the no-replace rename: check, then rename.
            if (err == EINVAL || err == ENOSYS) {
                err = path_exists(path_)                                  ? EEXIST
                      : std::rename(partial_.c_str(), path_.c_str()) == 0 ? 0
                                                                          : errno;
            }
        }
    }
    if (err != 0) {
        discard();
        errno = err;
        return false;
    }
    if (pending) pending->clear();
    partial_.clear();
    return true;
}

void partial_file::discard() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
    if (!partial_.empty()) ::unlink(partial_.c_str());
    if (pending && *pending == partial_) pending->clear();
    partial_.clear();
}

bool reserve_file(std::FILE *f, uint64_t bytes) {
    if (std::fflush(f) != 0) return false;
    const int fd = fileno(f);
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at < 0 || bytes == 0) return true;  // not a file to reserve room in
    if (bytes > uint64_t(std::numeric_limits<off_t>::max() - at)) {
        errno = EFBIG;
        return false;
    }
    if (::fallocate(fd, 0, at, static_cast<off_t>(bytes)) == 0) return true;
    return errno != ENOSPC && errno != EFBIG && errno != EDQUOT;
}
