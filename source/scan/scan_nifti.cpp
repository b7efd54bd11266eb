#include "scan/scan_nifti.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "nifti2_io.h"
#include "scan/isolated_call.h"
#include "util/dvec3.h"
#include "util/file_kind.h"
#include "util/lower_case.h"
#include "util/parallel.h"
#include "util/phase_times.h"

namespace {

[[noreturn]] void refuse(const std::string &text) { throw scan_error(text); }

std::string find_companion(const std::string &path, bool image);

// The NIfTI extension `path` ends in (".nii.gz", ".HDR"), in lower case; or "".
std::string lower_extension(const std::string &path) {
    const char *ext = nifti_find_file_extension(path.c_str());
    return lower_case(ext ? ext : "");
}

// An input opened as open_input opens it, for nifti_clib, which opens files
// by name: the name of the descriptor, which is the file checked, whatever
// the input's name names by then.
struct input_descriptor {
    input_descriptor(const std::string &name, std::string *why) : fd(open_input(name, why)) {}
    ~input_descriptor() {
        if (fd >= 0) ::close(fd);
    }
    input_descriptor(const input_descriptor &) = delete;
    input_descriptor &operator=(const input_descriptor &) = delete;
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd); }
    const int fd;
};

// What parsing a header may take: it reads the extensions too.
constexpr std::size_t kHeaderMemory = std::size_t(1) << 30;
constexpr double kHeaderSeconds = 60;

bool sample_of(int datatype, sample_type *t) {
    switch (datatype) {
        case DT_UINT8:
            *t = sample_type::u8;
            return true;
        case DT_INT8:
            *t = sample_type::i8;
            return true;
        case DT_UINT16:
            *t = sample_type::u16;
            return true;
        case DT_INT16:
            *t = sample_type::i16;
            return true;
        case DT_UINT32:
            *t = sample_type::u32;
            return true;
        case DT_INT32:
            *t = sample_type::i32;
            return true;
        case DT_UINT64:
            *t = sample_type::u64;
            return true;
        case DT_INT64:
            *t = sample_type::i64;
            return true;
        case DT_FLOAT32:
            *t = sample_type::f32;
            return true;
        case DT_FLOAT64:
            *t = sample_type::f64;
            return true;
        default:
            return false;
    }
}

[[noreturn]] void damaged(const std::string &path) {
    refuse("cannot read the voxels of '" + path + "' (the file is damaged or too short)");
}

