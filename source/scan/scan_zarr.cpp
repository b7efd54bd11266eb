/*
 * Reads one scale of a Zarr format 2 array or OME-Zarr image from a folder into a scan_image.
 * locate decides between a bare array and an image group, parse_zarr_image turns the group's
 * attributes into axes and scales in millimetres, and scale_array loads and checks the metadata of
 * the chosen scale's array. read_zarr_scan then walks the chunks that cover the wanted planes in
 * slabs, decodes each and copies its rows into place. Array dimensions are listed slowest first
 * while the scan counts x first, so indices of the form n - 1 - a recur throughout. Input that
 * cannot be read as asked ends in a scan_error that says why.
 */
#include "scan/scan_zarr.h"

#include <blosc.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "util/parallel.h"

namespace {

using json = nlohmann::json;

// Metadata larger than this is not metadata.
constexpr int64_t kMostMetadata = int64_t(16) << 20;
// The most bytes one chunk may hold decoded.
constexpr int64_t kMostChunkBytes = int64_t(1) << 31;

// Being noreturn, it can end a function that has a value to give, as in fill_of, without a return
// after it.
[[noreturn]] void refuse(const std::string &why) { throw scan_error(why); }

std::string in_quotes(const std::string &s) { return "'" + s + "'"; }

// An empty folder gives the name alone, not a path from the root.
std::string join(const std::string &folder, const std::string &name) {
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

// The whole of a small file; false when it does not exist, refused when it
// cannot be read or is too large to be what it should.
bool read_small_file(const std::string &path, int64_t most, std::string *out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Absence is an answer, not a failure: locate goes on to the next kind of metadata, and
        // read_zarr_scan fills a chunk that has no file. ENOTDIR means that a part of the path is
        // a file, so nothing can lie below it.
        if (errno == ENOENT || errno == ENOTDIR) return false;
        refuse("cannot read " + in_quotes(path) + ": " + std::strerror(errno));
    }
    // The open descriptor is examined, not the path, so the type and size belong to the file that
    // is then read, even if the path is replaced meanwhile.
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        refuse(in_quotes(path) + " is not a regular file");
    }
    // The size is checked before the buffer is made, so an oversized file costs no memory.
    if (st.st_size > most) {
        ::close(fd);
        refuse(in_quotes(path) + " is " + std::to_string(st.st_size) + " bytes, more than " +
               std::to_string(most) + " it can hold");
    }
    out->resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    // read may return fewer bytes than asked for, so the loop goes on until the buffer is full. An
    // empty file skips it and gives an empty string.
    while (done < out->size()) {
        const ssize_t got = ::read(fd, &(*out)[done], out->size() - done);
        if (got < 0 && errno == EINTR) continue;
        // A return of 0 before the buffer is full means that the file shrank after its size was
        // taken. Accepting it would leave zero bytes at the end that pass for data.
        if (got <= 0) {
            const std::string why = got < 0 ? std::strerror(errno) : "it ended early";
            ::close(fd);
            refuse("cannot read " + in_quotes(path) + ": " + why);
        }
        done += static_cast<size_t>(got);
    }
    // Grown since its size was taken: the rest is not read.
    ::close(fd);
    return true;
}

json parse_json(const std::string &text, const std::string &name) {
    // With exceptions turned off the parser returns a discarded value for bad text, so the failure
    // can be reported as a scan_error with the file's name.
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded()) refuse(in_quotes(name) + " is not valid JSON");
    // The callers look keys up with value(), which throws the library's own exception on anything
    // but an object.
    if (!j.is_object()) refuse(in_quotes(name) + " is not a JSON object");
    return j;
}

// The list under `key`, refused when it is missing, empty or holds a value below `least`. Shapes
// are read with a least of 0 and chunks with 1, since chunk sizes are divided by later.
std::vector<int64_t> integers(const json &j, const char *key, const std::string &name,
                              int64_t least) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_array() || it->empty())
        refuse(in_quotes(name) + " gives no " + key + " (a list of integers)");
    std::vector<int64_t> out;
    for (const json &v : *it) {
        // A number written with a fraction, such as 64.0, is not an integer to the parser and is
        // refused too.
        if (!v.is_number_integer() || v.get<int64_t>() < least) {
            refuse(in_quotes(name) + "'s " + key + " holds " + v.dump() + ", not an integer of " +
                   std::to_string(least) + " or more");
        }
        out.push_back(v.get<int64_t>());
    }
    return out;
}

