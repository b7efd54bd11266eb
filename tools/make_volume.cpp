// make_volume: writes synthetic volume files.
//
//   make_volume KIND NX NY NZ OUTPUT [--size SX SY SZ] [--seed S] [--value V]
//                                    [--cell C] [--drop N] [--extra N] [--force]
//
// KIND is sphere, torus, noise (smooth), random, checker or constant.  --drop
// leaves the last N voxel bytes out (a short file); --extra appends N bytes.
// An existing OUTPUT is replaced only with --force.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "command_line.h"
#include "output/output_file.h"
#include "output/volume_file.h"
#include "shapes/volume_shapes.h"

namespace {

// Builds a volume in memory from the command line and writes it behind a plain header. parse()
// gathers everything into a tool_options, with read_option() called back for each option, and
// refuses bad input before any file is touched. run() then claims the output, picks one shape
// maker by kind, trims or extends the voxel bytes, writes and commits. Each failure leaves through
// kTool, so the code after a check can rely on it having passed.
const char kUsage[] =
    "usage: make_volume sphere|torus|noise|random|checker|constant NX NY NZ OUTPUT\n"
    "       [--size SX SY SZ] [--seed S] [--value V] [--cell C] [--drop N] [--extra N] "
    "[--force]\n";

const command_line_tool kTool{"make_volume", kUsage};
// A kind listed here also needs its own branch in run(): parse() accepts whatever is in this list,
// and run() treats a kind without a branch as constant.
const char *const kKinds[] = {"sphere", "torus", "noise", "random", "checker", "constant"};

[[noreturn]] void usage_bad_value(const std::string &name, const std::string &text) {
    kTool.usage_error("bad value for " + name + ": " + quoted(text));
}

struct tool_options {
    std::string kind, output;
    int64_t n[3] = {0, 0, 0};
    float size[3] = {1, 1, 1};
    // These are int64_t because parse_whole() writes through an int64_t pointer. The ranges in
    // read_option() make run()'s later casts lossless, such as seed to uint32_t and value to
    // unsigned char.
    int64_t seed = 1, value = 128, cell = 8, drop = 0, extra = 0;
    bool force = false;
};

// One option of make_volume; false for one it does not know.  --drop is
// checked against the dimensions once all arguments are read.
bool read_option(option_reader &r, tool_options *o) {
    const std::string &name = r.name();
    // Takes the option's next argument and stores it only if it lies from lo to hi; otherwise the
    // run ends with a usage error naming the option.
    auto whole = [&](int64_t lo, int64_t hi, int64_t *out) {
        const std::string text = r.value();
        if (!parse_whole(text, lo, hi, out)) usage_bad_value(name, text);
    };
    if (name == "--force") {
        o->force = true;
    } else if (name == "--size") {
        for (float &s : o->size) s = std::strtof(r.value().c_str(), nullptr);
    } else if (name == "--seed") {
        whole(0, 4294967295LL, &o->seed);
    } else if (name == "--value") {
        whole(0, 255, &o->value);
    } else if (name == "--cell") {
        whole(1, 4096, &o->cell);
    } else if (name == "--drop") {
        // No tighter limit is possible here, since the dimensions may still follow on the command
        // line.
        whole(0, INT64_MAX, &o->drop);
    } else if (name == "--extra") {
        whole(0, 1 << 20, &o->extra);
    } else {
        return false;
    }
    return true;
}

tool_options parse(int argc, char **argv) {
    tool_options o;
    const std::vector<std::string> words =
        read_arguments(kTool, argc, argv, [&](option_reader &r) { return read_option(r, &o); });
    if (words.size() != 5) kTool.usage_error("give KIND, NX, NY, NZ and OUTPUT");
    o.kind = words[0];
    if (std::find(std::begin(kKinds), std::end(kKinds), o.kind) == std::end(kKinds))
        kTool.usage_error("unknown KIND " + quoted(o.kind));
    for (int a = 0; a < 3; ++a) {
        if (!parse_whole(words[1 + a], 1, 4096, &o.n[a]))
            kTool.usage_error("dimension " + quoted(words[1 + a]) +
                              " is not a number from 1 to 4096");
    }
    o.output = words[4];
    // With each dimension at most 4096 the product is at most 2^36, so it cannot overflow. For 4 4
    // 4, --drop 64 is accepted and leaves no voxel bytes, while 65 is refused.
    if (o.drop > o.n[0] * o.n[1] * o.n[2]) usage_bad_value("--drop", std::to_string(o.drop));
    return o;
}

}  // namespace

int run(int argc, char **argv) {
    const tool_options o = parse(argc, argv);
    partial_file out;
    // Claimed before the shape is made, so an output that is refused costs no computation.
    if (!out.open(o.output, o.force)) kTool.fail(out.why());
    if (!out.note().empty()) kTool.warn(out.note());

    const int x = static_cast<int>(o.n[0]), y = static_cast<int>(o.n[1]),
              z = static_cast<int>(o.n[2]);
    // Scales the sphere to the tightest axis: 100 x 80 x 60 gives 60, and make_sphere() gets 21.
    const int least = std::min(x, std::min(y, z));
    shape_volume v;
    const std::string &kind = o.kind;
    if (kind == "sphere") {
        v = make_sphere(x, y, z, 0.35 * least);
    } else if (kind == "torus") {
        v = make_torus(x, y, z, 0.28 * std::min(x, y), 0.1 * std::min(x, y));
    } else if (kind == "noise") {
        v = make_noise(x, y, z, static_cast<uint32_t>(o.seed), static_cast<int>(o.cell));
    } else if (kind == "random") {
        v = make_random(x, y, z, static_cast<uint32_t>(o.seed));
    } else if (kind == "checker") {
        v = make_checker(x, y, z);
    } else {
        v = make_constant(x, y, z, static_cast<unsigned char>(o.value));
    }
    // Dropping comes before appending, so --extra bytes are never the ones dropped. For 64 voxel
    // bytes, --drop 10 --extra 3 leaves 54, then 57, the last three 0.
    v.voxels.resize(v.voxels.size() - static_cast<size_t>(o.drop));
    v.voxels.resize(v.voxels.size() + static_cast<size_t>(o.extra), 0);

    std::string comment = "make_volume";
    for (int a = 1; a < argc; ++a) comment += std::string(" ") + argv[a];
    // The dimensions are the volume's full ones, whatever --drop and --extra did to the bytes;
    // that mismatch is what makes the file short or long.
    const std::string header =
        plain_volume_header(v.nx, v.ny, v.nz, o.size[0], o.size[1], o.size[2], comment);
    if (!write_volume_file(out.writer(), header, v.voxels.data(), v.voxels.size()))
        kTool.fail("cannot write " + quoted(o.output) + ": " + std::strerror(errno));
    if (!out.commit()) kTool.fail(out.why());
    return 0;
}

int main(int argc, char **argv) { return kTool.run(::run, argc, argv); }