// Reads the chosen volume as stored, in host byte order.  nifti_clib's own
// readers turn every value that is not a finite number into 0, silently;
// reading through its stream keeps them, so that they can be counted.
// The header is the one the isolated parse gave; nothing of the file is
// parsed here, so a file changed since then costs only a refusal.
void read_voxels(const std::string &path, const std::string &image, const nifti_image &head,
                 int64_t volume, int64_t plane_begin, int64_t plane_end, scan_image *s) {
    const nifti_image *nim = &head;
    std::string why;
    const input_descriptor opened(image, &why);
    if (opened.fd < 0) refuse(why);
    znzFile fp = znzopen(opened.path().c_str(), "rb", nifti_is_gzfile(image.c_str()));
    if (znz_isnull(fp)) damaged(path);
    struct closer {
        znzFile fp;
        ~closer() { znzclose(fp); }
    } close_at_end{fp};
    const int bpv = sample_bytes(s->type);
    const int64_t volume_size = s->dims[0] * s->dims[1] * s->dims[2] * bpv;
    // No file holds that much: a claim of so many volumes is damage.
    if (volume_size > 0 && volume > (INT64_MAX / 4) / volume_size) damaged(path);
    int64_t z_begin = 0, z_end = 0;
    s->hold_planes(plane_begin, plane_end, &z_begin, &z_end);
    const int64_t plane = s->dims[0] * s->dims[1];
    const int64_t count = plane * (z_end - z_begin);
    const int64_t size = count * bpv;
    const int64_t skip = volume * volume_size + z_begin * plane * bpv;
    // The samples, their reordered copy and the bytes they become.
    check_memory(path, 2 * size + count);
    // The size a plain file must have is known before anything is read; a
    // compressed one holds at most 1032 bytes for each of its own, what
    // deflate packs at best.  Voxels before the file's start are damage too.
    if (nim->iname_offset < 0) damaged(path);
    const int64_t needed = nim->iname_offset + volume * volume_size + volume_size;
    const int64_t file_bytes = nifti_get_filesize(image.c_str());
    if (nifti_is_gzfile(image.c_str()) ? static_cast<double>(file_bytes) * 1032 < needed
                                       : file_bytes < needed) {
        damaged(path);
    }
    s->bytes.clear();
    if (!nifti_is_gzfile(image.c_str())) {
        // A plain file holds what it claims (checked above): its buffer is had
        // once, and read in slabs side by side, each thread taking the pages
        // of its own slab.
        resize_or_refuse(s->bytes, static_cast<size_t>(size), path);
        const int fd = opened.fd;  // the file checked, not whatever its name names now
        const int64_t at = nim->iname_offset + skip;
        std::atomic<bool> short_read{false};
        for_slabs(size, [&](int64_t first, int64_t last, int64_t) {
            while (first < last && !short_read) {
                const ssize_t n =
                    ::pread(fd, s->bytes.data() + first,
                            static_cast<size_t>(std::min<int64_t>(last - first, int64_t(1) << 30)),
                            static_cast<off_t>(at + first));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) short_read = true;
                first += n > 0 ? n : 0;
            }
        });
        if (short_read) damaged(path);
    } else {
        if (static_cast<double>(size) <= 0.5 * static_cast<double>(::sysconf(_SC_PHYS_PAGES)) *
                                             static_cast<double>(::sysconf(_SC_PAGESIZE))) {
            // Room for all it claims, taken from the system only as the pieces
            // come: the buffer never moves, and is never copied as it grows.
            allocate_or_refuse(static_cast<size_t>(size), path,
                               [&] { s->bytes.reserve(static_cast<size_t>(size)); });
        }
        if (znzseek(close_at_end.fp, static_cast<znz_off_t>(nim->iname_offset + skip), SEEK_SET) <
            0)
            damaged(path);
        // In pieces, so that a compressed file that claims more than it holds
        // fails before it has cost all of that memory.
        constexpr int64_t kReadPiece = int64_t(64) << 20;
        for (int64_t done = 0; done < size;) {
            const int64_t n = std::min(kReadPiece, size - done);
            if (static_cast<int64_t>(s->bytes.size()) < done + n)
                resize_or_refuse(s->bytes, static_cast<size_t>(done + n), path);
            if (znzread(s->bytes.data() + done, 1, static_cast<size_t>(n), close_at_end.fp) !=
                static_cast<size_t>(n)) {
                damaged(path);
            }
            done += n;
        }
    }
    if (nim->byteorder != nifti_short_order() && nim->swapsize > 1)
        nifti_swap_Nbytes(count, nim->swapsize, s->bytes.data());
    phase_done("read the NIfTI voxels");
}

// What the header's own bytes say: nifti_clib's nifti_type says NIfTI-1 for
// NIfTI-2 files too, and it mends pixdims that are 0 or not numbers.
struct raw_header {
    int version = 1;
    double pixdim[4] = {1, 1, 1, 1};  // pixdim[1..3] as stored
    bool single_file = false;         // magic n+1 or n+2: header and voxels in one file
    bool analyze = false;             // no NIfTI magic: an ANALYZE 7.5 header
    double vox_offset = 0;            // where the voxels start, as stored
    bool read = false;                // the header's bytes were there to read
    int64_t extensions = 0;           // header extensions, counted up to kMostExtensions + 1
};

// nifti_clib reads extensions in time that grows with the square of their
// count (65,536 empty ones take half a minute); files carry a few.
constexpr int64_t kMostExtensions = 1024;