// Zarr's dtype: byte order (<, > or |), kind and size.
void dtype_of(const std::string &d, const std::string &name, zarr_array *a) {
    static const std::map<std::string, sample_type> kTypes = {
        {"u1", sample_type::u8},  {"i1", sample_type::i8},  {"u2", sample_type::u16},
        {"i2", sample_type::i16}, {"u4", sample_type::u32}, {"i4", sample_type::i32},
        {"f4", sample_type::f32}, {"f8", sample_type::f64}};
    // The length is tested first, so that substr(1) leaves a kind and a size: \"<u2\" is looked up
    // as \"u2\". A longer dtype such as \"<f16\" finds no entry.
    const auto it = d.size() == 3 ? kTypes.find(d.substr(1)) : kTypes.end();
    const bool order = d.size() == 3 && (d[0] == '<' || d[0] == '>' || d[0] == '|');
    if (it == kTypes.end() || !order) {
        refuse(in_quotes(name) + " has samples of dtype " + in_quotes(d) +
               ", which are not read (u1, i1, u2, i2, u4, i4, f4 and f8 are)");
    }
    a->type = it->second;
    // Both '<' and '|' count as not big-endian; the one-byte types that '|' goes with have no
    // order to swap.
    a->big_endian = d[0] == '>';
}

// The value that stands for chunks without a file. JSON has no number for NaN or the infinities,
// so these come as strings. The result is a double whatever the array's type; fill_samples fits it
// to that type.
double fill_of(const json &v, const std::string &name) {
    if (v.is_null()) return 0;  // no fill: chunks left out are zeros
    if (v.is_number()) return v.get<double>();
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
        if (s == "Infinity") return INFINITY;
        if (s == "-Infinity") return -INFINITY;
    }
    refuse(in_quotes(name) + " has a fill_value of " + v.dump() + ", which is not a number");
}

// Millimetres in one of NGFF's units of space (UDUNITS-2's names).
double millimetres_in(const std::string &unit, const std::string &name) {
    static const std::map<std::string, double> kUnits = {
        {"angstrom", 1e-7},    {"attometer", 1e-15},  {"centimeter", 10},
        {"decimeter", 100},    {"exameter", 1e21},    {"femtometer", 1e-12},
        {"foot", 304.8},       {"gigameter", 1e12},   {"hectometer", 1e5},
        {"inch", 25.4},        {"kilometer", 1e6},    {"megameter", 1e9},
        {"meter", 1000},       {"micrometer", 1e-3},  {"mile", 1609344},
        {"millimeter", 1},     {"nanometer", 1e-6},   {"parsec", 3.0856775814913673e19},
        {"petameter", 1e18},   {"picometer", 1e-9},   {"terameter", 1e15},
        {"yard", 914.4},       {"yoctometer", 1e-21}, {"yottameter", 1e27},
        {"zeptometer", 1e-18}, {"zettameter", 1e24}};
    const auto it = kUnits.find(unit);
    if (it == kUnits.end())
        refuse(in_quotes(name) + " gives its space in " + in_quotes(unit) +
               ", which is no unit of length");
    return it->second;
}

// A dataset's (or the multiscale's) scale and translation, per axis.
void transformations(const json &list, size_t axes, const std::string &name,
                     std::vector<double> *scale, std::vector<double> *translation) {
    scale->assign(axes, 1);
    translation->assign(axes, 0);
    if (!list.is_array()) refuse(in_quotes(name) + "'s coordinateTransformations is not a list");
    for (const json &t : list) {
        // The type is looked at only once the entry is known to be an object with a string type;
        // anything else becomes an empty type and is refused just below.
        const std::string type = t.is_object() && t.value("type", json()).is_string()
                                     ? t["type"].get<std::string>()
                                     : "";
        if (type != "scale" && type != "translation" && type != "identity") {
            refuse(in_quotes(name) + " has a coordinate transformation " + t.dump() +
                   " that is not a scale or a translation");
        }
        if (type == "identity") continue;
        const auto values = t.find(type);
        if (values == t.end()) {
            refuse(in_quotes(name) + "'s " + type +
                   " gives no values of its own (one kept in a file is not read)");
        }
        // The count must match all the array's axes, time and channel included, because the
        // callers index these values by array axis.
        if (!values->is_array() || values->size() != axes) {
            refuse(in_quotes(name) + "'s " + type + " has " +
                   std::to_string(values->is_array() ? values->size() : 0) + " values for its " +
                   std::to_string(axes) + " axes");
        }
        for (size_t a = 0; a < axes; ++a) {
            const json &v = (*values)[a];
            if (!v.is_number() || !std::isfinite(v.get<double>()))
                refuse(in_quotes(name) + "'s " + type + " holds " + v.dump() + ", not a number");
            // A translation comes after the scale, as NGFF lists them.
            if (type == "scale") (*scale)[a] *= v.get<double>();
            if (type == "translation") (*translation)[a] = (*translation)[a] + v.get<double>();
        }
    }
}

