/*
 * Reads label names and colours from text tables, and computes colours by formula.
 * read_colour_table gathers the lines that carry data, picks a format from the first of them and
 * parses them all with that format's function, throwing table_error at the first that does not
 * fit. Those functions share the integer and channel readers and write into the caller's style as
 * they go, so their output counts only when they return true. The palette and CIELab conversions
 * do not depend on the tables.
 */
#include "labels/colour_table.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "util/quoted.h"

namespace {

// Reads all of s as an integer within lo..hi, with an optional sign; a lone sign is refused, and
// *out is untouched on failure.
bool whole(const std::string &s, int64_t lo, int64_t hi, int64_t *out) {
    if (s.empty()) return false;
    size_t at = 0;
    int64_t v = 0;
    bool negative = false;
    if (s[0] == '-' || s[0] == '+') {
        negative = s[0] == '-';
        at = 1;
    }
    if (at == s.size()) return false;
    for (; at < s.size(); ++at) {
        if (s[at] < '0' || s[at] > '9') return false;
        v = v * 10 + (s[at] - '0');
        // Checked at each digit, so v stays far below the int64_t limit however long the text is.
        if (v > 4294967296) return false;
    }
    v = negative ? -v : v;
    if (v < lo || v > hi) return false;
    *out = v;
    return true;
}

// A channel of a colour: 0 to 255, or (as some tables write it) 0.0 to 1.0.
bool channel(const std::string &s, uint8_t *out) {
    int64_t v = 0;
    // Integers go first: "1" is 1 of 255, while "1.0" falls through to the fraction below and
    // becomes 255, and "0.5" becomes 128.
    if (whole(s, 0, 255, &v)) {
        *out = uint8_t(v);
        return true;
    }
    char *end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    // Written as a negated range so that NaN, which strtod accepts, is refused too.
    if (end == s.c_str() || *end != '\0' || !(d >= 0 && d <= 1)) return false;
    *out = uint8_t(std::lround(d * 255));
    return true;
}

std::vector<std::string> fields(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string f; in >> f;) out.push_back(f);
    return out;
}

// Takes exactly six fields, so a name with a space in it does not match. Alpha must be a valid
// channel but is not kept.
bool is_slicer(const std::vector<std::string> &f, label_style *s, int64_t *index) {
    if (f.size() != 6 || !whole(f[0], INT32_MIN, UINT32_MAX, index)) return false;
    uint8_t alpha = 0;
    for (int c = 0; c < 3; ++c) {
        if (!channel(f[size_t(2 + c)], &s->rgb[size_t(c)])) return false;
    }
    if (!channel(f[5], &alpha)) return false;
    s->name = f[1];
    s->has_colour = true;
    return true;
}

// IDX R G B A VIS MSH "LABEL": the label in double quotes, maybe with spaces.
bool is_itk_snap(const std::string &line, label_style *s, int64_t *index) {
    const size_t open = line.find('"');
    // The last quote closes the label, so quotes inside it stay part of the name.
    const size_t close = line.rfind('"');
    if (open == std::string::npos || close <= open) return false;
    if (line.find_first_not_of(" \t\r", close + 1) != std::string::npos) return false;
    const std::vector<std::string> f = fields(line.substr(0, open));
    if (f.size() != 7 || !whole(f[0], INT32_MIN, UINT32_MAX, index)) return false;
    for (int c = 0; c < 3; ++c) {
        if (!channel(f[size_t(1 + c)], &s->rgb[size_t(c)])) return false;
    }
    char *end = nullptr;
    const double alpha = std::strtod(f[4].c_str(), &end);
    if (*end != '\0' || !(alpha >= 0 && alpha <= 1)) return false;
    int64_t flag = 0;
    if (!whole(f[5], 0, 1, &flag) || !whole(f[6], 0, 1, &flag)) return false;
    s->name = line.substr(open + 1, close - open - 1);
    s->has_colour = true;
    return true;
}

// Fields after the name are ignored. has_colour is cleared because s may still hold rgb values
// from an earlier attempt.
bool is_plain(const std::vector<std::string> &f, label_style *s, int64_t *index) {
    if (f.size() < 2 || !whole(f[0], INT32_MIN, UINT32_MAX, index)) return false;
    s->name = f[1];
    s->has_colour = false;
    return true;
}

