// What a file system entry is, in words, for refusals of what is not a
// regular file: a device or FIFO never ends, and reading it would block; and
// the one way inputs are opened.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

inline const char *file_kind(mode_t mode) {
    return S_ISREG(mode)    ? "a regular file"
           : S_ISDIR(mode)  ? "a directory"
           : S_ISCHR(mode)  ? "a character device"
           : S_ISBLK(mode)  ? "a block device"
           : S_ISFIFO(mode) ? "a FIFO"
           : S_ISSOCK(mode) ? "a socket"
                            : "not a regular file";
}

// Why `path` cannot be read as a file: "" when it is a regular file (or a
// link to one); else one line naming it ("'x' is a FIFO, not a regular file").
inline std::string not_a_regular_file(const std::string &path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return "cannot read '" + path + "': " + std::strerror(errno);
    if (S_ISREG(st.st_mode)) return "";
    return "'" + path + "' is " + file_kind(st.st_mode) + ", not a regular file";
}

// Opens `path` for reading as the readers do: without waiting on a FIFO or
// taking a terminal, then asks the descriptor, not the name (which may name
// another file by then), what it is.  The descriptor of a regular file, or of
// a directory where `directories` allows, reading as usual again; else -1,
// with `why` one line naming the path.
inline int open_input(const std::string &path, std::string *why, bool directories = false) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *why = "cannot read '" + path + "': " + std::strerror(errno);
        return -1;
    }
    struct stat st = {};
    if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || (directories && S_ISDIR(st.st_mode)))) {
        *why = "'" + path + "' is " + file_kind(st.st_mode) + ", not a regular file";
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}