// Decodes one stored chunk into `out` (its size exact); "" or why not.
std::string decode_chunk(const std::string &codec, const std::string &stored,
                         std::vector<unsigned char> *out) {
    // The caller sizes the buffer to a whole chunk, and that size is what each codec's output is
    // held to. A chunk at the array's edge is stored at full size too, so no smaller size is
    // expected there.
    const size_t want = out->size();
    if (codec.empty()) {
        if (stored.size() != want)
            return "holds " + std::to_string(stored.size()) + " bytes where its chunk needs " +
                   std::to_string(want);
        std::memcpy(out->data(), stored.data(), want);
        return "";
    }
    if (codec == "zstd") {
        // The frame header may state the decoded size, which refuses a mismatch before any
        // decoding. A frame written as a stream may leave it out, so the count that comes back is
        // compared again below.
        const unsigned long long size = ZSTD_getFrameContentSize(stored.data(), stored.size());
        if (size == ZSTD_CONTENTSIZE_ERROR) return "is not zstd data";
        if (size != ZSTD_CONTENTSIZE_UNKNOWN && size != want)
            return "decodes to " + std::to_string(size) + " bytes where its chunk needs " +
                   std::to_string(want);
        const size_t got = ZSTD_decompress(out->data(), want, stored.data(), stored.size());
        if (ZSTD_isError(got)) return std::string("cannot be decoded: ") + ZSTD_getErrorName(got);
        if (got != want)
            return "decodes to " + std::to_string(got) + " bytes where its chunk needs " +
                   std::to_string(want);
        return "";
    }
    if (codec == "blosc") {
        size_t bytes = 0;
        // Validation also reads the decoded size from the header, so a chunk of the wrong size is
        // refused before it is decoded.
        if (blosc_cbuffer_validate(stored.data(), stored.size(), &bytes) != 0)
            return "is not blosc data";
        if (bytes != want)
            return "decodes to " + std::to_string(bytes) + " bytes where its chunk needs " +
                   std::to_string(want);
        // The context form keeps no state shared between calls, so the slabs can decode at the
        // same time. It gets one thread, as the chunks are already spread over the slabs.
        if (blosc_decompress_ctx(stored.data(), out->data(), want, 1) != static_cast<int>(want))
            return "cannot be decoded (blosc)";
        return "";
    }
    // zlib's own stream, or gzip's.
    z_stream z{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer; without it, it
    // expects its own. The stream is zeroed above because inflateInit2 reads its allocator fields.
    if (inflateInit2(&z, codec == "gzip" ? 16 + MAX_WBITS : MAX_WBITS) != Z_OK)
        return "cannot be decoded (" + codec + ")";
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(stored.data()));
    z.avail_in = static_cast<uInt>(stored.size());
    z.next_out = out->data();
    z.avail_out = static_cast<uInt>(want);
    // The whole input and the whole output buffer are given at once, so a single call must reach
    // the end of the stream.
    const int status = inflate(&z, Z_FINISH);
    // The count is taken before inflateEnd releases the stream, and the release comes before the
    // checks so that no return leaks it.
    const uLong got = z.total_out;
    inflateEnd(&z);
    // The chunk full and the stream not ended: it holds more than the chunk.
    if (status == Z_BUF_ERROR && got == want)
        return "decodes to more bytes than its chunk's " + std::to_string(want);
    // Data that does not decode is reported here; a stream that ended properly but gave too few
    // bytes is left to the check after it.
    if (status != Z_STREAM_END) return "is not " + codec + " data, or is cut short";
    if (got != want)
        return "decodes to " + std::to_string(got) + " bytes where its chunk needs " +
               std::to_string(want);
    return "";
}

// The image at `path`: an image group's, or a bare array's one scale.
struct located {
    bool bare = false;
    zarr_image image;
};

// A .zarray is looked for first, so a folder that has both it and .zattrs is read as a bare array.
// Its text is not parsed here: scale_array reads the file again.
located locate(const std::string &path) {
    located out;
    std::string text;
    if (read_small_file(join(path, ".zarray"), kMostMetadata, &text)) {
        out.bare = true;
        // A bare array gets one scale with voxels 1 mm apart and its origin at 0, so the code
        // after this can treat both cases alike. Its list of axes stays empty, which is why later
        // uses of the axes test `bare` first.
        out.image.scales.push_back({".", {1, 1, 1}, {0, 0, 0}});
        return out;
    }
    const std::string attributes = join(path, ".zattrs");
    if (!read_small_file(attributes, kMostMetadata, &text)) {
        struct stat st;
        // Looked at only to give a better reason: a format 3 folder has neither of the format 2
        // files and would otherwise be reported as holding nothing.
        if (::stat(join(path, "zarr.json").c_str(), &st) == 0) {
            refuse(in_quotes(path) +
                   " is Zarr format 3 (zarr.json, OME-Zarr 0.5); only format 2 (OME-Zarr 0.4) "
                   "is read");
        }
        refuse(in_quotes(path) +
               " holds neither a Zarr array (.zarray) nor an OME-Zarr image (.zattrs)");
    }
    out.image = parse_zarr_image(text, attributes);
    return out;
}

}  // namespace

