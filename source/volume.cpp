#include "volume.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/file_kind.h"

unsigned char *volume = nullptr;
int nx = 0, ny = 0, nz = 0;
float sizex = 0, sizey = 0, sizez = 0;

namespace {

// Header lines are read into this buffer, at most 254 characters at a time; the
// words of the dimension and voxel-size lines go into it too, at most 255.
constexpr int kLineBuffer = 256;
constexpr int kLineRead = 254;

void skip_lines(std::FILE *f, char *buf, int count) {
    for (int n = 0; n < count; ++n) {
        if (std::fgets(buf, kLineRead + 1, f) == nullptr) break;
    }
}

// Scans the word that starts a dimension or voxel-size line.  Only its first
// 255 characters fit the buffer; the rest of a longer word is skipped, so any
// word, however long, is ignored as a whole.
void scan_word(std::FILE *f, char *buf) {
    if (std::fscanf(f, "%255s", buf) == 1) {
        int ignored = std::fscanf(f, "%*[^ \t\n\v\f\r]");
        (void)ignored;
    }
}

constexpr std::size_t kMapAtLeast = std::size_t(16) << 20;

// The mapped volume files, for the bus-error handler: a read of a page the
// file no longer has ends the process with a line instead of a crash.
constexpr int kMappings = 4;
std::atomic<char *> mapped_from[kMappings];
std::atomic<std::size_t> mapped_length[kMappings];
std::atomic<void (*)()> lost_voxels{nullptr};

extern "C" void on_bus_error(int sig, siginfo_t *info, void *) {
    const char *at = static_cast<const char *>(info->si_addr);
    for (int m = 0; m < kMappings; ++m) {
        const char *from = mapped_from[m].load();
        if (from != nullptr && at >= from && at < from + mapped_length[m].load()) {
            // One thread says it and ends the process; the others wait for that.
            static std::atomic<bool> said{false};
            if (said.exchange(true)) {
                for (;;) ::pause();
            }
            if (void (*lost)() = lost_voxels.load()) lost();
            static const char kLine[] =
                "read_volume(): the volume file shrank while it was in use; its voxels are gone\n";
            ssize_t ignored = ::write(2, kLine, sizeof kLine - 1);
            (void)ignored;
            ::_exit(255);
        }
    }
    // Not a volume's: the signal does what it would have done.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// Maps the `count` voxels of `f` from its position on, when it is a regular
// file that holds them all; false where it cannot.
bool map_voxels(std::FILE *f, std::size_t count, volume_data *out) {
    const int fd = fileno(f);
    struct stat st;
    const long at = std::ftell(f);
    if (at < 0 || fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) < static_cast<uint64_t>(at) + count) {
        return false;
    }
    int slot = 0;
    while (slot < kMappings && mapped_from[slot].load() != nullptr) ++slot;
    if (slot == kMappings) return false;
    const long page = ::sysconf(_SC_PAGESIZE);
    const long start = at / page * page;
    const std::size_t length = static_cast<std::size_t>(at - start) + count;
    // Private and writable: a caller that changes a voxel changes its own copy.
    void *m = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, start);
    if (m == MAP_FAILED) return false;
    static std::atomic<bool> handling{false};
    if (!handling.exchange(true)) {
        struct sigaction action = {};
        action.sa_sigaction = on_bus_error;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, nullptr);
    }
    mapped_length[slot] = length;
    mapped_from[slot] = static_cast<char *>(m);
    out->mapping = m;
    out->mapped_bytes = length;
    out->voxels = static_cast<unsigned char *>(m) + (at - start);
    return true;
}

int clamp_to_int(long long v) {
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

}  // namespace

void on_lost_voxels(void (*lost)()) { lost_voxels = lost; }

load_status parse_volume(std::FILE *f, std::size_t max_voxels, std::FILE *progress,
                         volume_data *out) {
    *out = volume_data{};

    // A stream that opens but cannot be read (a directory) fails its first read.
    int first = std::getc(f);
    if (first == EOF && std::ferror(f)) return load_status::unreadable;
    if (first != EOF) std::ungetc(first, f);

    char buf[kLineBuffer] = {};
    skip_lines(f, buf, 4);

    // One scan for the three numbers and the white-space skip after them, so that
    // the skip happens only when all three matched, and a failed item leaves the
    // ones after it at 0.
    long long dims[3] = {0, 0, 0};
    scan_word(f, buf);
    int scanned = std::fscanf(f, "%lld %lld %lld\n", &dims[0], &dims[1], &dims[2]);
    (void)scanned;
    out->nx = clamp_to_int(dims[0]);
    out->ny = clamp_to_int(dims[1]);
    out->nz = clamp_to_int(dims[2]);
    if (progress) std::fprintf(progress, "%d x %d x %d voxels\n", out->nx, out->ny, out->nz);

    scan_word(f, buf);
    scanned = std::fscanf(f, "%f %f %f\n", &out->sizex, &out->sizey, &out->sizez);
    if (progress) {
        std::fprintf(progress, "voxel sizes: %.3f, %.3f, %.3f\n", out->sizex, out->sizey,
                     out->sizez);
    }

    skip_lines(f, buf, 4);

    if (out->nx < 0 || out->ny < 0 || out->nz < 0) return load_status::negative_dimension;
    // A zero dimension means no voxels, whatever the others are.  Each factor is
    // at most INT_MAX, so checking the partial product keeps int64 from overflowing.
    int64_t count = static_cast<int64_t>(out->nx) * out->ny;
    if (out->nz != 0 && count > INT_MAX) return load_status::too_many_voxels;
    count *= out->nz;
    if (count > INT_MAX) return load_status::too_many_voxels;
    std::size_t nvoxels = static_cast<std::size_t>(count);
    if (nvoxels > max_voxels) return load_status::over_limit;

    if (nvoxels >= kMapAtLeast && map_voxels(f, nvoxels, out)) return load_status::loaded;
    // Zeroed, so that voxels a short file does not supply read as 0.
    out->voxels = static_cast<unsigned char *>(std::calloc(nvoxels > 0 ? nvoxels : 1, 1));
    if (out->voxels == nullptr) return load_status::out_of_memory;

    std::size_t got = std::fread(out->voxels, 1, nvoxels, f);
    return got < nvoxels ? load_status::short_data : load_status::loaded;
}

