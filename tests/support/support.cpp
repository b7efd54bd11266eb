/*
 * Installs test volumes in the program's volume globals and writes test input files; each new
 * volume replaces the last, so only one exists at a time.
 */
#include "support/support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "volume.h"

// Lets the loader see a failed allocation as a null pointer under AddressSanitizer.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

void ResetVolume() {
    free_volume();
    nx = ny = nz = 0;
    sizex = sizey = sizez = 0;
}

void MakeVolume(int x, int y, int z, const std::vector<unsigned char> &bytes, float sx, float sy,
                float sz) {
    ResetVolume();
    // The spare byte keeps the request above zero for empty `bytes`, since malloc(0) may return
    // null.
    volume = static_cast<unsigned char *>(std::malloc(bytes.size() + 1));
    if (!bytes.empty()) std::memcpy(volume, bytes.data(), bytes.size());
    nx = x;
    ny = y;
    nz = z;
    sizex = sx;
    sizey = sy;
    sizez = sz;
}

void MakeVolume(const shape_volume &v, float sx, float sy, float sz) {
    MakeVolume(v.nx, v.ny, v.nz, v.voxels, sx, sy, sz);
}

std::string WriteTempFile(const std::string &name, const std::string &content) {
    const std::string path = ::testing::TempDir() + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes it
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
}
