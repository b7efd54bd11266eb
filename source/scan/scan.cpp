#include "scan/scan.h"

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
