// read_dicom_scan, through the DICOM module, loaded on first use.
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <mutex>
#include <new>
#include <sstream>

#include "scan/dicom_segmentation.h"
#include "scan/scan_dicom.h"
#include "util/phase_times.h"

namespace {

// The folders of the program's own run path, $ORIGIN as the program's
// folder.  The build writes its module's folder there, and installing
// rewrites it to the installed library folder, so that an installed program
// never names a build tree, nor looks anywhere else.
std::vector<std::string> run_path_folders() {
    const char *strings = nullptr;
    const char *run_path = nullptr;
    ElfW(Xword) at = 0;
    for (const ElfW(Dyn) *d = _DYNAMIC; d->d_tag != DT_NULL; ++d) {
        if (d->d_tag == DT_STRTAB) strings = reinterpret_cast<const char *>(d->d_un.d_ptr);
        if (d->d_tag == DT_RUNPATH) {
            at = d->d_un.d_val;
            run_path = "";
        }
    }
    std::vector<std::string> folders;
    if (strings == nullptr || run_path == nullptr) return folders;
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string origin =
        n > 0 ? std::filesystem::path(std::string(self, n)).parent_path().string() : "";
    std::istringstream entries(strings + at);
    for (std::string folder; std::getline(entries, folder, ':');) {
        if (folder.rfind("$ORIGIN", 0) == 0) {
            if (origin.empty()) continue;
            folder = origin + folder.substr(7);
        }
        if (!folder.empty()) folders.push_back(folder);
    }
    return folders;
}

// The module in the first folder of the program's run path that holds it,
// its function `symbol`.
void *load(const char *symbol, std::string *why) {
    std::vector<std::string> places;
    for (const std::string &folder : run_path_folders()) {
        places.push_back(
            (std::filesystem::path(folder) / VOXSURF_DICOM_MODULE).lexically_normal().string());
    }
    for (const std::string &path : places) {
        if (::access(path.c_str(), F_OK) != 0) continue;
        void *module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            *why = ::dlerror();
            return nullptr;
        }
        if (void *f = ::dlsym(module, symbol)) return f;
        *why = path + " has no DICOM reader";
        return nullptr;
    }
    *why = std::string(VOXSURF_DICOM_MODULE) + " is not installed with the program";
    return nullptr;
}

}  // namespace

namespace {

// Calls the module's function `symbol` (an int (*)(Args..., Out *, std::string
// *why)), loading the module on the first call of each, and returns what it
// read or throws what it refused.
template <class Out, class... Args>
Out call_module(const char *symbol, const Args &...args) {
    using entry_type = int (*)(const Args &..., Out *, std::string *);
    static std::once_flag once;
    static entry_type entry = nullptr;
    static std::string why;
    std::call_once(once, [symbol] {
        entry = reinterpret_cast<entry_type>(load(symbol, &why));
        phase_done("load the DICOM reader");
    });
    if (entry == nullptr) throw scan_error("cannot read DICOM: " + why);
    Out out;
    std::string refusal;
    switch (entry(args..., &out, &refusal)) {
        case kDicomRead:
            return out;
        case kDicomOutOfMemory:
            throw std::bad_alloc();
        default:
            throw scan_error(refusal);
    }
}

}  // namespace

scan_image read_dicom_scan(const std::vector<std::string> &inputs, const dicom_options &options) {
    return call_module<scan_image>("voxsurf_read_dicom_scan", inputs, options);
}

dicom_segmentation read_dicom_segmentation(const std::string &path) {
    return call_module<dicom_segmentation>("voxsurf_read_dicom_segmentation", path);
}