raw_header read_raw_header(const std::string &path) {
    raw_header h;
    const std::string header = find_nifti_header(path);
    unsigned char bytes[544] = {};
    std::string why;
    const input_descriptor opened(header, &why);
    if (opened.fd < 0) return h;
    znzFile fp = znzopen(opened.path().c_str(), "rb", nifti_is_gzfile(header.c_str()));
    if (znz_isnull(fp)) return h;
    struct closer {
        znzFile fp;
        ~closer() { znzclose(fp); }
    } close_at_end{fp};
    size_t n = znzread(bytes, 1, 348, fp);
    h.version = nifti_header_version(reinterpret_cast<char *>(bytes), n) == 2 ? 2 : 1;
    if (h.version == 2 && n == 348) n += znzread(bytes + 348, 1, 540 - 348, fp);
    // The byte order is the one in which sizeof_hdr reads right.
    const uint32_t size = h.version == 2 ? 540 : 348;
    const bool big = load_u32(bytes, false) != size;
    const size_t at = h.version == 2 ? 104 : 76, width = h.version == 2 ? 8 : 4;
    if (n < size) return h;
    h.read = true;
    const unsigned char *magic = bytes + (h.version == 2 ? 4 : 344);
    h.single_file = magic[0] == 'n' && magic[1] == '+';
    h.analyze = magic[0] != 'n';
    // A field of the header as stored: a float of NIfTI-1, a double (or, for
    // vox_offset, an int64) of NIfTI-2.
    auto field = [&](size_t offset, bool integer) {
        unsigned char v[8];
        for (size_t b = 0; b < width; ++b) v[b] = bytes[offset + (big ? width - 1 - b : b)];
        if (width == 4) {
            float f;
            std::memcpy(&f, v, 4);
            return static_cast<double>(f);
        }
        if (integer) {
            int64_t i;
            std::memcpy(&i, v, 8);
            return static_cast<double>(i);
        }
        double d;
        std::memcpy(&d, v, 8);
        return d;
    };
    h.vox_offset = field(h.version == 2 ? 168 : 108, true);
    for (int a = 1; a < 4; ++a) h.pixdim[a] = field(at + a * width, false);
    // The extensions follow the 4-byte extender, each an esize (a multiple of
    // 16, its own 8 bytes included) and a code, up to the voxels or the end.
    unsigned char extender[4] = {};
    if (znzread(extender, 1, 4, fp) != 4 || extender[0] == 0) return h;
    double at_byte = size + 4;
    for (unsigned char e[8]; h.extensions <= kMostExtensions && znzread(e, 1, 8, fp) == 8;) {
        const uint32_t esize = load_u32(e, big);
        if (esize < 16 || esize % 16 != 0) break;
        if (h.single_file && at_byte + esize > h.vox_offset) break;
        ++h.extensions;
        at_byte += esize;
        if (znzseek(fp, static_cast<znz_off_t>(esize - 8), SEEK_CUR) < 0) break;
    }
    return h;
}

// Refuses a pixdim, as stored, of an axis the image has that is not a size above 0.
void check_pixdims(const std::string &path, const nifti_image &head, const raw_header &raw) {
    for (int a = 0; a < 3 && a < std::max<int64_t>(1, head.dim[0]); ++a) {
        const double v = raw.pixdim[a + 1];
        if (!(v > 0 && std::isfinite(v))) {
            char text[32];
            std::snprintf(text, sizeof text, "%g", v);
            refuse("'" + path + "' has pixdim[" + std::to_string(a + 1) + "] " + text +
                   ", which is not a size above 0 mm");
        }
    }
}

}  // namespace

bool nifti_signature(const unsigned char *h, std::size_t n) {
    if (n >= 348) {
        if (std::memcmp(h + 344, "n+1", 4) == 0 || std::memcmp(h + 344, "ni1", 4) == 0) return true;
        if (load_u32(h, false) == 348 || load_u32(h, true) == 348) return true;
    }
    if (n >= 8 && (std::memcmp(h + 4, "n+2", 4) == 0 || std::memcmp(h + 4, "ni2", 4) == 0))
        return true;
    return n >= 540 && (load_u32(h, false) == 540 || load_u32(h, true) == 540);
}

