/*
 * Low-level helpers for reading DICOM headers: they pack values into a byte record, turn tag text
 * into trimmed strings and numbers, and walk a file's pixel data element by its raw bytes to see
 * that it is whole. Failures come back as values, not exceptions of their own: -1, an empty
 * vector, or a refusal worded to follow the file's name, with an empty string when there is
 * nothing to refuse.
 */
#include "scan/dicom_parse.h"

#include <gdcmTrace.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace dicom {

// The length goes first, as four bytes in the machine's own order, so that text holding NULs
// survives; "abc" adds 7 bytes.
void put(std::string *out, const std::string &s) {
    const uint32_t n = static_cast<uint32_t>(s.size());
    out->append(reinterpret_cast<const char *>(&n), sizeof n);
    out->append(s);
}
// Numbers carry no type mark, so a record must be read back in exactly the order it was written.
void put(std::string *out, double v) { out->append(reinterpret_cast<const char *>(&v), sizeof v); }
void put(std::string *out, int64_t v) { out->append(reinterpret_cast<const char *>(&v), sizeof v); }

// DICOM pads values to an even length with a space or a NUL; spaces inside the text stay.
std::string trimmed(std::string s) {
    const auto keep = [](char c) { return c != ' ' && c != '\0'; };
    s.erase(s.begin(), std::find_if(s.begin(), s.end(), keep));
    s.erase(std::find_if(s.rbegin(), s.rend(), keep).base(), s.end());
    return s;
}

int64_t file_size(const std::string &path) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path, ec);
    return ec ? -1 : static_cast<int64_t>(n);
}

// `value_at` is the offset just past the element's header. An empty result with `*present` false
// means that no pixel data element was found there, not that the pixels are whole; `*native` is
// set only when an uncompressed length passes every test.
std::string check_pixel_lengths(const std::string &path, int64_t value_at, bool big, bool implicit,
                                int64_t expected, bool *present, bool *native) {
    *present = false;
    *native = false;
    const int64_t size = file_size(path);
    // Implicit is tag 4 + length 4; explicit puts 4 more bytes between them for the type. Either
    // way the length is the header's last four bytes.
    const int64_t header = implicit ? 8 : 12;
    if (value_at < header || value_at > size) return "";
    std::ifstream in(path, std::ios::binary);
    unsigned char h[12];
    in.seekg(value_at - header);
    if (!in.read(reinterpret_cast<char *>(h), header)) return "";
    if (load_u16(h, big) != 0x7fe0 || load_u16(h + 2, big) != 0x0010) return "";
    *present = true;
    const uint32_t length = load_u32(h + header - 4, big);
    const int64_t left = size - value_at;
    if (length != 0xffffffffu) {
        if (length > left) {
            return "is truncated: its pixel data claims " + std::to_string(length) +
                   " bytes and the file holds " + std::to_string(left);
        }
        // With the next test, an `expected` of 101 accepts 101 and 102 but refuses 100 and 103.
        if (length < expected) {
            return "is truncated: its pixel data holds " + std::to_string(length) +
                   " bytes where its size needs " + std::to_string(expected);
        }
        // More than the one byte that pads an odd length to an even one: the
        // size fields do not describe these pixels.
        if (length > expected + (expected % 2)) {
            return "has pixel data of " + std::to_string(length) + " bytes where its size needs " +
                   std::to_string(expected) +
                   ": its Rows, Columns, frames, samples or BitsAllocated do not match its pixels";
        }
        *native = true;
        return "";
    }
    // Encapsulated: items of (FFFE,E000) and a length, ended by (FFFE,E0DD).
    int64_t at = value_at;
    for (;;) {
        unsigned char item[8];
        if (size - at < 8 || !in.seekg(at) || !in.read(reinterpret_cast<char *>(item), 8))
            return "is truncated: its compressed pixel data ends early";
        // Compressed transfer syntaxes are little endian, so `big` plays no part here.
        const uint16_t group = load_u16(item, false), element = load_u16(item + 2, false);
        const uint32_t n = load_u32(item + 4, false);
        if (group != 0xfffe) return "has damaged compressed pixel data";
        if (element == 0xe0dd) return "";
        if (element != 0xe000 || n > size - at - 8) {
            return "is truncated: a fragment of its compressed pixel data claims " +
                   std::to_string(n) + " bytes and the file holds " + std::to_string(size - at - 8);
        }
        // An item at 1000 with 500 bytes puts the next header at 1508; the fragment itself is not
        // read.
        at += 8 + n;
    }
}

void silence_gdcm() {
    gdcm::Trace::SetDebug(false);
    gdcm::Trace::SetWarning(false);
    gdcm::Trace::SetError(false);
}

// All or nothing: "0.5\0.7" gives two numbers, but one bad or empty value before a backslash gives
// none, as does empty text.
std::vector<double> numbers(const std::string &text) {
    std::vector<double> out;
    const char *p = text.c_str();
    while (*p) {
        char *end = nullptr;
        const double v = std::strtod(p, &end);
        if (end == p) return {};
        out.push_back(v);
        while (*end == ' ') ++end;
        if (*end == '\\') {
            ++end;
        } else if (*end) {
            return {};
        }
        p = end;
    }
    return out;
}

std::string text_of(const gdcm::DataSet &ds, const gdcm::StringFilter &sf, uint16_t g, uint16_t e) {
    const gdcm::Tag t(g, e);
    return ds.FindDataElement(t) ? trimmed(sf.ToString(ds.GetDataElement(t))) : std::string();
}

// PixelSpacing's sizes as x (between columns) and y (between rows), or the
// refusal naming the value when it is not two sizes above 0 mm.
std::string pixel_spacing_of(const std::string &value, const std::string &where, double xy[2]) {
    const std::vector<double> v = numbers(value);
    // strtod also reads "inf" and "nan"; NaN fails the comparison with 0, but infinity needs the
    // finite test. `xy` is untouched on refusal.
    if (v.size() == 2 && v[0] > 0 && v[1] > 0 && std::isfinite(v[0]) && std::isfinite(v[1])) {
        // PixelSpacing is the row spacing (between rows), then the column spacing.
        xy[0] = v[1];
        // "0.5\0.7" becomes x 0.7 and y 0.5.
        xy[1] = v[0];
        return "";
    }
    return "has PixelSpacing '" + value + "'" + where + ", which is not two sizes above 0 mm";
}

}  // namespace dicom
