// libFuzzer target: arbitrary bytes as the metadata of a Zarr array (.zarray,
// of a bare array with no chunks stored) and of an OME-Zarr image (.zattrs,
// over one small array), read through the scan front end, which must either
// convert them or refuse them with a scan_error.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "scan/scan_front_end.h"

namespace {

std::string folder;

void WriteFile(const std::string &path, const uint8_t *data, size_t size) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
}

void WriteText(const std::string &path, const std::string &text) {
    WriteFile(path, reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

void Read(const std::string &path) {
    scan_request request;
    request.inputs = {path};
    if (recognise_scan(path) != scan_kind::zarr) std::abort();
    try {
        const converted_scan s = read_scan(request);
        if (s.voxels.size() != static_cast<size_t>(s.nx) * s.ny * s.nz) std::abort();
    } catch (const scan_error &) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char name[] = "/tmp/voxsurf-fuzz-zarr-XXXXXX";
    if (mkdtemp(name) == nullptr) std::abort();
    folder = name;
    for (const char *sub : {"/bare.zarr", "/image.zarr", "/image.zarr/0"}) {
        if (::mkdir((folder + sub).c_str(), 0700) != 0) std::abort();
    }
    // The image's one scale: 4 x 4 x 4 bytes, none stored (the fill value).
    WriteText(folder + "/image.zarr/0/.zarray",
              "{\"zarr_format\": 2, \"shape\": [4, 4, 4], \"chunks\": [2, 2, 2], "
              "\"dtype\": \"|u1\", \"compressor\": null, \"fill_value\": 3, "
              "\"order\": \"C\", \"filters\": null}");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    WriteFile(folder + "/bare.zarr/.zarray", data, size);
    Read(folder + "/bare.zarr");
    WriteFile(folder + "/image.zarr/.zattrs", data, size);
    Read(folder + "/image.zarr");
    return 0;
}
