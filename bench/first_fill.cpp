// The first isosurface fill of a fresh process, as the viewer's first frame
// does it: the arrays' pages are touched for the first time.  Run once per
// process (scripts/bench runs it several times):
//
//   first_fill [--huge-pages] VOLUME ISO
//
// --huge-pages asks for transparent huge pages on the arrays first.  Prints
// the fill's milliseconds and page faults, then the time of a second fill,
// on standard error.
#include <sys/mman.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "main.h"
#include "volume.h"

namespace {

void AdviseHugePages() {
    constexpr uintptr_t kHuge = uintptr_t(2) << 20;
    for (float *a : {vertices, normals}) {
        const uintptr_t begin = (reinterpret_cast<uintptr_t>(a) + kHuge - 1) & ~(kHuge - 1);
        const uintptr_t end = reinterpret_cast<uintptr_t>(a + kArrayFloats) & ~(kHuge - 1);
        if (end > begin) madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
    }
}

long PageFaults() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt + u.ru_majflt;
}

}  // namespace

int main(int argc, char **argv) {
    const bool huge = argc == 4 && std::strcmp(argv[1], "--huge-pages") == 0;
    if (argc != 3 + huge) {
        std::fprintf(stderr, "usage: first_fill [--huge-pages] VOLUME ISO\n");
        return 2;
    }
    if (!std::freopen("/dev/null", "w", stdout)) return 1;
    read_volume(argv[1 + huge]);
    isovalue = static_cast<unsigned char>(std::atoi(argv[2 + huge]));
    if (huge) AdviseHugePages();
    const long faults = PageFaults();
    const auto start = std::chrono::steady_clock::now();
    ClearArrays();
    FillArrayWithIsosurface();
    const auto end = std::chrono::steady_clock::now();
    const long first_faults = PageFaults() - faults;
    // And a second fill, as every later regeneration does it.
    ClearArrays();
    FillArrayWithIsosurface();
    const auto again = std::chrono::steady_clock::now();
    std::fprintf(stderr, "%.2f ms, %ld page faults, %d vertices; then %.2f ms\n",
                 std::chrono::duration<double, std::milli>(end - start).count(), first_faults,
                 num_vertices_in_array,
                 std::chrono::duration<double, std::milli>(again - end).count());
    return 0;
}
