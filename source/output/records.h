// Formatting helpers the mesh writers share: numbers as text, and fixed-size
// records formatted on several threads straight into the output's pieces.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "output/output_file.h"
#include "util/check.h"

// A number as OBJ holds it: the shortest text that reads back as the same
// float, or a whole number.
template <class T>
inline void put_number(output_run &run, T x) {
    char *at = run.room(32);
    run.give_back(32 - static_cast<size_t>(std::to_chars(at, at + 32, x).ptr - at));
}

constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

inline std::string one_line(std::string s) {
    std::replace(s.begin(), s.end(), '\n', ' ');
    std::replace(s.begin(), s.end(), '\r', ' ');
    return s;
}

constexpr size_t kMostRecordBytes = 64;

// Writes `records` records of `size` bytes each (at most kMostRecordBytes) to
// `f` on `threads` threads: format(i, to) puts record i at `to`.  Each thread
// formats its share in place; where a piece of the output begins or ends
// within a record, that record is formatted aside and cut.
template <class Format>
bool write_records(output_writer &out, uint64_t at, size_t records, size_t size, int threads,
                   Format format) {
    VOXSURF_CHECK(size <= kMostRecordBytes);
    const fill_range fill = [&](uint64_t first, size_t n, char *to) {
        char part[kMostRecordBytes];
        size_t record = static_cast<size_t>(first / size), skip = static_cast<size_t>(first % size);
        if (skip > 0) {
            format(record++, part);
            const size_t piece = std::min(n, size - skip);
            std::memcpy(to, part + skip, piece);
            to += piece;
            n -= piece;
        }
        for (; n >= size; n -= size, to += size) format(record++, to);
        if (n > 0) {
            format(record, part);
            std::memcpy(to, part, n);
        }
    };
    return write_filled(out, at, uint64_t(records) * size, fill, threads);
}