zarr_array parse_zarr_array(const std::string &text, const std::string &name) {
    const json j = parse_json(text, name);
    zarr_array a;
    // A missing format counts as 2. value() gives the default for an absent key, so below a
    // missing key and an explicit null are treated alike where the default is null.
    const json format = j.value("zarr_format", json(2));
    if (format != json(2)) {
        refuse(in_quotes(name) + " is Zarr format " + format.dump() + "; only format 2 is read");
    }
    a.shape = integers(j, "shape", name, 0);
    a.chunks = integers(j, "chunks", name, 1);
    if (a.chunks.size() != a.shape.size()) {
        refuse(in_quotes(name) + " has " + std::to_string(a.shape.size()) +
               " dimensions but chunks of " + std::to_string(a.chunks.size()));
    }
    const json dtype = j.value("dtype", json());
    if (!dtype.is_string()) refuse(in_quotes(name) + " gives no dtype (a string such as \"<u2\")");
    dtype_of(dtype.get<std::string>(), name, &a);
    const json order = j.value("order", json("C"));
    if (order != json("C")) {
        refuse(in_quotes(name) + " is in order " + order.dump() + "; only C order is read");
    }
    const json filters = j.value("filters", json());
    // An empty list of filters does nothing to the data and is accepted like null.
    if (!filters.is_null() && !(filters.is_array() && filters.empty()))
        refuse(in_quotes(name) + " has filters " + filters.dump() + ", which are not read");
    const json compressor = j.value("compressor", json());
    // A null compressor leaves the codec empty, which decode_chunk takes as raw bytes.
    if (!compressor.is_null()) {
        const json id = compressor.is_object() ? compressor.value("id", json()) : json();
        const std::string codec = id.is_string() ? id.get<std::string>() : "";
        if (codec != "zlib" && codec != "gzip" && codec != "zstd" && codec != "blosc") {
            refuse(in_quotes(name) + " is compressed with " + compressor.dump() +
                   ", which is not read (zlib, gzip, zstd and blosc are)");
        }
        a.codec = codec;
    }
    a.fill = fill_of(j.value("fill_value", json()), name);
    const json separator = j.value("dimension_separator", json("."));
    if (separator != json(".") && separator != json("/"))
        refuse(in_quotes(name) + " has a dimension_separator of " + separator.dump());
    // The separator is known to be \".\" or \"/\" here, so its first character is the whole of it.
    a.separator = separator.get<std::string>()[0];
    // One chunk's bytes, and every count, must be numbers this reader holds.
    double chunk = sample_bytes(a.type);
    for (int64_t c : a.chunks) chunk *= static_cast<double>(c);
    if (chunk > double(kMostChunkBytes)) {
        refuse(in_quotes(name) + " has chunks of " + std::to_string(int64_t(chunk)) +
               " bytes, more than the " + std::to_string(kMostChunkBytes) + " one may hold");
    }
    for (int64_t s : a.shape) {
        if (s > (int64_t(1) << 40))
            refuse(in_quotes(name) + " has a dimension of " + std::to_string(s));
    }
    return a;
}

