/*
 * Makes the text headers of volume files, writes header and voxels, and reads the geometry back
 * from a header's comment lines. Both header makers give ten lines, with dimensions and voxel size
 * on the fifth and sixth, and the voxels follow directly after the last newline. The three writing
 * functions share the same first step and differ in how the voxels go out. The reader looks for
 * the very prefixes volume_file_header writes, so the two must change together.
 */
#include "output/volume_file.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "util/file_kind.h"

std::string plain_volume_header(int nx, int ny, int nz, float sx, float sy, float sz,
                                const std::string &comment) {
    // The loader reads header lines 254 characters at a time: keep the comment
    // on one line and well below that.
    std::string line = comment.substr(0, 200);
    // A newline in the comment would add a line and push the later ones out of the ten.
    std::replace(line.begin(), line.end(), '\n', ' ');
    char numbers[160];
    // Nine significant digits bring any float back exactly.
    std::snprintf(numbers, sizeof numbers, "dimensions %d %d %d\nvoxelsize %.9g %.9g %.9g\n", nx,
                  ny, nz, sx, sy, sz);
    return "# voxsurf volume\n# " + line + "\n#\n#\n" + numbers + "#\n#\n#\n#\n";
}

namespace {

// The room of a volume file of `n` voxels, and its header.
bool begin_volume_file(output_writer &out, const std::string &header, size_t n) {
    // Room is made before anything is written, and the header goes in at once; callers put the
    // voxels at header.size().
    return out.reserve(header.size() + n) && out.write(header.data(), header.size(), 0);
}

}  // namespace

bool write_volume_file(output_writer &out, const std::string &header, const void *voxels,
                       size_t n) {
    return begin_volume_file(out, header, n) && write_bytes(out, header.size(), voxels, n, 1);
}

bool start_volume_file(partial_file &out, const std::string &header, const void *voxels, size_t n) {
    return begin_volume_file(out.writer(), header, n) &&
           out.start_writing(voxels, n, header.size());
}

bool start_volume_file_pieces(partial_file &out, const std::string &header, const void *voxels,
                              size_t n, size_t piece) {
    return begin_volume_file(out.writer(), header, n) &&
           out.start_writing_pieces(voxels, n, header.size(), piece);
}

std::string volume_file_header(const converted_scan &s) {
    // Millimetres to 7 digits: NIfTI keeps them as float, whose last digits are noise.
    auto mm = [](double v) {
        char text[32];
        std::snprintf(text, sizeof text, "%.7g", v);
        return std::string(text);
    };
    // Nine numbers on one line, axis after axis, in the order read_volume_geometry takes them
    // back.
    std::string header = "# voxsurf volume written by voxsurf-import\n# direction:";
    for (const auto &axis : s.direction) {
        for (double v : axis) header += " " + number_text(v);
    }
    header += "\n# data: " + s.description + "\n# mapping: " + s.mapping.text() + "\n";
    header += "dimensions " + std::to_string(s.nx) + " " + std::to_string(s.ny) + " " +
              std::to_string(s.nz) + "\n";
    header += "voxelsize " + mm(s.voxel_size[0]) + " " + mm(s.voxel_size[1]) + " " +
              mm(s.voxel_size[2]) + "\n";
    header += "# spacing-mm: " + mm(s.spacing[0]) + " " + mm(s.spacing[1]) + " " +
              mm(s.spacing[2]) + "\n";
    header +=
        "# origin-mm: " + mm(s.origin[0]) + " " + mm(s.origin[1]) + " " + mm(s.origin[2]) + "\n";
    header += "# orientation: " + s.orientation + "\n";
    header +=
        "# value-range: " +
        with_units(number_text(s.mapping.lo) + " " + number_text(s.mapping.hi), s.mapping.units) +
        "\n";
    return header;
}

// A file that cannot be opened, or lacks a line, leaves the matching has_ flags as they start; the
// reason for a failed open is dropped. If a line occurs twice, the later one counts.
volume_geometry read_volume_geometry(const std::string &path) {
    volume_geometry g;
    std::string why;
    const int fd = open_input(path, &why);
    std::FILE *f = fd < 0 ? nullptr : ::fdopen(fd, "rb");
    if (f == nullptr) {
        // A failed fdopen does not take over the descriptor, so it is closed here; after a
        // successful one fclose closes it.
        if (fd >= 0) ::close(fd);
        return g;
    }
    // The loader's own line reads: 254 characters at most, ten lines.
    char line[256];
    // A line longer than 254 characters comes in pieces, each counting as one of the ten.
    for (int n = 0; n < 10 && std::fgets(line, 255, f) != nullptr; ++n) {
        double v[3];
        char rest[256];
        double d[9];
        // Parsed into locals and copied when all nine are there and finite, so a damaged line
        // leaves no half-filled direction.
        if (std::sscanf(line, "# direction: %lf %lf %lf %lf %lf %lf %lf %lf %lf", &d[0], &d[1],
                        &d[2], &d[3], &d[4], &d[5], &d[6], &d[7], &d[8]) == 9 &&
            std::all_of(d, d + 9, [](double x) { return std::isfinite(x); })) {
            g.has_direction = true;
            // Number 5, for example, goes to direction[1][2].
            for (int a = 0; a < 9; ++a) g.direction[a / 3][a % 3] = d[a];
        } else if (std::sscanf(line, "# spacing-mm: %lf %lf %lf", &v[0], &v[1], &v[2]) == 3 &&
                   v[0] > 0 && v[1] > 0 && v[2] > 0 && std::isfinite(v[0] + v[1] + v[2])) {
            g.has_spacing = true;
            std::copy(v, v + 3, g.spacing);
        } else if (std::sscanf(line, "# origin-mm: %lf %lf %lf", &v[0], &v[1], &v[2]) == 3 &&
                   std::isfinite(v[0] + v[1] + v[2])) {
            g.has_origin = true;
            std::copy(v, v + 3, g.origin);
        } else if (std::sscanf(line, "# orientation: %255[^\n]", rest) == 1) {
            g.orientation = rest;
        }
    }
    std::fclose(f);
    return g;
}