namespace {

// nifti_clib knows a file by its name, and opens it by name, here and in the
// child that parses its header.  A single file is shown to it through a link
// named as its content is (".nii", or ".nii.gz" for gzip content), in a folder
// of its own, removed afterwards, to the descriptor opened and checked here:
// whatever the input's name names later, the file read is the one checked.
// A pair (.hdr and .img), or a name without its extension, is read by its
// names.
class readable_name {
  public:
    explicit readable_name(const std::string &path) : name_(path), opened_(path, &why_) {
        unsigned char head[2] = {};
        if (opened_.fd < 0 || ::pread(opened_.fd, head, sizeof head, 0) < 0) return;
        const bool gzip = head[0] == 0x1f && head[1] == 0x8b;
        const std::string found = find_nifti_header(path);
        if (!found.empty() && found != path) return;
        const std::string pair = lower_extension(path);
        if (pair.rfind(".hdr", 0) == 0 || pair.rfind(".img", 0) == 0) return;
        const char *tmp = std::getenv("TMPDIR");
        std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/voxsurf-nifti-XXXXXX";
        if (::mkdtemp(folder.data()) == nullptr) return;
        const std::string link = folder + (gzip ? "/scan.nii.gz" : "/scan.nii");
        if (::symlink(opened_.path().c_str(), link.c_str()) != 0) {
            ::rmdir(folder.c_str());
            return;
        }
        folder_ = folder;
        link_ = name_ = link;
    }
    ~readable_name() {
        if (link_.empty()) return;
        ::unlink(link_.c_str());
        ::rmdir(folder_.c_str());
    }
    readable_name(const readable_name &) = delete;
    readable_name &operator=(const readable_name &) = delete;
    const std::string &name() const { return name_; }
    // Why the input could not be opened as a regular file, or "".
    const std::string &why() const { return why_; }

  private:
    std::string why_;
    std::string name_;
    input_descriptor opened_;
    std::string folder_, link_;
};

// `text` with the link's name put back to the user's.
std::string named(std::string text, const std::string &link, const std::string &path) {
    if (link == path) return text;
    for (size_t at = 0; (at = text.find(link, at)) != std::string::npos; at += path.size())
        text.replace(at, link.size(), path);
    return text;
}

scan_image read_nifti_file(const std::string &path, int64_t volume,
                           const std::function<void(const std::string &)> &progress,
                           int64_t plane_begin, int64_t plane_end);

}  // namespace

scan_image read_nifti_scan(const std::string &path, int64_t volume,
                           const std::function<void(const std::string &)> &progress,
                           int64_t plane_begin, int64_t plane_end) {
    // A FIFO or device as either half would be waited on, or never end.
    for (const std::string &half : nifti_files(path)) {
        const std::string why = not_a_regular_file(half);
        if (!why.empty()) throw scan_error(why);
    }
    const readable_name file(path);
    if (!file.why().empty()) throw scan_error(file.why());
    const std::string &link = file.name();
    std::function<void(const std::string &)> say;
    if (progress) say = [&](const std::string &line) { progress(named(line, link, path)); };
    try {
        scan_image s = read_nifti_file(link, volume, say, plane_begin, plane_end);
        for (std::string &note : s.notes) note = named(note, link, path);
        for (std::string &note : s.routine_notes) note = named(note, link, path);
        return s;
    } catch (const scan_error &e) {
        throw scan_error(named(e.what(), link, path));
    }
}