void read_volume(const char *fname) {
    std::printf("Reading %s\n", fname);
    // Opened without waiting on a FIFO, and asked what it is once open.
    std::string why;
    const int fd = open_input(fname, &why);
    std::FILE *f = fd < 0 ? nullptr : ::fdopen(fd, "rb");
    if (f == nullptr) {
        if (fd >= 0) ::close(fd);
        std::fprintf(stderr, "read_volume(): Could not open file '%s' for reading!\n", fname);
        std::exit(-1);
    }

    volume_data v;
    load_status status = parse_volume(f, SIZE_MAX, stdout, &v);
    std::fclose(f);

    switch (status) {
        case load_status::loaded:
            break;
        case load_status::short_data:
            std::printf("WARNING: not all data could be read!\n");
            break;
        case load_status::unreadable:
            std::fprintf(stderr, "read_volume(): Could not open file '%s' for reading!\n", fname);
            std::exit(-1);
        case load_status::negative_dimension:
            std::fprintf(stderr, "read_volume(): '%s' has a negative dimension: %d x %d x %d\n",
                         fname, v.nx, v.ny, v.nz);
            std::exit(-1);
        case load_status::over_limit:  // read_volume sets no limit; kept for completeness
        case load_status::too_many_voxels:
            std::fprintf(stderr,
                         "read_volume(): '%s' has too many voxels: %d x %d x %d does not fit "
                         "in an int\n",
                         fname, v.nx, v.ny, v.nz);
            std::exit(-1);
        case load_status::out_of_memory:
            // The count fits in an int here: it passed the check above.
            std::fprintf(stderr,
                         "read_volume(): could not allocate %lld bytes for the %d x %d x %d "
                         "voxels of '%s'\n",
                         static_cast<long long>(v.nx) * v.ny * v.nz, v.nx, v.ny, v.nz, fname);
            std::exit(-1);
    }

    set_volume(v);
}

void release_volume(volume_data *v) {
    if (v->borrowed) {
        // Its owner's to give back.
    } else if (v->mapping != nullptr) {
        for (auto &from : mapped_from) {
            if (from.load() == v->mapping) from = nullptr;
        }
        ::munmap(v->mapping, v->mapped_bytes);
    } else {
        std::free(v->voxels);
    }
    v->voxels = nullptr;
    v->mapping = nullptr;
    v->mapped_bytes = 0;
    v->borrowed = false;
}

namespace {
volume_data taken_over;  // what set_volume took over, for free_volume
}  // namespace

void free_volume() {
    // A volume set without set_volume (the tests' own) is malloc'ed.
    if (volume == taken_over.voxels) {
        release_volume(&taken_over);
    } else {
        std::free(volume);
    }
    taken_over = volume_data{};
    volume = nullptr;
}

void set_volume(const volume_data &v) {
    taken_over = v;
    volume = v.voxels;
    nx = v.nx;
    ny = v.ny;
    nz = v.nz;
    sizex = v.sizex;
    sizey = v.sizey;
    sizez = v.sizez;
}

int voxel2idx(int i, int j, int k) { return ((k * ny) + j) * nx + i; }

cell get_cell(int i, int j, int k) {
    cell c;
    const float x0 = static_cast<float>(i), x1 = static_cast<float>(i + 1);
    const float y0 = static_cast<float>(j), y1 = static_cast<float>(j + 1);
    const float z0 = static_cast<float>(k), z1 = static_cast<float>(k + 1);
    c.p[0] = v3_create(x0, y0, z0);
    c.p[1] = v3_create(x1, y0, z0);
    c.p[2] = v3_create(x0, y1, z0);
    c.p[3] = v3_create(x1, y1, z0);
    c.p[4] = v3_create(x0, y0, z1);
    c.p[5] = v3_create(x1, y0, z1);
    c.p[6] = v3_create(x0, y1, z1);
    c.p[7] = v3_create(x1, y1, z1);

    const int r00 = voxel2idx(i, j, k), r10 = voxel2idx(i, j + 1, k);
    const int r01 = voxel2idx(i, j, k + 1), r11 = voxel2idx(i, j + 1, k + 1);
    c.value[0] = volume[r00];
    c.value[1] = volume[r00 + 1];
    c.value[2] = volume[r10];
    c.value[3] = volume[r10 + 1];
    c.value[4] = volume[r01];
    c.value[5] = volume[r01 + 1];
    c.value[6] = volume[r11];
    c.value[7] = volume[r11 + 1];
    return c;
}