zarr_image parse_zarr_image(const std::string &text, const std::string &name) {
    const json j = parse_json(text, name);
    const json all = j.value("multiscales", json());
    if (!all.is_array() || all.empty() || !all[0].is_object())
        refuse(in_quotes(name) + " describes no OME-Zarr image (no multiscales)");
    // The first multiscale is the one read; others in the list are not looked at.
    const json &m = all[0];
    zarr_image out;
    const json axes = m.value("axes", json());
    if (!axes.is_array() || axes.size() < 2 || axes.size() > 5)
        refuse(in_quotes(name) + " gives no axes (a list of 2 to 5)");
    std::vector<double> unit_mm;
    std::vector<bool> spatial;
    for (const json &a : axes) {
        // An axis is either a plain string or an object with a name. The object test comes first
        // because value() may be called on objects only.
        const bool named = a.is_string() || (a.is_object() && a.value("name", json()).is_string());
        if (!named) refuse(in_quotes(name) + " has an axis " + a.dump() + " without a name");
        const std::string axis =
            a.is_string() ? a.get<std::string>() : a["name"].get<std::string>();
        // A type given in the file wins. Without one, an axis named x, y or z counts as space, and
        // another name leaves the type empty, so it does not.
        const std::string type = a.is_object() && a.value("type", json()).is_string()
                                     ? a["type"].get<std::string>()
                                     : (axis == "x" || axis == "y" || axis == "z" ? "space" : "");
        out.axes.push_back(axis);
        spatial.push_back(type == "space");
        double mm = 1;
        if (type == "space") {
            const json unit = a.is_object() ? a.value("unit", json()) : json();
            if (unit.is_string()) {
                mm = millimetres_in(unit.get<std::string>(), name);
            } else {
                // A missing unit is not refused, but the guess goes into the notes, which
                // read_zarr_scan copies to the scan.
                out.notes.push_back(in_quotes(name) + " gives no unit for its axis " +
                                    in_quotes(axis) + ": it is taken as millimetres");
            }
        }
        unit_mm.push_back(mm);
    }
    // Space comes last: x, and y and z before it where they are.
    const size_t n = axes.size();
    // Counts the run of space axes back from the last one, at most three. Axes t, c, z, y, x give
    // 3 and c, y, x give 2, a single plane; y, x, c give 0 and are refused.
    size_t space = 0;
    while (space < std::min<size_t>(3, n) && spatial[n - 1 - space]) ++space;
    if (space < 2)
        refuse(in_quotes(name) + "'s last two axes are not both in space: it holds no image");
    out.space = static_cast<int>(space);
    // Named x, y and z, they must lie as the array's x, y and z do: x fastest.
    const char *order[3] = {"x", "y", "z"};
    for (size_t a = 0; a < space; ++a) {
        // Axes in space with other names are not checked and are taken by position, the last as x.
        const std::string &axis = out.axes[n - 1 - a];
        const bool named = axis == "x" || axis == "y" || axis == "z";
        if (named && axis != order[a]) {
            std::string listed;
            for (size_t b = n - space; b < n; ++b)
                listed += (listed.empty() ? "" : ", ") + out.axes[b];
            refuse(in_quotes(name) + " has its axes in space in the order " + listed + "; only " +
                   (space == 3 ? "z, y, x" : "y, x") + " is read");
        }
    }
    const json datasets = m.value("datasets", json());
    if (!datasets.is_array() || datasets.empty())
        refuse(in_quotes(name) + " lists no datasets (its scales)");
    // The multiscale's own transformation applies on top of each dataset's, so it is read once,
    // ahead of the loop. Without one it stays at scale 1 and translation 0.
    std::vector<double> outer_scale(n, 1), outer_translation(n, 0);
    if (m.contains("coordinateTransformations"))
        transformations(m["coordinateTransformations"], n, name, &outer_scale, &outer_translation);
    for (const json &d : datasets) {
        const json path = d.is_object() ? d.value("path", json()) : json();
        if (!path.is_string() || path.get<std::string>().empty())
            refuse(in_quotes(name) + " has a dataset " + d.dump() + " without a path");
        const std::string p = path.get<std::string>();
        // The path is joined to the image's folder, so a leading slash or a \"..\" would break the
        // rule that scales lie below it. The search is for the two dots anywhere, so a folder
        // named \"a..b\" is refused as well.
        if (p.find("..") != std::string::npos || p[0] == '/')
            refuse(in_quotes(name) + " has a dataset path " + in_quotes(p) + " outside its folder");
        std::vector<double> scale, translation;
        transformations(d.value("coordinateTransformations", json::array()), n, name, &scale,
                        &translation);
        zarr_scale s;
        s.path = p;
        // Array axis n - 1 - a is x, y, z for a = 0, 1, 2; a plane's z is 1.
        for (size_t a = 0; a < 3; ++a) {
            // A plane has no third axis in space; its z keeps the values zarr_scale starts with.
            if (a >= space) continue;
            const size_t at = n - 1 - a;
            s.scale[a] = scale[at] * outer_scale[at] * unit_mm[at];
            // The dataset's translation is scaled by the outer transformation and then moved by
            // it. With a translation of 10, an outer scale of 2, an outer translation of 5 and
            // micrometres, this gives (10 * 2 + 5) * 0.001 = 0.025 mm.
            s.translation[a] =
                (translation[at] * outer_scale[at] + outer_translation[at]) * unit_mm[at];
            // Finite factors can still multiply to infinity or to 0, so the product is tested, not
            // its parts. The negated comparison also catches NaN.
            if (!(s.scale[a] > 0) || !std::isfinite(s.scale[a])) {
                refuse(in_quotes(name) + " scales its axis " + in_quotes(out.axes[at]) + " by " +
                       std::to_string(scale[at] * outer_scale[at]) + ": no voxel size");
            }
        }
        out.scales.push_back(s);
    }
    return out;
}