namespace {

// The header, parsed in a child process first: nifti_clib crashes on some
// damaged headers.  Only its numbers come back, into `header`, and the image
// file's name into `image`; a header that parses there parses the same way
// here when the voxels are read.  Refuses a file whose header cannot be had.
void parse_header(const std::string &path, const raw_header &raw, nifti_image *out,
                  std::string *image_name) {
    if (raw.extensions > kMostExtensions) {
        refuse("'" + path + "' has more than " + std::to_string(kMostExtensions) +
               " header extensions: it is not read");
    }
    nifti_image &header = *out;
    bool parsed = false;
    const isolated_result run = run_isolated(
        [&](int fd) {
            nifti_set_debug_level(0);
            nifti_image *nim = nifti_image_read(path.c_str(), 0);
            if (nim == nullptr) return;
            // The image file's name after the numbers.
            write_all(fd, std::string(reinterpret_cast<const char *>(nim), sizeof *nim) +
                              (nim->iname ? nim->iname : ""));
        },
        kHeaderMemory, kHeaderSeconds);
    std::string &image = *image_name;
    if (run.completed && run.output.size() > sizeof header) {
        std::memcpy(static_cast<void *>(&header), run.output.data(), sizeof header);
        image = run.output.substr(sizeof header);
        // Its pointers are the child's.
        header.fname = header.iname = nullptr;
        header.data = nullptr;
        header.ext_list = nullptr;
        header.num_ext = 0;
        parsed = true;
    }
    if (!parsed) {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0)
            refuse("cannot read '" + path + "': " + std::strerror(errno));
        if (!run.completed && run.outside_cause) refuse("the NIfTI reader " + run.death);
        if (!run.completed)
            refuse("'" + path + "' is not a readable NIfTI file (reading its header " + run.death +
                   ")");
        refuse("'" + path + "' is not a readable NIfTI file (its header is damaged or incomplete)");
    }
}

// The sample type, the dimensions and the rescale of the image `head`
// describes, into `*out`; returns its number of volumes, of which `volume` is
// read.  Refuses what cannot be read as one volume of scalars.
int64_t take_layout(const std::string &path, const nifti_image *head, int64_t volume,
                    scan_image *out) {
    scan_image &s = *out;
    const int datatype = head->datatype;
    const std::string type_name = nifti_datatype_string(datatype);
    if (datatype == DT_COMPLEX64 || datatype == DT_COMPLEX128 || datatype == DT_COMPLEX256)
        refuse("'" + path + "' holds complex data (" + type_name +
               "); only scalar data can be shown");
    if (datatype == DT_RGB24 || datatype == DT_RGBA32)
        refuse("'" + path + "' holds colour data (" + type_name +
               "); only scalar data can be shown");
    if (!sample_of(datatype, &s.type))
        refuse("'" + path + "' has a data type voxsurf cannot read (" + std::to_string(datatype) +
               ")");

    // A 1-D or 2-D image has one row or slice: it reads as a volume one voxel deep.
    s.dims[0] = head->nx;
    s.dims[1] = head->dim[0] < 2 ? 1 : head->ny;
    s.dims[2] = head->dim[0] < 3 ? 1 : head->nz;
    const std::string dims = dims_text(s.dims);
    if (s.dims[0] < 1 || s.dims[1] < 1 || s.dims[2] < 1)
        refuse("'" + path + "' has no voxels (dimensions " + dims + ")");
    check_volume_size(path, s.dims);
    // NIfTI-2 counts in 64 bits: the volumes' product is held at INT64_MAX.
    int64_t nvolumes = 1;
    for (int64_t d : {head->nt, head->nu, head->nv, head->nw}) {
        d = std::max<int64_t>(1, d);
        nvolumes = nvolumes > INT64_MAX / d ? INT64_MAX : nvolumes * d;
    }
    if (volume >= nvolumes) {
        refuse("'" + path + "' has " + std::to_string(nvolumes) +
               " volume(s); --volume counts from 0");
    }
    if (head->scl_slope != 0 && std::isfinite(head->scl_slope) && std::isfinite(head->scl_inter)) {
        s.slope = head->scl_slope;
        s.inter = head->scl_inter;
    }

    return nvolumes;
}

