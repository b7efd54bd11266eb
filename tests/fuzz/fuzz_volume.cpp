// libFuzzer target: arbitrary bytes as a volume file, through the real loader
// and, when they load, the real isosurface, point and cube fills.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "main.h"
#include "volume.h"

namespace {

// Large enough for every path of the fills, small enough for fast executions.
constexpr size_t kMaxVoxels = size_t(1) << 16;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The fills print their triangle counts.
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::FILE *f = size > 0 ? fmemopen(const_cast<uint8_t *>(data), size, "rb")
                            : std::fopen("/dev/null", "rb");
    if (f == nullptr) return 0;
    volume_data v;
    const load_status status = parse_volume(f, kMaxVoxels, nullptr, &v);
    std::fclose(f);
    if (status != load_status::loaded && status != load_status::short_data) {
        if (v.voxels != nullptr) std::abort();  // failures own nothing
        return 0;
    }
    set_volume(v);
    // Settings from the input's last bytes, so the fuzzer steers them too.
    isovalue = size > 0 ? data[size - 1] : 0;
    epsilon = size > 1 ? data[size - 2] % 8 : 0;
    ClearArrays();
    FillArrayWithIsosurface();
    if (num_vertices_in_array % 3 != 0) std::abort();
    ClearArrays();
    FillArrayWithPoints();
    ClearArrays();
    FillArrayWithCubes();
    if (num_vertices_in_array % 24 != 0 && num_vertices_dropped == 0) std::abort();
    std::free(volume);
    volume = nullptr;
    return 0;
}
