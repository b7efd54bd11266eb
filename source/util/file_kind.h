// What a file system entry is, in words, for refusals of what is not a
// regular file: a device or FIFO never ends, and reading it would block.
#pragma once

#include <sys/stat.h>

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
