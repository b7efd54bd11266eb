// voxsurf-import, run as a user runs it, on NIfTI and raw files written here.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "main.h"
#include "nifti2_io.h"
#include "support/support.h"
#include "surface/mesh_operations.h"
#include "surface/surface_mesh.h"
#include "volume.h"

namespace {

// What one run of a tool left behind. The status is the exit code, or -1 when the command did not
// exit normally. Both streams share one text, so a test can check the order of messages as well as
// their wording.
struct ImportRun {
    int status;
    std::string output;  // stdout and stderr together
};

// Makes one shell word that is taken literally. Inside single quotes only the quote itself is
// special, so it closes the string, adds an escaped quote and opens the string again: it's becomes
// 'it'\''s'.
std::string Quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs the program through the shell, waits for it, then reads the log back and deletes it. Every
// argument is quoted, so spaces, quotes and leading dashes in file names reach the tool unchanged.
ImportRun RunTool(const std::string &program, const std::vector<std::string> &args) {
    std::string cmd = Quote(program);
    for (const std::string &a : args) cmd += " " + Quote(a);
    // CTest runs the tests of this file in parallel processes.
    const std::string log = ::testing::TempDir() + "import-" + std::to_string(getpid()) + ".log";
    // The order of the redirections matters: standard error is pointed at the log only once
    // standard output already goes there.
    int raw = std::system((cmd + " >" + Quote(log) + " 2>&1").c_str());
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    std::remove(log.c_str());
    // std::system returns a wait status, not an exit code, so it has to be unpacked before it is
    // compared with 0, 1 or 2.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, text.str()};
}

ImportRun Import(const std::vector<std::string> &args) { return RunTool(VOXSURF_IMPORT, args); }

// Gives a path in the test folder with no file at it. Without the removal, the output of an
// earlier run would make the tool refuse to write unless --force is given, or could pass for the
// result of this run.
std::string Fresh(const std::string &name) {
    const std::string path = ::testing::TempDir() + name;
    std::remove(path.c_str());
    return path;
}

// Writes a NIfTI file through nifti_clib; `fill` sets voxel i of the data.
template <class T, class F>
void WriteNifti(const std::string &path, int datatype, std::vector<int64_t> dims, F fill,
                int ftype = NIFTI_FTYPE_NIFTI1_1, double dx = 1, double dy = 1, double dz = 1) {
    // Element 0 is the number of dimensions, and the axes not given stay 1 so that they do not
    // change the voxel count. {4, 3} becomes 2, 4, 3, 1, 1, 1, 1, 1.
    int64_t d[8] = {static_cast<int64_t>(dims.size()), 1, 1, 1, 1, 1, 1, 1};
    for (size_t a = 0; a < dims.size(); ++a) d[a + 1] = dims[a];
    nifti_image *nim = nifti_make_new_nim(d, datatype, 1);
    // A fatal assertion returns from this helper only, which is also why it returns void; the
    // calling test goes on and fails at its own next check.
    ASSERT_NE(nim, nullptr);
    T *data = static_cast<T *>(nim->data);
    for (int64_t i = 0; i < nim->nvox; ++i) data[i] = fill(i);
    // nifti_image holds each voxel size twice, as a named field and in pixdim. Both are set so
    // that they agree whichever one the writer uses.
    nim->dx = nim->pixdim[1] = dx;
    nim->dy = nim->pixdim[2] = dy;
    nim->dz = nim->pixdim[3] = dz;
    // Set before the file names, because nifti_set_filenames uses the type to choose between one
    // file and a .hdr/.img pair.
    nim->nifti_type = ftype;
    std::remove(path.c_str());
    ASSERT_EQ(nifti_set_filenames(nim, path.c_str(), 0, 1), 0);
    nifti_image_write(nim);
    nifti_image_free(nim);
}

// Loads a converted file with the viewer's own loader.
std::vector<unsigned char> Load(const std::string &path) {
    // Returns a copy of the voxels, and leaves nx, ny, nz and the voxel sizes in the loader's
    // globals for the caller to check. The copy stays valid when a test loads a second file.
    ResetVolume();
    ::testing::internal::CaptureStdout();
    // A file the loader rejects ends the whole test process with status 255, so callers first
    // check that the tool succeeded.
    read_volume(path.c_str());
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The loader warns when a file has fewer voxels than its header promises, so every load here
    // also checks that the output is complete.
    EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
    return std::vector<unsigned char>(volume, volume + static_cast<size_t>(nx) * ny * nz);
}

// How many partial files of runs on output `path` are left beside it.
int Leftovers(const std::string &path) {
    // The path must contain a slash, as the ones built from TempDir do; it separates the folder to
    // list from the name to look for.
    const size_t slash = path.rfind('/');
    const std::string folder = path.substr(0, slash), prefix = path.substr(slash + 1) + ".partial";
    int n = 0;
    // rfind with position 0 matches only at the start of the name, and the comparison adds 1 or 0.
    // For bad.vol, any name that begins with bad.vol.partial counts.
    for (const auto &e : std::filesystem::directory_iterator(folder))
        n += e.path().filename().string().rfind(prefix, 0) == 0;
    return n;
}

// A template scan of Debian's mricron-data, or "" when it is not installed.
std::string InstalledScan(const std::string &name) {
    // Opening the file checks that it can be read as well as that it exists. Callers take the
    // empty string as a reason to leave the scan out, not as a failure.
    const std::string path = "/usr/share/mricron/templates/" + name + ".nii.gz";
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return "";
    std::fclose(f);
    return path;
}

// TearDown also runs after a failed assertion, so a volume loaded by one test does not stay in the
// globals for the next.
class ImportTest : public ::testing::Test {
  protected:
    void TearDown() override { ResetVolume(); }
};

TEST_F(ImportTest, Uint8NiftiIsCopiedUnchangedWithItsVoxelSizes) {
    const std::string in = Fresh("u8.nii"), out = Fresh("u8.vol");
    // 37 is odd, so the 60 values are all different modulo 256 and a voxel in the wrong place
    // shows up. Voxel 7, for example, is 259 % 256 = 3.
    WriteNifti<uint8_t>(
        in, DT_UINT8, {5, 4, 3}, [](int64_t i) { return (i * 37) % 256; }, NIFTI_FTYPE_NIFTI1_1,
        0.5, 2, 1.25);
    ImportRun r = Import({"--keep-spacing", in, out});
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<unsigned char> v = Load(out);
    EXPECT_EQ(std::make_tuple(nx, ny, nz), std::make_tuple(5, 4, 3));
    // The three sizes are exact in binary, so they survive being written as text and can be
    // compared without a tolerance.
    EXPECT_EQ(std::make_tuple(sizex, sizey, sizez), std::make_tuple(0.5f, 2.0f, 1.25f));
    for (int i = 0; i < 60; ++i) ASSERT_EQ(v[i], (i * 37) % 256) << i;
    // The header says where the voxels came from and how they were mapped.
    std::ifstream file(out);
    std::string line1, line2, line3, line4;
    // The first line is read only to get to the ones after it.
    std::getline(file, line1);
    std::getline(file, line2);
    std::getline(file, line3);
    std::getline(file, line4);
    // Where the axes point, and never the input's name.
    EXPECT_EQ(line2, "# direction: 1 0 0 0 1 0 0 0 1");
    EXPECT_EQ(line3, "# data: UINT8, NIfTI-1, volume 0 of 1");
    EXPECT_EQ(line4, "# mapping: none, 8-bit data copied unchanged");
}

// Other types are mapped from [min, max] (or --range, clamped) to [0, 255].
struct MapCase {
    const char *name;
    // The extension matters: it makes nifti_clib write a single file, a gzipped one or a header
    // and image pair.
    std::string file;
    int datatype;
    int ftype;
    std::vector<int64_t> dims;
    std::vector<std::string> options;
    double lo, hi;  // the mapping the output must show
    int64_t first;  // index of the first voxel of the chosen volume
};
void PrintTo(const MapCase &c, std::ostream *os) { *os << c.name; }

// Voxel i of the test scans, as stored in an int16 or float32 file: -100 .. 199.x.
double Stored(int64_t i, int datatype) {
    // Used both to write the scans and to work out the expected bytes, so the loss in storing is
    // part of both. Voxel 1 is 7.25 - 100 = -92.75: a float32 file holds exactly that, an int16
    // file holds -92.
    const double v = std::fmod(i * 7.25, 300.0) - 100.0;
    return datatype == DT_INT16 ? double(int16_t(v)) : double(float(v));
}

// Takes the parameter through WithParamInterface because ImportTest already brings in the Test
// base class; TestWithParam would add a second one.
class ImportMapTest : public ImportTest, public ::testing::WithParamInterface<MapCase> {};

TEST_P(ImportMapTest, MapsLinearlyToBytes) {
    const MapCase &c = GetParam();
    const std::string in = Fresh(c.file), out = Fresh(std::string(c.name) + ".vol");
    if (c.datatype == DT_INT16) {
        WriteNifti<int16_t>(
            in, DT_INT16, c.dims, [](int64_t i) { return int16_t(Stored(i, DT_INT16)); }, c.ftype);
    } else {
        WriteNifti<float>(
            in, DT_FLOAT32, c.dims, [](int64_t i) { return float(Stored(i, DT_FLOAT32)); },
            c.ftype);
    }
    std::vector<std::string> args = c.options;
    args.push_back(in);
    args.push_back(out);
    ImportRun r = Import(args);
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<unsigned char> v = Load(out);
    // Only the first three dimensions are compared: a 4-D scan must come out as the one chosen
    // volume. The check is fatal because the loop below would otherwise compare voxels at the
    // wrong places.
    ASSERT_EQ(std::make_tuple(nx, ny, nz),
              std::make_tuple(int(c.dims[0]), int(c.dims[1]), int(c.dims[2])));
    for (size_t i = 0; i < v.size(); ++i) {
        // Skips the volumes before the chosen one: with 4 x 3 x 2 voxels in each, output voxel 0
        // of volume 1 is voxel 24 of the file.
        const double x = Stored(c.first + static_cast<int64_t>(i), c.datatype);
        // With the range 0 to 100, a stored 20 gives 51, while -92 is below the range and gives 0.
        const double want = std::clamp((x - c.lo) / (c.hi - c.lo) * 255.0, 0.0, 255.0);
        // Rounding to a byte may move the value by half a step; the small extra allows for
        // floating-point error when it lies exactly between two bytes.
        ASSERT_NEAR(v[i], want, 0.5 + 1e-9) << i;
    }
}

// The least (or greatest) of voxels from .. from + n - 1.
double Extreme(int64_t from, int64_t n, int datatype, bool greatest) {
    // Starts from the first voxel, so n must be at least 1. The cases pass only the chosen
    // volume's voxels, which means a mapping taken from the extremes of the whole 4-D file would
    // fail.
    double m = Stored(from, datatype);
    for (int64_t i = from; i < from + n; ++i)
        m = greatest ? std::max(m, Stored(i, datatype)) : std::min(m, Stored(i, datatype));
    return m;
}
double Min(int64_t from, int64_t n, int datatype) { return Extreme(from, n, datatype, false); }
double Max(int64_t from, int64_t n, int datatype) { return Extreme(from, n, datatype, true); }

// clang-format off
const MapCase kMapCases[] = {
    // name, file, type, format, dimensions, options, mapping from lo to hi, first voxel
    {"Int16WithRange", "i16.nii", DT_INT16, NIFTI_FTYPE_NIFTI1_1, {6, 5, 4}, {"--range", "0", "100"}, 0, 100, 0},
    {"Float32Gzipped", "f32.nii.gz", DT_FLOAT32, NIFTI_FTYPE_NIFTI1_1, {6, 5, 4}, {}, Min(0, 120, DT_FLOAT32), Max(0, 120, DT_FLOAT32), 0},
    {"FourDSecondVolume", "4d.nii", DT_INT16, NIFTI_FTYPE_NIFTI1_1, {4, 3, 2, 3}, {"--volume", "1"}, Min(24, 24, DT_INT16), Max(24, 24, DT_INT16), 24},
    {"FourDFirstVolumeByDefault", "4d0.nii", DT_INT16, NIFTI_FTYPE_NIFTI1_1, {4, 3, 2, 3}, {}, Min(0, 24, DT_INT16), Max(0, 24, DT_INT16), 0},
    // nifti_clib 3.0.1 writes this one as NIfTI-1 (set_filenames takes the type
    // from the extension); NIfTI-2 files come from nibabel in tests/e2e/test_scans.py.
    {"Nifti2", "n2.nii", DT_FLOAT32, NIFTI_FTYPE_NIFTI2_1, {7, 3, 5}, {}, Min(0, 105, DT_FLOAT32), Max(0, 105, DT_FLOAT32), 0},
    {"HdrImgPair", "pair.hdr", DT_INT16, NIFTI_FTYPE_NIFTI1_2, {5, 5, 5}, {}, Min(0, 125, DT_INT16), Max(0, 125, DT_INT16), 0},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Nifti, ImportMapTest, ::testing::ValuesIn(kMapCases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// Raw input: every type in both byte orders.
TEST_F(ImportTest, RawEveryTypeAndByteOrder) {
    // The type name is also the --type argument, and bytes is the size of one voxel in the file.
    struct Case {
        const char *type;
        int bytes;
    };
    // Includes a negative number and some above 255, so that sign and high bytes matter. As uint8,
    // -3 is stored as 253 and 1000 as 232; as uint16, -3 is stored as 0.
    const double values[8] = {-3, 0, 5, 1000, 250, 17, 42, 300};
    for (Case c : {Case{"uint8", 1}, Case{"uint16", 2}, Case{"int16", 2}, Case{"float32", 4}}) {
        for (bool big : {false, true}) {
            SCOPED_TRACE(std::string(c.type) + (big ? " big" : " little"));
            std::string bytes = "HEADER";  // skipped with --skip 6
            std::vector<double> stored;
            for (double x : values) {
                unsigned char b[4] = {};
                const std::string t = c.type;
                double s = t == "uint8"    ? double(uint8_t(std::fmod(x + 256, 256)))
                           : t == "uint16" ? double(uint16_t(x < 0 ? 0 : x))
                                           : x;
                // The expected mapping is worked out from what the file really holds, not from the
                // values before conversion.
                stored.push_back(s);
                if (t == "uint8") b[0] = uint8_t(s);
                if (t == "uint16") {
                    uint16_t u = uint16_t(s);
                    std::memcpy(b, &u, 2);
                }
                if (t == "int16") {
                    int16_t u = int16_t(s);
                    std::memcpy(b, &u, 2);
                }
                if (t == "float32") {
                    float u = float(s);
                    std::memcpy(b, &u, 4);
                }
                // memcpy left the bytes in the machine's own order, which is taken to be
                // little-endian, so only the big-endian case is reversed. For uint8 this changes
                // nothing and both orders give the same file.
                if (big) std::reverse(b, b + c.bytes);
                bytes.append(reinterpret_cast<char *>(b), c.bytes);
            }
            const std::string in = WriteTempFile("raw.bin", bytes), out = Fresh("raw.vol");
            // The skip equals the length of "HEADER". The file is then 6 + 8 * bytes long, 38 for
            // float32, which is the size that --skip, --dims and --type together describe.
            ImportRun r = Import({"--keep-spacing", "--raw", "--dims", "2", "2", "2", "--type",
                                  c.type, "--endian", big ? "big" : "little", "--spacing", "0.5",
                                  "0.5", "3", "--skip", "6", in, out});
            ASSERT_EQ(r.status, 0) << r.output;
            std::vector<unsigned char> v = Load(out);
            EXPECT_EQ(std::make_tuple(sizex, sizey, sizez), std::make_tuple(0.5f, 0.5f, 3.0f));
            const double lo = *std::min_element(stored.begin(), stored.end());
            const double hi = *std::max_element(stored.begin(), stored.end());
            for (int i = 0; i < 8; ++i) {
                // uint8 is copied as it is; the other types are stretched from their least to
                // their greatest value. For int16 that is -3 to 1000, so 250 gives 253 / 1003 *
                // 255 = 64.3 and is written as 64.
                double want =
                    std::string(c.type) == "uint8" ? stored[i] : (stored[i] - lo) / (hi - lo) * 255;
                EXPECT_NEAR(v[i], want, 0.5 + 1e-9) << i;
            }
        }
    }
}

TEST_F(ImportTest, DownsampleAveragesBlocks) {
    const std::string in = Fresh("down.nii"), out = Fresh("down.vol");
    // 5 x 4 x 4: the fifth column is a partial block and is dropped.
    WriteNifti<uint8_t>(in, DT_UINT8, {5, 4, 4},
                        [](int64_t i) { return uint8_t(i % 5 * 10 + (i / 20) % 4); });
    // Each voxel is 10 * x + z, since a slice has 5 * 4 = 20 voxels, so the two axes can be told
    // apart in a block's mean.
    ImportRun r = Import({"--downsample", "2", in, out});
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<unsigned char> v = Load(out);
    ASSERT_EQ(std::make_tuple(nx, ny, nz), std::make_tuple(2, 2, 2));
    // Cubic voxels of 2 mm: voxel size 1, the millimetres on the spacing line.
    EXPECT_EQ(std::make_tuple(sizex, sizey, sizez), std::make_tuple(1.0f, 1.0f, 1.0f));
    EXPECT_NE(r.output.find("spacing 2 x 2 x 2 mm"), std::string::npos) << r.output;
    // Block (0,0,0): x 0..1 gives 0 and 10, z 0..1 gives +0 and +1: mean 5.5, rounded 6.
    EXPECT_EQ(v[0], 6);
    EXPECT_EQ(v[1], 26);  // x 2..3: 20 and 30
    // Index 4 is block (0,0,1), one slice of 2 x 2 blocks further on: the mean is 5 from x and 2.5
    // from z, so 7.5, rounded 8.
    EXPECT_EQ(v[4], 8);   // z 2..3: +2 and +3
}

TEST_F(ImportTest, NeverOverwritesWithoutForce) {
    const std::string in = Fresh("keep.nii"), out = WriteTempFile("keep.vol", "precious");
    WriteNifti<uint8_t>(in, DT_UINT8, {2, 2, 2}, [](int64_t i) { return uint8_t(i); });
    ImportRun r = Import({in, out});
    EXPECT_EQ(r.status, 1);
    // The whole output is compared, so the refusal must be the only thing printed, with no
    // progress lines before it.
    EXPECT_EQ(r.output, "voxsurf-import: '" + out + "' exists; use --force to replace it\n");
    std::ifstream kept(out);
    std::string content;
    std::getline(kept, content);
    EXPECT_EQ(content, "precious");
    EXPECT_EQ(Import({"--force", in, out}).status, 0);
    // 8-bit data is copied, so the last of the voxels 0 to 7 proves that the old content was
    // replaced.
    EXPECT_EQ(Load(out)[7], 7);
}

// A 2-D scan is one slice: a volume one voxel deep.
TEST_F(ImportTest, TwoDimensionalNiftiIsOneSlice) {
    const std::string in = Fresh("flat.nii"), out = Fresh("flat.vol");
    WriteNifti<uint8_t>(in, DT_UINT8, {4, 3}, [](int64_t i) { return uint8_t(10 * i); });
    ImportRun r = Import({in, out});
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<unsigned char> v = Load(out);
    // The missing third axis must come out as 1 and not 0, which the loader would accept as an
    // empty volume.
    ASSERT_EQ(std::make_tuple(nx, ny, nz), std::make_tuple(4, 3, 1));
    for (int i = 0; i < 12; ++i) EXPECT_EQ(v[i], 10 * i);
}

// The output may never be one of the input's files, whatever it is called.
TEST_F(ImportTest, NeverWritesOverTheInput) {
    // Fresh also clears away a link left by an earlier run; symlink fails when the name is taken.
    const std::string nii = Fresh("self.nii"), link = Fresh("self-link.nii");
    WriteNifti<uint8_t>(nii, DT_UINT8, {2, 2, 2}, [](int64_t i) { return uint8_t(i); });
    ASSERT_EQ(symlink(nii.c_str(), link.c_str()), 0);
    // Only the header goes through WriteNifti; nifti_clib writes the .img file beside it as the
    // other half of the pair.
    const std::string hdr = Fresh("pairself.hdr"), img = ::testing::TempDir() + "pairself.img";
    WriteNifti<int16_t>(
        hdr, DT_INT16, {2, 2, 2}, [](int64_t i) { return int16_t(i); }, NIFTI_FTYPE_NIFTI1_2);
    auto Contents = [](const std::string &path) {
        std::ifstream f(path, std::ios::binary);
        std::stringstream text;
        text << f.rdbuf();
        return text.str();
    };
    // Taken before any run, so that the comparison at the end covers the effect of all five.
    const std::string nii_before = Contents(nii), hdr_before = Contents(hdr),
                      img_before = Contents(img);
    // The last field is the path the message must quote: the output as it was typed, not the file
    // a link leads to.
    struct Case {
        std::string input, output, named;
    };
    // Covers the same path twice, a link as the output, a link as the input, and each half of a
    // pair written over while the other half is named as the input.
    for (const Case &c : {Case{nii, nii, nii}, Case{nii, link, link}, Case{link, nii, nii},
                          Case{hdr, img, img}, Case{img, hdr, hdr}}) {
        SCOPED_TRACE(c.input + " -> " + c.output);
        // With --force the ordinary refusal to replace an existing file is out of the way, so only
        // the check against the input can stop the run.
        ImportRun r = Import({"--force", c.input, c.output});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.output.find("voxsurf-import: '" + c.named + "' is the input scan '"),
                  std::string::npos)
            << r.output;
        EXPECT_NE(r.output.find("': choose another output\n"), std::string::npos) << r.output;
    }
    EXPECT_EQ(Contents(nii), nii_before);
    EXPECT_EQ(Contents(hdr), hdr_before);
    EXPECT_EQ(Contents(img), img_before);
}

// Voxels that are not finite numbers are counted; a volume with nothing to
// show is warned about.  The file is still written.
TEST_F(ImportTest, SaysWhatBecameOfNonFiniteAndConstantData) {
    struct Case {
        const char *name;
        std::vector<float> values;
        std::string says;  // a line the run must print
        std::vector<unsigned char> written;
    };
    const float nan = NAN, inf = INFINITY;
    // Only finite values set the range. In the first case it is 0 to 20, so 10 gives 127.5,
    // written as 128, and 5 gives 63.75, written as 64.
    const Case cases[] = {
        {"nan_and_inf",
         {0, 10, nan, 20, inf, -inf, nan, 5},
         "  2 voxel(s) not a number and 2 infinite, of 8: NaN and -inf are written as 0, +inf as "
         "255\n",
         {0, 128, 0, 255, 255, 0, 0, 64}},
        {"all_nan",
         {nan, nan, nan, nan, nan, nan, nan, nan},
         "is a finite number\n",
         {0, 0, 0, 0, 0, 0, 0, 0}},
        {"constant",
         {7.5, 7.5, 7.5, 7.5, 7.5, 7.5, 7.5, 7.5},
         "is 7.5: the volume is constant and has no surface\n",
         {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = Fresh(std::string(c.name) + ".nii"),
                          out = Fresh(std::string(c.name) + ".vol");
        WriteNifti<float>(in, DT_FLOAT32, {2, 2, 2}, [&](int64_t i) { return c.values[i]; });
        ImportRun r = Import({in, out});
        // These are warnings, so the run must still succeed and write its file.
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
        EXPECT_EQ(Load(out), c.written);
    }
    const std::string flat = Fresh("flat8.nii"), out = Fresh("flat8.vol");
    // 8-bit data skips the mapping to bytes, but a constant volume must be warned about there too.
    WriteNifti<uint8_t>(flat, DT_UINT8, {2, 2, 2}, [](int64_t) { return uint8_t(3); });
    ImportRun r = Import({flat, out});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.output.find("voxsurf-import: warning: every voxel of '" + flat +
                            "' is 3: the volume is constant and has no surface\n"),
              std::string::npos)
        << r.output;
}

// Bad input: a clear message on standard error and a non-zero exit.
TEST_F(ImportTest, BadInputsSayWhatIsWrong) {
    // The name ends in .nii but the content is plain text, so the extension alone must not be
    // enough for the file to pass as NIfTI.
    const std::string text = WriteTempFile("text.nii", "this is not a scan\n");
    const std::string complex = Fresh("complex.nii"), rgb = Fresh("rgb.nii"),
                      huge = Fresh("huge.nii"), four = Fresh("four.nii");
    {
        int64_t d[8] = {3, 2, 2, 2, 1, 1, 1, 1};
        for (auto [path, type] :
             {std::make_pair(complex, DT_COMPLEX64), std::make_pair(rgb, DT_RGB24)}) {
            // The voxel values do not matter here: the data type by itself must be refused.
            nifti_image *nim = nifti_make_new_nim(d, type, 1);
            nifti_set_filenames(nim, path.c_str(), 0, 1);
            nifti_image_write(nim);
            nifti_image_free(nim);
        }
    }
    // A header that claims 30000^3 voxels: the dimension fields, shorts at byte 40.
    WriteNifti<uint8_t>(huge, DT_UINT8, {2, 2, 2}, [](int64_t) { return 0; });
    {
        // Opening for both reading and writing keeps the existing content, so only the dimension
        // fields change. The file still has just 8 voxels behind a header that claims 2.7e13, and
        // the message must be about the claimed size.
        std::fstream f(huge, std::ios::in | std::ios::out | std::ios::binary);
        const int16_t dims[4] = {3, 30000, 30000, 30000};
        f.seekp(40);
        f.write(reinterpret_cast<const char *>(dims), sizeof dims);
    }
    // Three volumes of 2 x 2 x 2 voxels: the last valid --volume is 2, and the largest possible
    // --downsample is 2.
    WriteNifti<uint8_t>(four, DT_UINT8, {2, 2, 2, 3}, [](int64_t) { return 0; });
    // One byte less than the 8 that 2 x 2 x 2 uint8 voxels need.
    const std::string raw = WriteTempFile("short.raw", std::string(7, 'x'));
    const std::string out = Fresh("bad.vol");

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    // In the last case 65536 * 65536 is 2^32, which wraps to 0 in 32 bits; the size check has to
    // work with a wider product to catch it.
    const Case cases[] = {
        {{"/nonexistent/scan.nii", out},
         1,
         "voxsurf-import: cannot read '/nonexistent/scan.nii': No such file or directory\n"},
        {{text, out},
         1,
         "voxsurf-import: '" + text +
             "' is neither a NIfTI nor a DICOM file (use --raw --dims NX NY NZ for raw "
             "data)\n"},
        {{complex, out},
         1,
         "voxsurf-import: '" + complex +
             "' holds complex data (COMPLEX64); only scalar data can be shown\n"},
        {{rgb, out},
         1,
         "voxsurf-import: '" + rgb +
             "' holds colour data (RGB24); only scalar data can be shown\n"},
        {{huge, out},
         1,
         "voxsurf-import: '" + huge +
             "' is too large: 30000 x 30000 x 30000 voxels do not fit in a voxsurf volume (at "
             "most 2147483647)\n"},
        {{"--volume", "3", four, out},
         1,
         "voxsurf-import: '" + four + "' has 3 volume(s); --volume counts from 0\n"},
        {{"--raw", "--dims", "2", "2", "2", raw, out},
         1,
         "voxsurf-import: '" + raw +
             "' has the wrong size for its dimensions: 7 bytes, but --skip 0 and 2 x 2 x 2 "
             "uint8 voxels need 8\n"},
        {{"--downsample", "5", four, out},
         1,
         "voxsurf-import: --downsample 5 is larger than a dimension of '" + four +
             "' (2 x 2 x 2 voxels); at most 2\n"},
        // The output is claimed first: a folder that does not exist fails before reading.
        {{four, "/nonexistent/folder/out.vol"},
         1,
         "voxsurf-import: cannot write '/nonexistent/folder/out.vol': No such file or "
         "directory\n"},
        {{four, text + "/out.vol"},
         1,
         "voxsurf-import: cannot write '" + text + "/out.vol': Not a directory\n"},
        {{"--raw", "--dims", "65536", "65536", "1", raw, out},
         1,
         "voxsurf-import: '" + raw +
             "' is too large: 65536 x 65536 x 1 voxels do not fit in a voxsurf volume (at most "
             "2147483647)\n"},
    };
    for (const Case &c : cases) {
        // The last two arguments are always the input and the output, so this names the input in a
        // failure report.
        SCOPED_TRACE(c.args[c.args.size() - 2]);
        // No --force is passed even though most cases share one output path; that works because a
        // failed run must leave nothing there.
        ImportRun r = Import(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        EXPECT_EQ(std::fopen(out.c_str(), "r"), nullptr) << "no output on failure";
        // The partial file has to be gone as well, not only the final one.
        EXPECT_EQ(Leftovers(out), 0);
        // These are the cases whose output cannot be created, and they must fail before the input
        // is read.
        if (c.args.back() != out) {
            EXPECT_EQ(r.output.find("reading "), std::string::npos);
        }
    }
}

TEST_F(ImportTest, BadUsageExitsWith2) {
    // Each list is wrong in its arguments alone. The names a and b are not created by these tests,
    // so status 2 instead of 1 also shows that the arguments are judged before any file is opened.
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {},
             {"only-one"},
             {"--range", "5", "1", "a", "b"},
             {"--downsample", "0", "a", "b"},
             {"--raw", "a", "b"},
             {"--raw", "--dims", "2", "2", "2", "--type", "int64", "a", "b"},
             {"--frobnicate", "a", "b"},
             {"-", "b"},
             {"a", "-"},
             {"--raw", "--dims", "2", "2", "2", "a", "b", "c"},
             {"--fit", "256", "a", "b"},
             {"--fit", "29", "--downsample", "2", "a", "b"},
             {"--keep-spacing", "--spacing-out", "1", "a", "b"},
             {"--spacing-out", "0", "a", "b"},
             {"--histogram", "h.jpg", "a", "b"}}) {
        ImportRun r = Import(args);
        EXPECT_EQ(r.status, 2) << r.output;
        // The reason, then where the usage is: two lines.
        const std::string tail = "\nsee voxsurf-import --help\n";
        // Fatal, because with a shorter output the subtraction in the next line would wrap around
        // and substr would throw.
        ASSERT_GT(r.output.size(), tail.size()) << r.output;
        EXPECT_EQ(r.output.substr(r.output.size() - tail.size()), tail) << r.output;
        // One newline ends the reason and one ends the usage hint, so the reason itself must fit
        // on a single line.
        EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 2) << r.output;
    }
}

// "--" ends the options, so a file may be called like one.
TEST_F(ImportTest, DoubleDashEndsTheOptions) {
    const std::string dir = ::testing::TempDir();
    // The files are really called --force and --range. The full paths are for the helpers here;
    // the tool gets the bare names.
    const std::string in = Fresh("--force"), out = Fresh("--range");
    WriteNifti<uint8_t>(in, DT_UINT8, {2, 2, 2}, [](int64_t i) { return uint8_t(i); });
    // The file names go through the shell unchanged; run from their folder.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    // A full path begins with a slash and would never be taken for an option, so only bare names
    // put the "--" to the test.
    ImportRun r = Import({"--", "--force", "--range"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(Load(out)[5], 5);
}

TEST(ToolsTest, VersionAndHelp) {
    for (const std::string &tool :
         {std::string(VOXSURF_IMPORT), std::string(VOXSURF_MAKE_VOLUME)}) {
        // The tool must call itself by its file name, the part of the path after the last slash.
        const std::string name = tool.substr(tool.rfind('/') + 1);
        ImportRun r = RunTool(tool, {"--version"});
        EXPECT_EQ(r.status, 0);
        // The version macro is joined to the literals beside it at compile time, so it has to be a
        // string literal itself.
        EXPECT_EQ(r.output, name + " (voxsurf) " VOXSURF_VERSION "\n");
        r = RunTool(tool, {"--help"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.output.rfind("usage: " + name, 0), 0u) << r.output;
    }
}

TEST(ToolsTest, MakeVolumeNeverOverwritesWithoutForce) {
    const std::string out = WriteTempFile("made.vol", "precious");
    ImportRun r = RunTool(VOXSURF_MAKE_VOLUME, {"sphere", "4", "4", "4", out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "make_volume: '" + out + "' exists; use --force to replace it\n");
    std::ifstream kept(out);
    std::string content;
    std::getline(kept, content);
    EXPECT_EQ(content, "precious");
    // Here --force comes after all the other arguments and must still count.
    r = RunTool(VOXSURF_MAKE_VOLUME, {"sphere", "4", "4", "4", out, "--force"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(Load(out).size(), 64u);
    // This test has no fixture to clean up after it, so it resets the loaded volume itself.
    ResetVolume();
    r = RunTool(VOXSURF_MAKE_VOLUME, {"sphere", "4", "4", "4", "/nonexistent/made.vol"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output,
              "make_volume: cannot write '/nonexistent/made.vol': No such file or directory\n");
}

// Reads the file in binary. One that cannot be opened gives an empty string, and two of those
// would compare equal, so callers first assert that the tools succeeded.
std::string FileBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The three tools read their arguments alike: options mean the same wherever
// they stand, before, between or after the other arguments.
TEST(ToolsTest, OptionsMeanTheSameWhereverTheyStand) {
    const std::string made[2] = {Fresh("order-0.vol"), Fresh("order-1.vol")};
    ImportRun r = RunTool(VOXSURF_MAKE_VOLUME,
                          {"--force", "--size", "1", "2", "3", "sphere", "9", "8", "7", made[0]});
    ASSERT_EQ(r.status, 0) << r.output;
    // --size stands in the middle of the dimensions and must take exactly the three numbers after
    // it, which leaves 9, 8 and 7 as the dimensions, as in the first run.
    r = RunTool(VOXSURF_MAKE_VOLUME,
                {"sphere", "9", "--size", "1", "2", "3", "8", "7", made[1], "--force"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(Load(made[0]), Load(made[1]));
    ResetVolume();

    const std::string scan = ::testing::TempDir() + "order.nii";
    // The 120 voxels run from -60 to 773, so values are clamped at both ends of the range -50 to
    // 100.
    WriteNifti<int16_t>(scan, DT_INT16, {6, 5, 4}, [](int64_t i) { return int16_t(i * 7 - 60); });
    const std::string imported[2] = {Fresh("order-0-imported.vol"), Fresh("order-1-imported.vol")};
    // The -50 starts with a dash but has to be read as a value of --range, not as an option.
    r = Import({"--force", "--range", "-50", "100", scan, imported[0]});
    ASSERT_EQ(r.status, 0) << r.output;
    r = Import({scan, "--range", "-50", "100", imported[1], "--force"});
    ASSERT_EQ(r.status, 0) << r.output;
    // Compares the files whole, header lines included, although the two outputs have different
    // names.
    EXPECT_EQ(FileBytes(imported[0]), FileBytes(imported[1]));

    const std::string mesh[2] = {Fresh("order-0.ply"), Fresh("order-1.ply")};
    // Both runs read the same volume with the same thread count, so the order of the arguments is
    // the only difference between them.
    r = RunTool(VOXSURF_MESH, {"--force", "--threads", "2", made[0], "128", mesh[0]});
    ASSERT_EQ(r.status, 0) << r.output;
    r = RunTool(VOXSURF_MESH, {made[0], "--threads", "2", "128", mesh[1], "--force"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(FileBytes(mesh[0]), FileBytes(mesh[1]));
}

// A failure is said after everything said before it, also when standard
// output is a file that the C library buffers.
TEST(ToolsTest, AFailureComesAfterWhatWasSaidBefore) {
    // Two series, listed before the one asked for is found missing.
    const std::string pydicom = "/usr/lib/python3/dist-packages/pydicom/data/test_files/";
    if (access((pydicom + "CT_small.dcm").c_str(), R_OK) != 0)
        GTEST_SKIP() << "python3-pydicom is not installed";
    const std::string folder = ::testing::TempDir() + "said/";
    // The result is ignored because the folder may be there from an earlier run. The links in it
    // are removed before they are made again, since symlink does not replace a name.
    mkdir(folder.c_str(), 0755);
    for (const char *name : {"CT_small.dcm", "MR_small.dcm"}) {
        unlink((folder + name).c_str());
        ASSERT_EQ(symlink((pydicom + name).c_str(), (folder + name).c_str()), 0);
    }
    // The folder holds two scans, so there is no third series to choose.
    const ImportRun r = Import({"--force", "--series", "3", folder, Fresh("said.vol")});
    EXPECT_EQ(r.status, 1);
    const size_t listed = r.output.find("several series:");
    const size_t failure = r.output.find("voxsurf-import: --series 3 is not in the list");
    // Both positions are checked first: npos is the largest size_t, so a missing failure message
    // would otherwise pass the comparison below.
    ASSERT_NE(listed, std::string::npos) << r.output;
    ASSERT_NE(failure, std::string::npos) << r.output;
    EXPECT_LT(listed, failure) << r.output;
}

// The demo of scripts/run: ch2bet at iso-value 20 (keep the two in step) must
// fit the vertex arrays.
TEST_F(ImportTest, DemoHeadFitsTheArrays) {
    const std::string scan = InstalledScan("ch2bet");
    if (scan.empty()) GTEST_SKIP() << "mricron-data is not installed";
    const std::string out = Fresh("ch2bet.vol");
    ASSERT_EQ(Import({scan, out}).status, 0);
    // Only the globals it fills are needed here: the isosurface code works on the loaded volume.
    Load(out);
    ASSERT_EQ(std::make_tuple(nx, ny, nz), std::make_tuple(181, 217, 181));
    isovalue = 20;
    ClearArrays();
    ::testing::internal::CaptureStdout();
    FillArrayWithIsosurface();
    const std::string printed = ::testing::internal::GetCapturedStdout();
    // Vertices that do not fit are counted as dropped, so 0 is what shows that the surface fits.
    EXPECT_EQ(num_vertices_dropped, 0);
    // A lower bound of 500,000 triangles, so that an empty or broken surface cannot pass just
    // because it fits.
    EXPECT_GT(num_vertices_in_array, 1500000) << printed;
    EXPECT_EQ(printed, "generated " + std::to_string(num_vertices_in_array / 3) + " triangles\n");
}

// The fast isosurface walk on real scans, bit for bit against the reference,
// up to the arrays' capacity, with the full count.
TEST_F(ImportTest, RealScansMatchTheReference) {
    struct Scan {
        const char *name;
        int iso;
    };
    // Counts the scans found. A missing one is passed over, and the test is reported as skipped
    // only when none is installed.
    int checked = 0;
    for (Scan scan : {Scan{"ch2", 29}, Scan{"ch2", 129}, Scan{"ch2better", 63}}) {
        const std::string in = InstalledScan(scan.name);
        if (in.empty()) continue;
        SCOPED_TRACE(std::string(scan.name) + " at " + std::to_string(scan.iso));
        // ch2 comes up twice under the same output name; removing the old file lets the second
        // import run without --force.
        const std::string out = Fresh(std::string(scan.name) + ".vol");
        ASSERT_EQ(Import({in, out}).status, 0);
        Load(out);
        isovalue = static_cast<unsigned char>(scan.iso);
        ReferenceSurface ref = ReferenceIsosurface(isovalue);
        ClearArrays();
        ::testing::internal::CaptureStdout();
        FillArrayWithIsosurface();
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  "generated " + std::to_string(ref.triangles) + " triangles\n");
        // Each triangle has three vertices. Those up to the arrays' capacity must be stored, and
        // the rest must appear in the dropped count.
        const long long stored = std::min<long long>(3 * ref.triangles, kMaxVertices);
        ASSERT_EQ(num_vertices_in_array, stored);
        EXPECT_EQ(num_vertices_dropped, 3 * ref.triangles - stored);
        // Three floats per vertex, compared as bytes: even 0 and -0 count as different.
        EXPECT_EQ(0, std::memcmp(vertices, ref.vertices.data(), 3 * stored * sizeof(float)));
        EXPECT_EQ(0, std::memcmp(normals, ref.normals.data(), 3 * stored * sizeof(float)));
        ++checked;
    }
    if (checked == 0) GTEST_SKIP() << "mricron-data is not installed";
}

// The exporter's mesh of a real scan: its triangles, in order, are the ones in
// the viewer's arrays (the same first point, the other two perhaps exchanged),
// as far as the arrays reach, and it has the viewer's triangle count.
TEST_F(ImportTest, ExportedMeshOfRealScansIsTheViewersSurface) {
    struct Scan {
        const char *name;
        int iso;
    };
    int checked = 0;
    for (Scan scan : {Scan{"ch2", 29}, Scan{"ch2better", 63}}) {
        const std::string in = InstalledScan(scan.name);
        if (in.empty()) continue;
        SCOPED_TRACE(std::string(scan.name) + " at " + std::to_string(scan.iso));
        const std::string out = Fresh(std::string(scan.name) + "-mesh.vol");
        ASSERT_EQ(Import({in, out}).status, 0);
        Load(out);
        isovalue = static_cast<unsigned char>(scan.iso);
        ClearArrays();
        GenerateIsosurfaceFast(1);
        // Stored and dropped vertices together give the full surface, also when the arrays could
        // not hold all of it.
        const long long viewer = (num_vertices_in_array + num_vertices_dropped) / 3;
        surface_mesh mesh;
        mesh_extraction options;
        // The triangles are compared in order below, so the use of several threads must not change
        // that order.
        options.threads = 4;
        surface_counts counts;
        ASSERT_EQ(extract_tetra_mesh(volume, nx, ny, nz, isovalue, options, &mesh, &counts),
                  mesh_status::ok);
        const uint64_t open_edges = counts.open_edges;
        ASSERT_EQ(counts.triangles, viewer);
        ASSERT_EQ(static_cast<long long>(mesh.triangle_count()), viewer);
        // Open only where the scan's box cuts it, counted three ways.
        const float lo[3] = {0, 0, 0}, hi[3] = {float(nx - 1), float(ny - 1), float(nz - 1)};
        const uint64_t open = count_boundary_edges(mesh);
        // Without this, three counts of 0 would agree and say nothing about the edges.
        EXPECT_GT(open, 0u);
        // Counts only edges that lie on the box, so equality means that no open edge is left
        // inside the volume.
        EXPECT_EQ(count_edges_on_box(mesh, lo, hi, 4), open);
        EXPECT_EQ(open_edges, open);
        // Compares one mesh vertex with one array vertex bit for bit. The index is widened before
        // it is multiplied by 3, so a large mesh cannot overflow 32 bits.
        auto same = [&](uint32_t v, int array_vertex) {
            return std::memcmp(&mesh.positions[3 * size_t(v)], &vertices[3 * array_vertex],
                               3 * sizeof(float)) == 0;
        };
        // Stops at the last whole triangle in the arrays; the mesh may have more, and those are
        // covered by the count alone.
        for (int t = 0; 3 * t + 2 < num_vertices_in_array; ++t) {
            const uint32_t *ix = &mesh.indices[3 * size_t(t)];
            ASSERT_TRUE(same(ix[0], 3 * t)) << t;
            ASSERT_TRUE((same(ix[1], 3 * t + 1) && same(ix[2], 3 * t + 2)) ||
                        (same(ix[1], 3 * t + 2) && same(ix[2], 3 * t + 1)))
                << t;
        }
        ++checked;
    }
    if (checked == 0) GTEST_SKIP() << "mricron-data is not installed";
}

}  // namespace