bool zarr_signature(const std::string &path) {
    // Any Zarr array or group: a group that holds no image is refused by
    // the reader, with why, rather than searched for DICOM.
    for (const char *name : {".zarray", ".zattrs", ".zgroup", "zarr.json"}) {
        struct stat st;
        if (::stat(join(path, name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
    }
    return false;
}

namespace {

// The array of scale `scale` of the image, with its name.
zarr_array scale_array(const std::string &path, const located &at, int scale, std::string *name) {
    const int count = static_cast<int>(at.image.scales.size());
    if (scale < 0 || scale >= count) {
        refuse("--scale " + std::to_string(scale) + ": " + in_quotes(path) + " has " +
               std::to_string(count) + " scale(s), 0 to " + std::to_string(count - 1));
    }
    // A bare array lies in the given folder itself; the \".\" that locate stores as its path is
    // not joined.
    const std::string folder = at.bare ? path : join(path, at.image.scales[size_t(scale)].path);
    *name = join(folder, ".zarray");
    std::string text;
    if (!read_small_file(*name, kMostMetadata, &text))
        refuse(in_quotes(path) + " lists a scale " +
               in_quotes(at.image.scales[size_t(scale)].path) + " that holds no array (.zarray)");
    zarr_array a = parse_zarr_array(text, *name);
    if (!at.bare && a.shape.size() != at.image.axes.size()) {
        refuse(in_quotes(*name) + " has " + std::to_string(a.shape.size()) + " dimensions for " +
               in_quotes(path) + "'s " + std::to_string(at.image.axes.size()) + " axes");
    }
    if (a.shape.size() < 2 || a.shape.size() > 5) {
        refuse(in_quotes(*name) + " has " + std::to_string(a.shape.size()) +
               " dimensions: an image has 2 to 5");
    }
    return a;
}

// How many of the array's last dimensions are x, y and z.
size_t space_dims(const located &at, const zarr_array &a) {
    // A bare array names no axes, so its last three dimensions are taken as space, or both of a
    // plane's. One with four dimensions keeps the first outside space.
    return at.bare ? std::min<size_t>(3, a.shape.size()) : static_cast<size_t>(at.image.space);
}

template <class T>
void fill_samples(unsigned char *p, int64_t count, double value) {
    T v;
    if constexpr (std::is_integral_v<T>) {
        // Integer types cannot hold NaN or the infinities, which become 0. Finite values are
        // clamped before the cast: -1 in u8 becomes 0, and 70000 in u16 becomes 65535.
        v = std::isfinite(value)
                ? static_cast<T>(std::clamp<double>(value, double(std::numeric_limits<T>::lowest()),
                                                    double(std::numeric_limits<T>::max())))
                : T(0);
    } else {
        v = static_cast<T>(value);
    }
    // Copied bytewise because the buffer is plain bytes and is not accessed as a T.
    for (int64_t i = 0; i < count; ++i) std::memcpy(p + i * sizeof(T), &v, sizeof(T));
}

}  // namespace

// Lists the files that reading this scale depends on: the metadata in the top folder and whatever
// regular files lie below the scale's folder. The result is sorted and free of repeats.
std::vector<std::string> zarr_files(const std::string &path, int scale) {
    const located at = locate(path);
    std::string name;
    // Called for its checks: a scale out of range or without a readable array is refused before
    // files are listed.
    scale_array(path, at, scale, &name);
    std::vector<std::string> files;
    for (const char *meta : {".zattrs", ".zgroup", ".zarray"}) {
        struct stat st;
        if (::stat(join(path, meta).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            files.push_back(join(path, meta));
    }
    // The scale's folder, its chunks at any depth (a "/" separator nests them).
    const std::string folder = at.bare ? path : join(path, at.image.scales[size_t(scale)].path);
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_regular_file(error)) files.push_back(it->path().string());
    }
    std::sort(files.begin(), files.end());
    // For a bare array the scale's folder is the top folder, so its .zarray is found twice. unique
    // drops neighbours only and therefore needs the sort before it.
    files.erase(std::unique(files.begin(), files.end()), files.end());
    return files;
}

// The size of each scale as x, y, z, with z = 1 for a plane. It reads metadata and no chunks, and
// one scale that cannot be read refuses the whole call.
std::vector<std::vector<int64_t>> zarr_scale_dims(const std::string &path) {
    const located at = locate(path);
    std::vector<std::vector<int64_t>> out;
    for (int s = 0; s < static_cast<int>(at.image.scales.size()); ++s) {
        std::string name;
        const zarr_array a = scale_array(path, at, s, &name);
        const size_t n = a.shape.size(), space = space_dims(at, a);
        out.push_back({a.shape[n - 1], a.shape[n - 2], space == 3 ? a.shape[n - 3] : 1});
    }
    return out;
}

scan_image read_zarr_scan(const std::string &path, int scale,
                          const std::function<void(const std::string &)> &progress, bool any_size,
                          int64_t plane_begin, int64_t plane_end) {
    const located at = locate(path);
    std::string name;
    const zarr_array a = scale_array(path, at, scale, &name);
    const size_t n = a.shape.size(), space = space_dims(at, a);
    scan_image out;
    out.notes = at.image.notes;
    // Turned round from the array's order to x, y, z: a shape of 1, 2, 50, 200, 300 with three
    // axes in space gives 300, 200, 50.
    const int64_t dims[3] = {a.shape[n - 1], a.shape[n - 2], space == 3 ? a.shape[n - 3] : 1};
    if (!any_size) {
        // The size is checked before the products below are formed and the buffer is made. With
        // any_size, just the length of each axis is limited.
        check_volume_size(path, dims);
    } else if (dims[0] > INT_MAX || dims[1] > INT_MAX || dims[2] > INT_MAX) {
        refuse(in_quotes(path) + " is too large: " + dims_text(dims) +
               " voxels, more than 2147483647 along an axis");
    }
    // Of each axis before space (time, channel), the first point.
    for (size_t d = 0; d + space < n; ++d) {
        if (a.shape[d] > 1) {
            const std::string axis = at.bare ? std::to_string(d) : in_quotes(at.image.axes[d]);
            out.notes.push_back(in_quotes(path) + " has " + std::to_string(a.shape[d]) +
                                " points along its axis " + axis + ": the first is read");
        }
        if (a.shape[d] == 0) refuse(in_quotes(name) + " holds no samples (a dimension of 0)");
    }
    std::copy(dims, dims + 3, out.dims);
    out.type = a.type;
    const int bytes = sample_bytes(a.type);
    int64_t z_begin = 0, z_end = 0;
    out.hold_planes(plane_begin, plane_end, &z_begin, &z_end);
    // Counts the planes held, not the whole depth, so a caller that asks for a few planes pays for
    // those.
    const int64_t voxels = dims[0] * dims[1] * (z_end - z_begin);
    check_memory(path, voxels * (bytes + 1) * 2);
    resize_or_refuse(out.bytes, static_cast<size_t>(voxels * bytes), path);
    if (progress) {
        progress("reading OME-Zarr" + std::string(at.bare ? " array" : "") + ": " +
                 dims_text(dims) + " " + sample_name(a.type) + " voxels" +
                 (at.bare ? ""
                          : ", scale " + std::to_string(scale) + " of " +
                                std::to_string(at.image.scales.size())) +
                 ", " + (a.codec.empty() ? std::string("uncompressed") : a.codec) + " chunks");
    }
    // The chunks that cover space, in storage order: z, then y, then x.
    int64_t grid[3] = {1, 1, 1}, size[3] = {1, 1, 1};
    for (size_t s = 0; s < space; ++s) {
        size[s] = a.chunks[n - 1 - s];
        // Rounds up, so a partly filled chunk at the end counts: 100 samples in chunks of 64 make
        // (100 + 63) / 64 = 2.
        grid[s] = (a.shape[n - 1 - s] + size[s] - 1) / size[s];
    }
    int64_t chunk_samples = 1;
    // Takes in the dimensions before space as well, since a chunk may hold several time points or
    // channels and has to be decoded whole.
    for (int64_t c : a.chunks) chunk_samples *= c;
    // A chunk's strides, in samples, of its last three dimensions.
    const int64_t stride_y = a.chunks[n - 1],
                  stride_z = space == 3 ? stride_y * a.chunks[n - 2] : 0;
    // Only the chunks of z that hold planes held.
    const int64_t cz_first = z_begin / size[2];
    // Planes 10 to 19 in chunks 8 deep need chunks 10 / 8 = 1 up to, not including, (20 + 7) / 8 =
    // 3. With no planes held, no chunk is read.
    const int64_t cz_end = z_end > z_begin ? (z_end + size[2] - 1) / size[2] : cz_first;
    const int64_t chunk_count = grid[0] * grid[1] * (cz_end - cz_first);
    const std::string folder = at.bare ? path : join(path, at.image.scales[size_t(scale)].path);
    // One slot for each slab, so that slabs running at once do not write to the same string. A
    // slab stops at its first failure, and the reasons are looked at after all slabs are done.
    std::vector<std::string> failed(static_cast<size_t>(slab_count(chunk_count)));
    for_slabs(chunk_count, [&](int64_t first, int64_t last, int64_t slab) {
        // Reused for each chunk in the slab. Decoding or filling overwrites it whole, so nothing
        // of the chunk before is left in it.
        std::vector<unsigned char> chunk(static_cast<size_t>(chunk_samples * bytes));
        std::string stored;
        for (int64_t c = first; c < last && failed[size_t(slab)].empty(); ++c) {
            // Chunks are numbered with x running fastest. In a grid 3 wide and 2 high, c = 7 gives
            // cx = 1, cy = 2 % 2 = 0 and cz = cz_first + 1.
            const int64_t cx = c % grid[0], cy = c / grid[0] % grid[1],
                          cz = cz_first + c / grid[0] / grid[1];
            std::string key;
            for (size_t d = 0; d < n; ++d) {
                const size_t s = n - 1 - d;  // which of x, y, z, if in space
                // Dimensions before space use index 0, the chunk with their first point. For axes
                // t, c, z, y, x and chunk cx = 2, cy = 0, cz = 1 the key is 0.0.1.0.2, or
                // 0/0/1/0/2 in nested folders.
                const int64_t index = s >= space ? 0 : s == 0 ? cx : s == 1 ? cy : cz;
                key += (d == 0 ? "" : std::string(1, a.separator)) + std::to_string(index);
            }
            const std::string file = join(folder, key);
            bool found = false;
            try {
                // The limit leaves room for data that grew a little when compressed: a chunk of
                // 524288 bytes may be stored in up to 524288 + 65536 + 4096 = 593920.
                found = read_small_file(
                    file, chunk_samples * bytes + chunk_samples * bytes / 8 + 4096, &stored);
            } catch (const scan_error &e) {
                // The error is kept as text and thrown again after the loop, so that it does not
                // leave the slab's function.
                failed[size_t(slab)] = e.what();
                break;
            }
            if (!found) {
                visit_sample_type(a.type, [&](auto tag) {
                    fill_samples<decltype(tag)>(chunk.data(), chunk_samples, a.fill);
                });
            } else {
                const std::string why = decode_chunk(a.codec, stored, &chunk);
                if (!why.empty()) {
                    failed[size_t(slab)] = "chunk " + in_quotes(file) + " " + why;
                    break;
                }
                // Bytes are swapped for decoded chunks only; fill_samples writes values in the
                // host's order already.
                to_host_order(chunk.data(), chunk_samples, bytes, a.big_endian);
            }
            // Its rows inside the array, to their places.
            const int64_t x0 = cx * size[0], y0 = cy * size[1], z0 = cz * size[2];
            // Cuts the chunk to the array: with 100 samples along x and chunks of 64, the second
            // chunk starts at 64 and gives 36. The rest of its stored row is padding and is not
            // copied.
            const int64_t w = std::min(size[0], dims[0] - x0), h = std::min(size[1], dims[1] - y0),
                          t = std::min(size[2], dims[2] - z0);
            // Starts at the first plane held and stops at the last: with planes 10 to 19 held, the
            // chunk at z0 = 8 starts at z = 2, and the one at z0 = 16 stops after z = 3.
            for (int64_t z = std::max<int64_t>(0, z_begin - z0); z < t && z0 + z < z_end; ++z) {
                for (int64_t y = 0; y < h; ++y) {
                    const unsigned char *from =
                        chunk.data() + (z * stride_z + y * stride_y) * bytes;
                    // Plane z_begin lies at the start of the buffer, hence the subtraction. Chunks
                    // do not overlap, so the slabs write to separate places and need no lock.
                    unsigned char *to =
                        out.bytes.data() +
                        (((z0 + z - z_begin) * dims[1] + y0 + y) * dims[0] + x0) * bytes;
                    std::memcpy(to, from, static_cast<size_t>(w * bytes));
                }
            }
        }
    });
    for (const std::string &why : failed) {
        // The first failure in slab order is the one reported, whichever happened first in time.
        if (!why.empty()) refuse("cannot read " + in_quotes(path) + ": " + why);
    }
    const zarr_scale &s = at.image.scales[size_t(scale)];
    for (int axis = 0; axis < 3; ++axis) {
        // Zarr's scales run along the array's axes, so the voxel axes form a diagonal matrix with
        // the spacing in millimetres on it.
        for (int r = 0; r < 3; ++r) out.axis[axis][r] = axis == r ? s.scale[axis] : 0;
        out.origin[axis] = s.translation[axis];
    }
    // Nothing read here says how the axes lie in a patient, so the scan makes no claim to an
    // orientation.
    out.oriented = false;
    out.anatomical = false;
    out.description = std::string(sample_name(a.type)) +
                      (at.bare ? ", Zarr array"
                               : ", OME-Zarr scale " + std::to_string(scale) + " of " +
                                     std::to_string(at.image.scales.size()));
    if (at.bare) {
        out.notes.push_back(in_quotes(path) +
                            " is a bare Zarr array, without OME-Zarr's scales: its voxels are "
                            "taken as 1 mm apart");
    }
    return out;
}
