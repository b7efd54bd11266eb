// make_volume: writes synthetic volume files.
//
//   make_volume KIND NX NY NZ OUTPUT [--size SX SY SZ] [--seed S] [--value V]
//                                    [--cell C] [--drop N] [--extra N] [--force]
//
// KIND is sphere, torus, noise (smooth), random, checker or constant.  --drop
// leaves the last N voxel bytes out (a short file); --extra appends N bytes.
// An existing OUTPUT is replaced only with --force.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "output/output_file.h"
#include "shapes/volume_shapes.h"

namespace {

const char kUsage[] =
    "usage: make_volume sphere|torus|noise|random|checker|constant NX NY NZ OUTPUT\n"
    "       [--size SX SY SZ] [--seed S] [--value V] [--cell C] [--drop N] [--extra N] "
    "[--force]\n";

int usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

bool parse_int(const char *text, long lo, long hi, long *out) {
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("make_volume (voxsurf) %s\n", VOXSURF_VERSION);
        return 0;
    }
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc < 6) return usage();
    const std::string kind = argv[1];
    long n[3];
    for (int a = 0; a < 3; ++a) {
        if (!parse_int(argv[2 + a], 1, 4096, &n[a])) {
            std::fprintf(stderr, "make_volume: dimension '%s' is not a number from 1 to 4096\n",
                         argv[2 + a]);
            return 2;
        }
    }
    const char *output = argv[5];
    float size[3] = {1, 1, 1};
    long seed = 1, value = 128, cell = 8, drop = 0, extra = 0;
    bool force = false;
    for (int a = 6; a < argc; ++a) {
        const std::string opt = argv[a];
        auto need = [&](int count) { return a + count < argc; };
        bool ok = true;
        if (opt == "--force") {
            force = true;
        } else if (opt == "--size" && need(3)) {
            for (float &s : size) s = std::strtof(argv[++a], nullptr);
        } else if (opt == "--seed" && need(1)) {
            ok = parse_int(argv[++a], 0, 4294967295L, &seed);
        } else if (opt == "--value" && need(1)) {
            ok = parse_int(argv[++a], 0, 255, &value);
        } else if (opt == "--cell" && need(1)) {
            ok = parse_int(argv[++a], 1, 4096, &cell);
        } else if (opt == "--drop" && need(1)) {
            ok = parse_int(argv[++a], 0, n[0] * n[1] * n[2], &drop);
        } else if (opt == "--extra" && need(1)) {
            ok = parse_int(argv[++a], 0, 1 << 20, &extra);
        } else {
            return usage();
        }
        if (!ok) {
            std::fprintf(stderr, "make_volume: bad value for %s: '%s'\n", opt.c_str(), argv[a]);
            return 2;
        }
    }

    if (!force && path_exists(output)) {
        std::fprintf(stderr, "make_volume: '%s' exists; use --force to replace it\n", output);
        return 1;
    }
    partial_file out;
    if (!out.open(output)) {
        std::fprintf(stderr, "make_volume: cannot write '%s': %s\n", output, std::strerror(errno));
        return 1;
    }

    const int x = static_cast<int>(n[0]), y = static_cast<int>(n[1]), z = static_cast<int>(n[2]);
    const int least = std::min(x, std::min(y, z));
    shape_volume v;
    if (kind == "sphere") {
        v = make_sphere(x, y, z, 0.35 * least);
    } else if (kind == "torus") {
        v = make_torus(x, y, z, 0.28 * std::min(x, y), 0.1 * std::min(x, y));
    } else if (kind == "noise") {
        v = make_noise(x, y, z, static_cast<uint32_t>(seed), static_cast<int>(cell));
    } else if (kind == "random") {
        v = make_random(x, y, z, static_cast<uint32_t>(seed));
    } else if (kind == "checker") {
        v = make_checker(x, y, z);
    } else if (kind == "constant") {
        v = make_constant(x, y, z, static_cast<unsigned char>(value));
    } else {
        return usage();
    }
    v.voxels.resize(v.voxels.size() - drop);
    v.voxels.resize(v.voxels.size() + extra, 0);

    std::string comment = "make_volume";
    for (int a = 1; a < argc; ++a) comment += std::string(" ") + argv[a];
    if (!write_volume(out.stream(), v, size[0], size[1], size[2], comment) || !out.commit(force)) {
        const char *why =
            errno == EEXIST ? "it exists; use --force to replace it" : std::strerror(errno);
        std::fprintf(stderr, "make_volume: cannot write '%s': %s\n", output, why);
        return 1;
    }
    return 0;
}
