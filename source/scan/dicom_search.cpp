#include "scan/dicom_search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "scan/scan.h"
#include "util/file_kind.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void refuse(const std::string &text) { throw scan_error(text); }

// Whether the file starts like DICOM; *err is why it could not be opened
// (and it is not), or 0.
bool has_signature(const std::string &path, int *err) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    *err = fd < 0 ? errno : 0;
    if (fd < 0) return false;
    unsigned char head[132];
    size_t n = 0;
    for (ssize_t got; n < sizeof head; n += static_cast<size_t>(got)) {
        got = ::read(fd, head + n, sizeof head - n);
        if (got < 0 && errno == EINTR) {
            got = 0;
            continue;
        }
        if (got <= 0) break;
    }
    ::close(fd);
    return dicom_signature(head, n);
}

bool is_dicomdir_name(const fs::path &p) {
    std::string name = p.filename().string();
    std::transform(name.begin(), name.end(), name.begin(), ::toupper);
    return name == "DICOMDIR";
}

// Calls f(path) for the regular files under `folder` until it returns false.
// Symbolic links to folders are not followed, so a link loop cannot trap the
// search; entries that cannot be read or vanish are counted and passed over.
template <class F>
void each_file_under(const std::string &folder, search_tally *tally, F f) {
    std::vector<std::string> folders = {folder};
    while (!folders.empty()) {
        const std::string at = folders.back();
        folders.pop_back();
        DIR *dir = ::opendir(at.c_str());
        if (dir == nullptr) {
            tally->missed(at, errno);
            continue;
        }
        std::vector<std::string> below;
        while (const dirent *e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            const std::string path = at + (at.back() == '/' ? "" : "/") + name;
            struct stat st;
            if (::lstat(path.c_str(), &st) != 0) {
                tally->missed(path, errno);
                continue;
            }
            if (S_ISDIR(st.st_mode)) {
                below.push_back(path);
                continue;
            }
            if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0) continue;  // dangling
            if (S_ISREG(st.st_mode) && !f(path)) {
                ::closedir(dir);
                return;
            }
        }
        ::closedir(dir);
        // Depth first, in name order.
        std::sort(below.rbegin(), below.rend());
        folders.insert(folders.end(), below.begin(), below.end());
    }
}

// The files under `folder` but DICOMDIRs, in path order.
void files_under(const std::string &folder, search_tally *tally, std::vector<std::string> *out) {
    std::vector<std::string> found;
    each_file_under(folder, tally, [&](const std::string &p) {
        if (!is_dicomdir_name(p)) found.push_back(p);
        return true;
    });
    std::sort(found.begin(), found.end());
    out->insert(out->end(), found.begin(), found.end());
}

}  // namespace

std::vector<std::string> dicom_files(const std::vector<std::string> &inputs, search_tally *tally) {
    std::vector<std::string> candidates;
    for (const std::string &input : inputs) {
        struct stat st;
        if (::stat(input.c_str(), &st) != 0)
            refuse("cannot read '" + input + "': " + std::strerror(errno));
        if (S_ISDIR(st.st_mode)) {
            files_under(input, tally, &candidates);
        } else if (is_dicomdir_name(input)) {
            // A DICOMDIR indexes the files of its own folder.
            const std::string folder = fs::path(input).parent_path().string();
            files_under(folder.empty() ? "." : folder, tally, &candidates);
        } else {
            // A FIFO or device would be waited on, or never end.
            const std::string why = not_a_regular_file(input);
            if (!why.empty()) refuse(why);
            candidates.push_back(input);
        }
    }
    std::vector<std::string> files;
    for (const std::string &f : candidates) {
        int err = 0;
        if (has_signature(f, &err)) {
            files.push_back(f);
            continue;
        }
        if (inputs.size() == 1 && f == inputs[0]) {
            refuse(err ? "cannot read '" + f + "': " + std::strerror(err)
                       : "'" + f + "' is not a DICOM file");
        }
        if (err) {
            tally->missed(f, err);
        } else {
            ++tally->not_dicom;
        }
    }
    return files;
}

bool dicom_signature(const unsigned char *head, std::size_t n) {
    if (n >= 132 && std::memcmp(head + 128, "DICM", 4) == 0) return true;
    if (n < 8) return false;
    for (bool big : {false, true}) {
        if (load_u16(head, big) != 0x0008) continue;
        const uint16_t element = load_u16(head + 2, big);
        // Group 0008 of a file without a header begins with its length or
        // with an early element such as (0008,0005) or (0008,0008).
        if (element > 0x0020) continue;
        static const char *const kVRs[] = {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FL", "FD",
                                           "IS", "LO", "LT", "OB", "OW", "PN", "SH", "SL", "SQ",
                                           "SS", "ST", "TM", "UI", "UL", "UN", "US", "UT"};
        for (const char *vr : kVRs) {
            if (head[4] == vr[0] && head[5] == vr[1]) return true;
        }
        if (!big && load_u32(head + 4, false) < 1024) return true;  // implicit VR
    }
    return false;
}

std::vector<std::string> dicom_files_of(const std::vector<std::string> &inputs) {
    search_tally tally;
    try {
        return dicom_files(inputs, &tally);
    } catch (const scan_error &) {
        return inputs;
    }
}

bool folder_has_dicom(const std::string &folder) {
    bool found = false;
    search_tally passed_over;
    int err = 0;
    each_file_under(folder, &passed_over,
                    [&](const std::string &p) { return !(found = has_signature(p, &err)); });
    return found;
}