// nifti_clib reads the voxels of a file whose vox_offset is not a place
// after its header from just after the header, shifted, without a word: such
// a file is refused.
void check_vox_offset(const std::string &path, const raw_header &raw) {
    const double header_end = raw.version == 2 ? 544 : 352;
    const std::string header_file = find_nifti_header(path);
    const double file_end = nifti_is_gzfile(header_file.c_str())
                                ? INFINITY
                                : static_cast<double>(nifti_get_filesize(header_file.c_str()));
    if (raw.read && raw.single_file &&
        !(raw.vox_offset >= header_end && raw.vox_offset <= file_end &&
          raw.vox_offset == std::floor(raw.vox_offset))) {
        char text[32];
        std::snprintf(text, sizeof text, "%g", raw.vox_offset);
        refuse("'" + path + "' has vox_offset " + text +
               ": its voxels cannot start there (a whole number of bytes from " +
               std::to_string(static_cast<int>(header_end)) + " to the file's end)");
    }
}

// Where the voxels lie, into `*out`: the sform when set, else the qform, each
// only when it is finite and not singular (a singular matrix says nothing
// about orientation), else the stored order with pixdim's sizes; the matrix
// takes (i, j, k) to RAS millimetres, from the file's spatial unit.
void place_voxels(const std::string &path, const nifti_image *head, const raw_header &raw,
                  scan_image *out) {
    scan_image &s = *out;
    const nifti_dmat44 *sform = head->sform_code > 0 ? &head->sto_xyz : nullptr;
    for (const nifti_dmat44 *m : {sform, head->qform_code > 0 ? &head->qto_xyz : nullptr}) {
        if (m == nullptr || s.oriented) continue;
        // The qform and the stored order take their sizes from pixdim, which
        // nifti_clib makes 1 when they are not sizes: a user must hear of it.
        if (m != sform) check_pixdims(path, *head, raw);
        bool finite = true;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c) finite = finite && std::isfinite(m->m[r][c]);
        if (!finite) continue;
        dvec3 axes[3];
        for (int a = 0; a < 3; ++a) axes[a] = {m->m[0][a], m->m[1][a], m->m[2][a]};
        if (!(std::fabs(dot(axes[0], cross(axes[1], axes[2]))) > 0)) continue;
        s.oriented = true;
        for (int a = 0; a < 3; ++a) {
            for (int r = 0; r < 3; ++r) s.axis[a][r] = m->m[r][a];
        }
        for (int r = 0; r < 3; ++r) s.origin[r] = m->m[r][3];
    }
    if (!s.oriented) {
        check_pixdims(path, *head, raw);
        const double pix[3] = {head->dx, head->dy, head->dz};
        for (int a = 0; a < 3; ++a) {
            for (int r = 0; r < 3; ++r) s.axis[a][r] = 0;
            s.axis[a][a] = std::isfinite(pix[a]) && pix[a] != 0 ? std::fabs(pix[a]) : 1.0;
            s.origin[a] = 0;
        }
    }
    // Positions and sizes are in xyzt_units' spatial unit: brought to mm.
    const int units = XYZT_TO_SPACE(head->xyz_units);
    const double to_mm = units == NIFTI_UNITS_METER    ? 1000
                         : units == NIFTI_UNITS_MICRON ? 0.001
                                                       : 1;
    if (units != NIFTI_UNITS_MM && units != NIFTI_UNITS_METER && units != NIFTI_UNITS_MICRON) {
        s.routine_notes.push_back("'" + path + "' does not say the unit of its sizes (xyzt_units " +
                                  std::to_string(head->xyz_units) +
                                  "): they are taken as millimetres");
    }
    for (int a = 0; a < 3; ++a) {
        for (int r = 0; r < 3; ++r) s.axis[a][r] *= to_mm;
        s.origin[a] *= to_mm;
    }
}

// Refuses the header of a pair whose image is missing: a pair's header
// names no image, its image is the file beside it.
void check_pair_image(const std::string &path, const raw_header &raw) {
    if (!raw.single_file) {
        if (find_companion(path, true).empty()) {
            std::string stem = path;
            const size_t dot = stem.rfind('.');
            if (dot != std::string::npos && stem.find('/', dot) == std::string::npos)
                stem.erase(dot);
            refuse("'" + path + "' is the header of a pair whose image '" + stem +
                   ".img' is missing");
        }
    }
}

