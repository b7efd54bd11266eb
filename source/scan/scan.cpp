#include "scan/scan.h"

#include <climits>

int sample_bytes(sample_type t) {
    switch (t) {
        case sample_type::u8:
        case sample_type::i8:
            return 1;
        case sample_type::u16:
        case sample_type::i16:
            return 2;
        case sample_type::u32:
        case sample_type::i32:
        case sample_type::f32:
            return 4;
        case sample_type::u64:
        case sample_type::i64:
        case sample_type::f64:
            return 8;
    }
    return 1;
}

const char *sample_name(sample_type t) {
    switch (t) {
        case sample_type::u8:
            return "uint8";
        case sample_type::i8:
            return "int8";
        case sample_type::u16:
            return "uint16";
        case sample_type::i16:
            return "int16";
        case sample_type::u32:
            return "uint32";
        case sample_type::i32:
            return "int32";
        case sample_type::u64:
            return "uint64";
        case sample_type::i64:
            return "int64";
        case sample_type::f32:
            return "float32";
        case sample_type::f64:
            return "float64";
    }
    return "?";
}

std::string dims_text(const int64_t dims[3]) {
    return std::to_string(dims[0]) + " x " + std::to_string(dims[1]) + " x " +
           std::to_string(dims[2]);
}

void check_volume_size(const std::string &name, const int64_t dims[3]) {
    const int64_t x = dims[0], y = dims[1], z = dims[2];
    if (x > INT_MAX || y > INT_MAX || z > INT_MAX || x * y > INT_MAX || x * y * z > INT_MAX) {
        throw scan_error("'" + name + "' is too large: " + dims_text(dims) +
                         " voxels do not fit in a voxsurf volume (at most 2147483647)");
    }
}
