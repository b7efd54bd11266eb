// libFuzzer target: arbitrary bytes through the scan front end, as the viewer
// meets them: recognised by content and converted, and forced through each
// reader (a NIfTI file, the same bytes gzip-compressed, a DICOM file), which
// must either convert them or refuse them with a scan_error.  DICOM decoding
// runs in child processes, which no coverage reaches, so the run is bounded
// by count.
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "scan/scan_dicom.h"
#include "scan/scan_front_end.h"
#include "scan/scan_nifti.h"

namespace {

std::string folder;

void WriteFile(const std::string &path, const uint8_t *data, size_t size) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
}

// A converted scan must hold what it says.
void Check(const converted_scan &s) {
    if (s.nx < 1 || s.ny < 1 || s.nz < 1) std::abort();
    if (s.voxels.size() != static_cast<size_t>(s.nx) * s.ny * s.nz) std::abort();
}

template <class F>
void Refused(F read) {
    try {
        read();
    } catch (const scan_error &) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char name[] = "/tmp/voxsurf-fuzz-scan-XXXXXX";
    if (mkdtemp(name) == nullptr) std::abort();
    folder = name;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string plain = folder + "/scan.nii", packed = folder + "/scan.nii.gz",
                      dicom = folder + "/scan.dcm";
    WriteFile(plain, data, size);
    WriteFile(dicom, data, size);
    gzFile gz = gzopen(packed.c_str(), "wb1");
    if (gz == nullptr) std::abort();
    if (size > 0 && gzwrite(gz, data, static_cast<unsigned>(size)) != static_cast<int>(size))
        std::abort();
    gzclose(gz);

    // Every reader once: the front end for what it recognises, and directly
    // the readers it did not choose.
    scan_request request;
    bool as_dicom = false;
    for (const std::string &path : {plain, packed}) {
        const scan_kind kind = recognise_scan(path);
        if (kind != scan_kind::none) {
            request.inputs = {path};
            Refused([&] { Check(read_scan(request)); });
        }
        if (kind != scan_kind::nifti) Refused([&] { (void)read_nifti_scan(path, 0, nullptr); });
        as_dicom = as_dicom || kind == scan_kind::dicom;
    }
    if (!as_dicom) Refused([&] { (void)read_dicom_scan({dicom}, dicom_options()); });
    return 0;
}