scan_image read_nifti_file(const std::string &path, int64_t volume,
                           const std::function<void(const std::string &)> &progress,
                           int64_t plane_begin, int64_t plane_end) {
    nifti_set_debug_level(0);
    // The header first, so that bad files fail before any data is read.
    const raw_header raw = read_raw_header(path);
    nifti_image header;
    std::string image;
    parse_header(path, raw, &header, &image);
    const nifti_image *head = &header;
    scan_image s;
    const int64_t nvolumes = take_layout(path, head, volume, &s);
    const std::string type_name = nifti_datatype_string(head->datatype);
    const std::string dims = dims_text(s.dims);
    check_vox_offset(path, raw);
    place_voxels(path, head, raw, &s);
    const std::string format = raw.analyze ? "ANALYZE 7.5" : "NIfTI-" + std::to_string(raw.version);

    s.description = type_name + ", " + format + ", volume " + std::to_string(volume) + " of " +
                    std::to_string(nvolumes);
    if (progress) {
        progress("reading " + path + ": " + dims + " voxels of " + type_name + ", " + format +
                 ", volume " + std::to_string(volume) + " of " + std::to_string(nvolumes));
    }
    check_pair_image(path, raw);
    read_voxels(path, image, header, volume, plane_begin, plane_end, &s);
    return s;
}

}  // namespace

namespace {

// The first of the names a lookup would try that exists and is not a
// regular file (a FIFO, which would be waited on), for the refusal to name;
// or "".
std::string blocking_companion(const std::string &path) {
    char *base = nifti_makebasename(path.c_str());
    const std::string stem = base ? base : path;
    std::free(base);
    for (const char *ext : {".nii", ".hdr", ".img", ".nia", ".NII", ".HDR", ".IMG", ".NIA"}) {
        for (const char *gz : {"", ".gz"}) {
            const std::string name = stem + ext + gz;
            struct stat st;
            if (::stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return name;
        }
    }
    return "";
}

// Whether `name` opens as a regular file, found without waiting on a FIFO:
// where nifti_clib's lookup would open it, and wait for ever.
bool readable_file(const std::string &name) {
    std::string why;
    const int fd = open_input(name, &why);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
}

// The names nifti_clib's lookup tries, in its order, for a header (.nii or
// .hdr, the given name first unless it is an image's) or a pair's image
// (.img); in the given extension's case, each also with ".gz".  The first that
// is a regular file, or "".
std::string find_companion(const std::string &path, bool image) {
    char *base = nifti_makebasename(path.c_str());
    if (base == nullptr) return "";
    const std::string stem = base;
    std::free(base);
    const char *ext = nifti_find_file_extension(path.c_str());
    bool upper = false;
    for (const char *c = ext; c && *c; ++c)
        upper = upper || std::isupper(static_cast<unsigned char>(*c));
    const bool given_image = lower_extension(path).rfind(".img", 0) == 0;
    if (!image && ext != nullptr && !given_image && readable_file(path)) return path;
    const std::vector<std::string> extensions = image ? std::vector<std::string>{".img"}
                                                : given_image
                                                    ? std::vector<std::string>{".hdr", ".nii"}
                                                    : std::vector<std::string>{".nii", ".hdr"};
    for (std::string e : extensions) {
        for (std::string gz : {std::string(), std::string(".gz")}) {
            std::string name = e + gz;
            if (upper) {
                for (char &c : name)
                    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
            if (readable_file(stem + name)) return stem + name;
        }
    }
    return "";
}

}  // namespace

std::vector<std::string> nifti_files(const std::string &path) {
    std::vector<std::string> files = {path};
    const std::string blocking = blocking_companion(path);
    if (!blocking.empty()) {
        files.push_back(blocking);
        return files;
    }
    // A single file is its own header and image: named once.
    for (const std::string &name : {find_companion(path, false), find_companion(path, true)}) {
        if (!name.empty() && std::find(files.begin(), files.end(), name) == files.end())
            files.push_back(name);
    }
    return files;
}

std::string find_nifti_header(const std::string &path) { return find_companion(path, false); }