bool regular_file(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool ends_with(const std::string &s, const std::string &end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

colour_table read_colour_table(const std::string &path) {
    std::ifstream in(path);
    if (!in)
        throw table_error("cannot read the colour table " + quoted(path) + ": " +
                          std::strerror(errno));
    std::vector<std::pair<size_t, std::string>> lines;
    size_t number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        lines.emplace_back(number, line);
    }
    // Reaching the end of the file sets eofbit and failbit; badbit means that reading itself
    // failed.
    if (in.bad())
        throw table_error("cannot read the colour table " + quoted(path) + ": " +
                          std::strerror(errno));
    if (lines.empty()) throw table_error("the colour table " + quoted(path) + " names no label");
    // The format is the one every line is in; the first line decides which
    // to hold the others to.
    colour_table t;
    label_style s;
    int64_t index = 0;
    const std::string &head = lines[0].second;
    // Plain would also accept lines of the other formats, so it is the fallback. It is not tested
    // here: a first line that fits nothing is refused in the loop below, which parses that line
    // again.
    t.format = is_itk_snap(head, &s, &index)         ? "ITK-SNAP"
               : is_slicer(fields(head), &s, &index) ? "Slicer"
                                                     : "plain";
    for (const auto &[at, line] : lines) {
        const std::vector<std::string> f = fields(line);
        const bool ok = t.format == "ITK-SNAP" ? is_itk_snap(line, &s, &index)
                        : t.format == "Slicer" ? is_slicer(f, &s, &index)
                                               : is_plain(f, &s, &index);
        if (!ok) {
            const std::string want = t.format == "ITK-SNAP" ? "IDX R G B A VIS MSH \"LABEL\""
                                     : t.format == "Slicer" ? "index name r g b a"
                                                            : "index name";
            throw table_error("line " + std::to_string(at) + " of the colour table " +
                              quoted(path) + " is not '" + want +
                              "' as the lines before it: " + quoted(line));
        }
        // A repeated index replaces the earlier entry.
        t.labels[index] = s;
    }
    return t;
}

std::string table_beside(const std::string &input) {
    std::vector<std::string> tries;
    std::string base = input;
    while (!base.empty() && base.back() == '/') base.pop_back();
    // For scan.nii.gz the names tried are scan.nii.txt, scan.txt and scan.ctbl, in this order.
    const std::string unzipped = ends_with(base, ".gz") ? base.substr(0, base.size() - 3) : base;
    tries.push_back(unzipped + ".txt");
    if (ends_with(unzipped, ".nii")) {
        const std::string stem = unzipped.substr(0, unzipped.size() - 4);
        tries.push_back(stem + ".txt");
        tries.push_back(stem + ".ctbl");
    }
    for (const std::string &path : tries) {
        if (regular_file(path)) return path;
    }
    return "";
}

std::array<uint8_t, 3> palette_colour(int64_t label) {
    // Hue steps of the golden ratio's fraction of a turn; lightness in three
    // tiers by label mod 3.
    const double turn = 0.6180339887498949;
    double hue = std::fmod(double(label) * turn, 1.0);
    // fmod keeps the sign of a negative label, so its hue is moved up into the turn.
    if (hue < 0) hue += 1;
    // The remainder keeps the sign too: label -1 gives -1, and adding 3 makes it tier 2.
    const int tier = int(((label % 3) + 3) % 3);
    // Label 1 has hue 0.618 and tier 1, so saturation 0.70 and value 0.80; h is 3.708, which is
    // sector 3 with f 0.708, p 0.24 and q 0.403, and the colour ends as 61, 103, 204.
    const double saturation = 0.55 + 0.15 * tier, value = 0.95 - 0.15 * tier;
    const double h = hue * 6;
    // The remainder brings an h rounded up to 6 back to sector 0.
    const int sector = int(h) % 6;
    const double f = h - std::floor(h);
    const double p = value * (1 - saturation), q = value * (1 - saturation * f),
                 r = value * (1 - saturation * (1 - f));
    double rgb[3];
    switch (sector) {
        case 0:
            rgb[0] = value, rgb[1] = r, rgb[2] = p;
            break;
        case 1:
            rgb[0] = q, rgb[1] = value, rgb[2] = p;
            break;
        case 2:
            rgb[0] = p, rgb[1] = value, rgb[2] = r;
            break;
        case 3:
            rgb[0] = p, rgb[1] = q, rgb[2] = value;
            break;
        case 4:
            rgb[0] = r, rgb[1] = p, rgb[2] = value;
            break;
        default:
            rgb[0] = value, rgb[1] = p, rgb[2] = q;
            break;
    }
    std::array<uint8_t, 3> out{};
    for (int c = 0; c < 3; ++c) out[size_t(c)] = uint8_t(std::lround(rgb[c] * 255));
    return out;
}

std::array<uint8_t, 3> srgb_of_dicom_lab(const uint16_t lab[3]) {
    // L comes out as 0 to 100, a and b as -128 to 127. A stored 32896 is 0 for a and b, so 65535,
    // 32896, 32896 is white.
    const double L = lab[0] * 100.0 / 65535, a = lab[1] * 255.0 / 65535 - 128,
                 b = lab[2] * 255.0 / 65535 - 128;
    // CIELab to XYZ, D65 white.
    const double fy = (L + 16) / 116, fx = fy + a / 500, fz = fy - b / 200;
    auto inverse = [](double t) {
        // The cube and the straight line meet at t = 6/29, so the curve has no jump there.
        return t > 6.0 / 29 ? t * t * t : 3 * (6.0 / 29) * (6.0 / 29) * (t - 4.0 / 29);
    };
    const double X = 0.950456 * inverse(fx), Y = inverse(fy), Z = 1.088754 * inverse(fz);
    const double linear[3] = {3.2404542 * X - 1.5371385 * Y - 0.4985314 * Z,
                              -0.9692660 * X + 1.8760108 * Y + 0.0415560 * Z,
                              0.0556434 * X - 0.2040259 * Y + 1.0572252 * Z};
    std::array<uint8_t, 3> out{};
    for (int c = 0; c < 3; ++c) {
        // Colours that sRGB cannot show land below 0 or above 1; unclamped, they would wrap in the
        // cast to a byte.
        const double v = std::min(std::max(linear[c], 0.0), 1.0);
        const double g = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
        out[size_t(c)] = uint8_t(std::lround(g * 255));
    }
    return out;
}
