// read_dicom_scan, through the DICOM module, loaded on first use.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <mutex>
#include <new>

#include "scan/scan_dicom.h"
#include "util/phase_times.h"

namespace {

using entry_point = int (*)(const std::vector<std::string> &, const dicom_options &, scan_image *,
                            std::string *);

// The module installed beside the program (its library folder), else the
// one in the build the program comes from.
entry_point load(std::string *why) {
    std::vector<std::string> places;
    char self[PATH_MAX];
    // readlink adds no terminating zero, so the path is cut to its n bytes. If the call fails,
    // only the build's folder is tried.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        const std::filesystem::path folder =
            std::filesystem::path(std::string(self, n)).parent_path();
        places.push_back((folder / VOXSURF_INSTALLED_MODULES / VOXSURF_DICOM_MODULE)
                             .lexically_normal()
                             .string());
    }
    places.push_back(std::string(VOXSURF_BUILD_MODULES "/" VOXSURF_DICOM_MODULE));
    for (const std::string &path : places) {
        // Only a missing file moves the search on. The first file that exists decides: if it does
        // not load or lacks the entry point, the search ends there with the reason in `why`.
        if (::access(path.c_str(), F_OK) != 0) continue;
        void *module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            *why = ::dlerror();
            return nullptr;
        }
        // The handle is never closed, because the returned pointer leads into the module and has
        // to stay valid for later calls.
        if (void *f = ::dlsym(module, "voxsurf_read_dicom_scan"))
            return reinterpret_cast<entry_point>(f);
        *why = path + " has no DICOM reader";
        return nullptr;
    }
    *why = std::string(VOXSURF_DICOM_MODULE) + " is not installed beside the program";
    return nullptr;
}

}  // namespace

scan_image read_dicom_scan(const std::vector<std::string> &inputs, const dicom_options &options) {
    static std::once_flag once;
    static entry_point entry = nullptr;
    static std::string why;
    // Threads arriving during the first load wait for it. A failed load is kept too, so later
    // calls throw the same reason without searching again.
    std::call_once(once, [] {
        entry = load(&why);
        phase_done("load the DICOM reader");
    });
    if (entry == nullptr) throw scan_error("cannot read DICOM: " + why);
    scan_image out;
    std::string refusal;
    // The entry point reports by code and text, and the exceptions are raised on this side. A code
    // other than the two named counts as a refusal.
    switch (entry(inputs, options, &out, &refusal)) {
        case kDicomRead:
            return out;
        case kDicomOutOfMemory:
            throw std::bad_alloc();
        default:
            throw scan_error(refusal);
    }
}
